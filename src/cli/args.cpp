/*
 * Turns argv into an Args record in one left-to-right scan, then checks that the options fit
 * together. Each argument is tried against groups in a fixed order: help and version end the scan
 * at once; then come the short forms -c, -d and -r; words not starting with "--" are positional;
 * then the simple flag table, options that handle their own value, and options whose value
 * take_value supplies, looked up in the string, list, lenient and checked tables in turn. Every
 * option read is recorded with its values in given_options. After the scan, check_after_scan picks
 * the command and the prompt, output_conflicts rejects format combinations, and make_root_absolute
 * normalises the root. Any error is written to the error stream as one line and the result is
 * empty.
 */
#include "cli/args.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <system_error>

#include "base/path_text.hpp"
#include "cli/shared_helpers.hpp"
#include "model_access/transport.hpp"
#include "query/strategy.hpp"

namespace vesko::cli {
namespace {

// Writes one error line and reports failure.
std::optional<Args> fail(std::ostream& err, const std::string& line) {
    // The line is written as given, so each message carries its own newline. Flushing puts it out
    // before anything written later.
    err << line;
    err.flush();
    return std::nullopt;
}

// strtol-like: leading white space, optional sign, digits up to the first
// other character; 0 when there are none. Saturates instead of overflowing.
std::int64_t lenient_int(const std::string& text) {
    // strtoll with no end pointer: "12abc" gives 12, "abc" and "" give 0, and " -5" gives -5. A
    // number too large saturates at the long long limits.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<std::int64_t>(v);
}

// Clamps to the 32-bit range after the 64-bit conversion, so "3000000000" gives INT32_MAX rather
// than a wrapped value.
std::int32_t lenient_int32(const std::string& text) {
    const std::int64_t v = lenient_int(text);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(v);
}

// The whole text a decimal integer in [lo, hi].
bool whole_int_in(const std::string& text, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
    // from_chars accepts neither leading space nor '+', and ptr != end rejects trailing text, so "
    // 5", "+5" and "5x" all fail. An out-of-range literal fails through ec. out is written only on
    // success.
    if (text.empty()) return false;
    std::int64_t v = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, v);
    if (ec != std::errc() || ptr != end) return false;
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Flags of group 1 that set exactly one member.
bool* simple_flag(Args& a, std::string_view name) {
    // Pointers to members let one table map each name to an Args bool. Several names may share a
    // member, as login-inference-only shares login.
    struct Row {
        const char* name;
        bool Args::*member;
    };
    static const Row rows[] = {
        {"no-bash", &Args::no_bash},
        {"no-tools", &Args::no_tools},
        {"no-compact", &Args::no_compact},
        {"no-hooks", &Args::no_hooks},
        {"no-mcp", &Args::no_mcp},
        {"init-only", &Args::init_only},
        {"maintenance", &Args::maintenance},
        {"quiet", &Args::quiet},
        {"trust-project", &Args::trust_project},
        {"raw", &Args::raw},
        {"bg", &Args::bg},
        {"ps", &Args::ps},
        {"tools", &Args::tools},
        {"print-agents", &Args::print_agents},
        {"check", &Args::check},
        {"mcp-list", &Args::mcp_list},
        {"mcp-serve", &Args::mcp_serve},
        {"bench-startup", &Args::bench_startup},
        {"list-transcripts", &Args::list_transcripts},
        {"continue", &Args::continue_session},
        {"no-auto-session", &Args::no_auto_session},
        {"login", &Args::login},
        {"login-inference-only", &Args::login},
        {"logout", &Args::logout},
        {"auth-status", &Args::auth_status},
        {"mcp-help", &Args::mcp_help},
        {"mcp-list-text", &Args::mcp_list_text},
        {"verbose", &Args::verbose},
        {"trace-lossless", &Args::trace_lossless},
        {"trace-full-payload", &Args::trace_full_payload},
        {"trajectory-db", &Args::trajectory_db},
        {"no-runaway-guard", &Args::no_runaway_guard},
        {"cluster-status", &Args::cluster_status},
        {"cluster-asio", &Args::cluster_asio},
        {"cluster-grpc", &Args::cluster_grpc},
        {"cluster-caf", &Args::cluster_caf},
        {"cluster-zmq", &Args::cluster_zmq},
        {"cluster-cordons", &Args::cluster_cordons},
        {"speculative", &Args::speculative},
        {"obs-metrics", &Args::obs_metrics},
        {"dry-run", &Args::dry_run},
        {"tls", &Args::tls},
        {"print-features", &Args::print_features},
        {"find-dirs", &Args::find_dirs},
        {"debug-to-stderr", &Args::debug_to_stderr},
        {"prune-agent-transcripts", &Args::prune_agent_transcripts},
        {"repl", &Args::repl},
        {"multitask", &Args::multitask},
        {"profiles", &Args::list_profiles},
        {"profile-import-env", &Args::profile_import_env},
        {"session-migrate", &Args::session_migrate},
        {"session-doctor", &Args::session_doctor},
        {"session-gc", &Args::session_gc},
        {"worker-exec", &Args::worker_exec},
        {"plan-run", &Args::plan_run},
    };
    // Linear scan where the first match wins. Returns a pointer into the caller's Args, or null
    // when the name is not a simple flag.
    for (const Row& r : rows) {
        if (name == r.name) return &(a.*(r.member));
    }
    return nullptr;
}

// Value options that store the text unchanged (last occurrence wins).
std::string* string_option(Args& a, std::string_view name) {
    struct Row {
        const char* name;
        std::string Args::*member;
    };
    // Each occurrence overwrites the member. cluster-drain writes the same member as
    // cluster-cordon.
    static const Row rows[] = {
        {"root", &Args::root},
        {"model", &Args::model},
        {"profile", &Args::profile},
        {"profile-show", &Args::profile_show},
        {"profile-test", &Args::profile_test},
        {"profile-activate", &Args::profile_activate},
        {"agent-resolve-runtime", &Args::agent_resolve_runtime},
        {"fallback-model", &Args::fallback_model},
        {"fast-model", &Args::fast_model},
        {"strong-model", &Args::strong_model},
        {"agent-base-url", &Args::agent_base_url},
        {"agent-model", &Args::agent_model},
        {"agent-api-key", &Args::agent_api_key},
        {"dag", &Args::dag},
        {"diagnose", &Args::diagnose},
        {"plan", &Args::plan},
        {"memory", &Args::memory},
        {"aws-region", &Args::aws_region},
        {"vertex-region", &Args::vertex_region},
        {"vertex-project", &Args::vertex_project},
        {"system", &Args::system_prompt},
        {"append-system-prompt", &Args::append_system_prompt},
        {"run-mode", &Args::run_mode},
        {"permission-mode", &Args::permission_mode},
        {"sandbox", &Args::sandbox},
        {"trajectory", &Args::trajectory},
        {"trajectory-task", &Args::trajectory_task},
        {"cluster", &Args::cluster},
        {"cluster-deploy", &Args::cluster_deploy},
        {"cluster-creds", &Args::cluster_creds},
        {"cluster-cordon", &Args::cluster_cordon},
        {"cluster-drain", &Args::cluster_cordon},
        {"cluster-uncordon", &Args::cluster_uncordon},
        {"zmq-task-bind", &Args::zmq_task_bind},
        {"zmq-result-bind", &Args::zmq_result_bind},
        {"coordinator", &Args::coordinator},
        {"worker-token", &Args::worker_token},
        {"tls-cert", &Args::tls_cert},
        {"tls-key", &Args::tls_key},
        {"tls-ca", &Args::tls_ca},
        {"tls-client-ca", &Args::tls_client_ca},
        {"tls-server-name", &Args::tls_server_name},
        {"cluster-up", &Args::cluster_up},
        {"worker-bin", &Args::worker_bin},
        {"worker-sandbox", &Args::worker_sandbox},
        {"mapreduce", &Args::mapreduce},
        {"mapreduce-resume", &Args::mapreduce_resume},
        {"find", &Args::find},
        {"find-ext", &Args::find_ext},
        {"serve-host", &Args::serve_host},
        {"serve-token-file", &Args::serve_token_file},
        {"output-style", &Args::output_style},
        {"mcp-auth", &Args::mcp_auth},
        {"agents", &Args::agents_json},
        {"resolve-agent", &Args::resolve_agent},
        {"mcp-get-text", &Args::mcp_get_text},
        {"mcp-get", &Args::mcp_get},
        {"mcp-remove", &Args::mcp_remove},
        {"mcp-add", &Args::mcp_add},
        {"mcp-add-cmd", &Args::mcp_add_cmd},
        {"mcp-add-json", &Args::mcp_add_json},
        {"mcp-add-json-spec", &Args::mcp_add_json_spec},
        {"debug-filter", &Args::debug_filter},
        {"debug-file", &Args::debug_file},
        {"trace-level", &Args::trace_level},
        {"trace-area", &Args::trace_area},
        {"trace-exclude-area", &Args::trace_exclude_area},
        {"trace-log", &Args::trace_log},
        {"trace-file", &Args::trace_file},
        {"dump-dir", &Args::dump_dir},
        {"dump-detail", &Args::dump_detail},
        {"session", &Args::session},
    };
    for (const Row& r : rows) {
        if (name == r.name) return &(a.*(r.member));
    }
    return nullptr;
}

// Options that may repeat: each occurrence is appended, keeping command-line order.
std::vector<std::string>* list_option(Args& a, std::string_view name) {
    if (name == "rag-dir") return &a.rag_dirs;
    if (name == "serve-allow-origin") return &a.serve_allow_origins;
    if (name == "allow-tool") return &a.allow_tools;
    if (name == "deny-tool") return &a.deny_tools;
    if (name == "plugin-dir") return &a.plugin_dirs;
    if (name == "add-dir") return &a.add_dirs;
    if (name == "mcp-add-env") return &a.mcp_add_env;
    return nullptr;
}

// Value options read with the lenient integer conversion.
bool lenient_option(Args& a, std::string_view name, const std::string& v) {
    // These never report an error; text without digits becomes 0. So "--kill abc" leaves kill_pid
    // at 0, which the checks after the scan treat as not given. Returns false only for names not
    // listed here.
    if (name == "recursion-limit") a.recursion_limit = lenient_int32(v);
    else if (name == "thinking-budget") a.thinking_budget = lenient_int32(v);
    else if (name == "caf-workers") a.caf_workers = lenient_int32(v);
    else if (name == "worker-serve") a.worker_serve_port = lenient_int32(v);
    else if (name == "coordinator-serve") a.coordinator_serve_port = lenient_int32(v);
    else if (name == "worker-port") a.worker_port = lenient_int32(v);
    else if (name == "bash-timeout") a.bash_timeout_ms = lenient_int32(v);
    else if (name == "history-budget") a.history_budget = lenient_int(v);
    else if (name == "token-budget") a.token_budget = lenient_int(v);
    else if (name == "prune-keep") a.prune_keep = lenient_int(v);
    else if (name == "prune-max-days") a.prune_max_days = lenient_int(v);
    else if (name == "kill") a.kill_pid = lenient_int(v);
    else if (name == "logs") a.logs_pid = lenient_int(v);
    else return false;
    return true;
}

// A value option that converts or checks its value. Returns false when the
// name is none of them; sets `error` for a bad value.
bool checked_option(Args& a, std::string_view name, const std::string& v, std::string& error) {
    // Returns true once the name is recognised, even when the value is bad; the caller tells the
    // two cases apart by whether error was set.
    if (name == "serve") {
        std::int64_t port = 0;
        if (!whole_int_in(v, 0, 65535, port)) {
            error = "vesko: --serve expects a port number 0-65535, got '" + v + "'\n";
        } else {
            a.serve_port = static_cast<std::int32_t>(port);
        }
        return true;
    }
    // A value outside 1 to 100000, or one that is not a whole number, still marks the option as
    // given but stores -1.
    if (name == "max-turns") {
        a.max_turns_given = true;
        std::int64_t n = 0;
        a.max_turns = whole_int_in(v, 1, 100000, n) ? static_cast<std::int32_t>(n) : -1;
        return true;
    }
    if (name == "provider") {
        if (!vesko::model_transport::is_known(v)) {
            error = "vesko: --provider must be " + vesko::model_transport::known_names() + " (got '" + v + "')\n";
        } else {
            // Any name is_known accepts is stored as given, except "anthropic", which is stored as
            // the empty string.
            a.provider = v == "anthropic" ? std::string() : v;
        }
        return true;
    }
    if (name == "engine") {
        // "auto" is accepted here in addition to what parse_engine_flag accepts.
        if (v != "auto" && !vesko::strategy::parse_engine_flag(v)) {
            error = "vesko: --engine must be focused|standard|deep|auto|plan (got '" + v + "')\n";
        } else {
            a.engine = v;
        }
        return true;
    }
    if (name == "workflow") {
        if (!parse_workflow(v)) {
            error = "vesko: --workflow must be agent|ask|plan|debug (got '" + v + "')\n";
        } else {
            a.workflow = v;
        }
        return true;
    }
    if (name == "output-format") {
        // Each choice sets both output flags, so a later --output-format fully replaces an earlier
        // one.
        if (v == "text") {
            a.output_json = false;
            a.output_stream_json = false;
        } else if (v == "json") {
            a.output_json = true;
            a.output_stream_json = false;
        } else if (v == "stream-json") {
            a.output_stream_json = true;
            a.output_json = false;
        } else {
            error = "vesko: --output-format must be text|json|stream-json (got '" + v + "')\n";
        }
        return true;
    }
    if (name == "input-format") {
        if (v == "text") a.input_stream_json = false;
        else if (v == "stream-json") a.input_stream_json = true;
        else error = "vesko: --input-format must be text|stream-json (got '" + v + "')\n";
        return true;
    }
    if (name == "mcp-scope") {
        if (v == "project" || v == "user" || v == "local") a.mcp_scope = v;
        else error = "vesko: --mcp-scope must be project|user|local (got '" + v + "')\n";
        return true;
    }
    if (name == "bash-whitelist") {
        // Splits on commas, drops empty pieces and appends to what earlier occurrences added, so
        // "ls,,git," adds "ls" and "git". The loop ends with the piece after the last comma, so an
        // empty value adds nothing.
        std::size_t start = 0;
        while (start <= v.size()) {
            const std::size_t comma = v.find(',', start);
            const std::size_t end = comma == std::string::npos ? v.size() : comma;
            if (end > start) a.bash_whitelist.push_back(v.substr(start, end - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        return true;
    }
    return false;
}

// The checks after the scan. Returns an error line, or "" on success.
std::string check_after_scan(Args& a, const std::vector<std::string>& positional, bool& done) {
    done = false;
    const bool has_pos = !positional.empty();
    // --quiet and --verbose conflict; otherwise display is 0 for quiet, 2 for verbose and 1 by
    // default.
    if (a.quiet && a.verbose) return "vesko: --quiet and --verbose cannot be used together\n";
    a.display = a.quiet ? 0 : (a.verbose ? 2 : 1);

    // 2. Commands without positional arguments.
    struct NoPos {
        bool set;
        const char* message;
    };
    const NoPos commands[] = {
        {a.tools, "vesko: --tools takes no positional args\n"},
        {a.print_agents, "vesko: --print-agents takes no positional args\n"},
        {a.check, "vesko: --check takes no positional args\n"},
        {!a.resolve_agent.empty(), "vesko: --resolve-agent takes no positional args\n"},
        {a.prune_agent_transcripts, "vesko: --prune-agent-transcripts takes no positional args\n"},
        {a.mcp_list || a.mcp_list_text, "vesko: --mcp-list[-text] takes no positional args\n"},
        {a.resume_list, "vesko: -r / --resume (bare list) takes no positional args\n"},
        {a.login || a.logout || a.auth_status,
         "vesko: --login / --logout / --auth-status take no positional args\n"},
        {a.mcp_help, "vesko: --mcp-help takes no positional args\n"},
    };
    // The first set command in table order decides. With positional arguments it fails with that
    // command's message; otherwise parsing succeeds at once, skipping every later check, the
    // prompt requirement included.
    for (const NoPos& c : commands) {
        if (!c.set) continue;
        if (has_pos) return c.message;
        return {};
    }

    // 3. MCP configuration.
    if (!a.mcp_get.empty() || !a.mcp_get_text.empty() || !a.mcp_remove.empty() || !a.mcp_add.empty() ||
        !a.mcp_add_json.empty()) {
        // MCP configuration commands also succeed here without a prompt. --mcp-add and
        // --mcp-add-json each fail without their companion option.
        if (has_pos) return "vesko: --mcp-get[-text] / --mcp-remove / --mcp-add[-json] take no positional args\n";
        if (!a.mcp_add.empty() && a.mcp_add_cmd.empty()) return "vesko: --mcp-add requires --mcp-add-cmd <command>\n";
        if (!a.mcp_add_json.empty() && a.mcp_add_json_spec.empty()) {
            return "vesko: --mcp-add-json requires --mcp-add-json-spec '<json>'\n";
        }
        return {};
    }

    // 4. Continuing or resuming without a prompt opens the REPL, unless the
    // prompt is to come as a stream-json user message on standard input.
    if ((a.continue_session || !a.resume.empty()) && !has_pos && !a.repl && !a.input_stream_json) {
        // Returning right after setting repl skips the mode and prompt checks below;
        // output_conflicts still runs afterwards and sees repl on.
        a.repl = true;
        return {};
    }

    // 5. Modes.
    if (a.init_only && a.maintenance) return "vesko: --init-only and --maintenance are mutually exclusive\n";
    // The serve and port options count as set when they are 0 or above.
    const NoPos modes[] = {
        {a.bench_startup, "vesko: --bench-startup takes no positional args\n"},
        {a.list_transcripts, "vesko: --list-transcripts takes no positional args\n"},
        {a.init_only || a.maintenance, "vesko: --init-only / --maintenance take no positional args\n"},
        {a.repl, "vesko: --repl takes no positional args (prompts come from stdin)\n"},
        {!a.mcp_auth.empty(), "vesko: --mcp-auth takes no positional args\n"},
        {a.ps || a.kill_pid != 0 || a.logs_pid != 0, "vesko: --ps / --kill / --logs take no positional args\n"},
        {a.mcp_serve, "vesko: --mcp-serve takes no positional args\n"},
        {!a.diagnose.empty(), "vesko: --diagnose takes no positional args\n"},
        {!a.cluster.empty(), "vesko: --cluster takes no positional args\n"},
        {a.worker_serve_port >= 0, "vesko: --worker-serve takes no positional args\n"},
        {a.worker_exec, "vesko: --worker-exec takes no positional args\n"},
        {a.coordinator_serve_port >= 0, "vesko: --coordinator-serve takes no positional args\n"},
        {!a.cluster_up.empty(), "vesko: --cluster-up takes no positional args\n"},
        {a.print_features, "vesko: --print-features takes no positional args\n"},
        {!a.find.empty(), "vesko: --find takes no positional args (the query is the --find value)\n"},
        {a.serve_port >= 0, "vesko: --serve takes no positional args\n"},
        {!a.plan.empty(), "vesko: --plan takes no positional args (the goal is the --plan value)\n"},
        {!a.dag.empty(), "vesko: --dag takes no positional args\n"},
    };
    bool mode_present = false;
    // Only the first set mode is checked against positional arguments. Any set mode removes the
    // need for a prompt.
    for (const NoPos& m : modes) {
        if (!m.set) continue;
        if (has_pos) return m.message;
        mode_present = true;
        break;
    }
    if (!mode_present) {
        // Any grpc or TLS option skips the prompt checks entirely, so positional arguments are
        // neither required nor stored as the prompt.
        const bool distributed = a.cluster_grpc || a.tls || !a.tls_cert.empty() || !a.tls_key.empty() ||
                                 !a.tls_ca.empty() || !a.tls_client_ca.empty() || !a.tls_server_name.empty();
        if (!distributed) {
            const bool other_command = a.list_profiles || !a.profile_show.empty() || !a.profile_test.empty() ||
                                       !a.profile_activate.empty() || a.profile_import_env || a.session_migrate ||
                                       a.session_doctor || a.session_gc || !a.agent_resolve_runtime.empty();
            // A prompt is required unless it comes as stream-json on standard input, or one of the
            // profile, session or runtime commands was given. This message ends in a blank line.
            if (!has_pos && !a.input_stream_json && !other_command) return "vesko: missing <prompt>\n\n";
            if (positional.size() >= 2) {
                return "vesko: expected exactly 1 prompt arg, got " + std::to_string(positional.size()) + "\n";
            }
            // Exactly one positional argument becomes the prompt: a quoted "fix it" sets prompt to
            // "fix it", while the two unquoted words fail above.
            if (positional.size() == 1) a.prompt = positional.front();
        }
    }
    return {};
}

// Runs after check_after_scan, whose resume step may have turned repl on. So --continue without a
// prompt plus JSON output is rejected here.
std::string output_conflicts(const Args& a) {
    const bool json_out = a.output_json || a.output_stream_json;
    if (json_out && a.repl) return "vesko: --output-format json/stream-json cannot be combined with --repl\n";
    // The REPL reads its prompts as plain lines: JSON messages would be sent as typed.
    if (a.input_stream_json && a.repl) return "vesko: --input-format stream-json cannot be combined with --repl\n";
    if (json_out && (a.init_only || a.maintenance)) {
        return "vesko: --output-format json/stream-json cannot be combined with --init-only / --maintenance\n";
    }
    if (a.repl && (a.init_only || a.maintenance)) {
        return "vesko: --repl cannot be combined with --init-only / --maintenance\n";
    }
    return {};
}

void make_root_absolute(Args& a) {
    std::error_code ec;
    // An empty root becomes the working directory; if that cannot be read, root stays empty.
    if (a.root.empty()) {
        const auto cwd = std::filesystem::current_path(ec);
        if (!ec) a.root = path_utf8(cwd);
        return;
    }
    // absolute then lexically_normal resolves "." and ".." on the text alone. Under /home/u,
    // "proj/../x/" becomes "/home/u/x" once the trailing slash below is stripped. If absolute
    // fails, the text is kept as given apart from that stripping.
    const auto abs = std::filesystem::absolute(utf8_path(a.root), ec);
    if (!ec) a.root = path_utf8(abs.lexically_normal());
    // "/a/b/" normalises to "/a/b/"; keep the form without the trailing slash
    // unless it is the root itself.
    while (a.root.size() > 1 && a.root.back() == '/') a.root.pop_back();
}

}  // namespace

// Takes argv[index + 1] as the value unless there is none or it begins with "--". A single dash,
// as in "-5" or "-", counts as a value. index advances only when a value is taken.
std::optional<std::string> take_value(int argc, const char* const* argv, int& index) {
    if (index + 1 >= argc) return std::nullopt;
    const char* next = argv[index + 1];
    if (next[0] == '-' && next[1] == '-') return std::nullopt;
    ++index;
    return std::string(next);
}

// This overload reports errors on standard error.
std::optional<Args> parse_args(int argc, const char* const* argv) { return parse_args(argc, argv, std::cerr); }

std::optional<Args> parse_args(int argc, const char* const* argv, std::ostream& err) {
    Args a;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        // Whatever way this turn of the loop ends, the option it read goes
        // into given_options with the values it took.
        struct GivenOption {
            std::vector<std::vector<std::string>>& options;
            const char* const* argv;
            const int first;
            // last refers to the loop's i, so values consumed by ++i during the turn are included:
            // "--model x" at i = 3 ends with i = 4 and records both words.
            const int& last;
            bool positional = false;
            ~GivenOption() {
                // Records argv[first] through argv[last] inclusive; positional words are left out.
                if (!positional) options.emplace_back(argv + first, argv + last + 1);
            }
        } given{a.given_options, argv, i, i};
        const std::string arg = argv[i];
        // Help ends the scan. The remaining arguments are only searched for --help-all; they are
        // neither parsed nor checked.
        if (arg == "-h" || arg == "--help") {
            a.help = true;
            for (int j = i + 1; j < argc; ++j) {
                if (std::strcmp(argv[j], "--help-all") == 0) a.help_all = true;
            }
            return a;
        }
        if (arg == "--help-all") {
            a.help = a.help_all = true;
            return a;
        }
        if (arg == "-v" || arg == "-V" || arg == "--version") {
            a.version = true;
            return a;
        }
        // The short forms take a value only when the next word does not begin with '-'. "-r abc"
        // resumes abc, a bare "-r" asks for the list, and -c never takes a value.
        if (arg.size() == 2 && arg[0] == '-' && (arg[1] == 'c' || arg[1] == 'd' || arg[1] == 'r')) {
            const bool next_plain = i + 1 < argc && argv[i + 1][0] != '-';
            if (arg[1] == 'c') {
                a.continue_session = true;
            } else if (arg[1] == 'd') {
                a.debug = true;
                if (next_plain) a.debug_filter = argv[++i];
            } else if (next_plain) {
                a.resume = argv[++i];
            } else {
                a.resume_list = true;
            }
            continue;
        }
        // Anything not starting with "--", "-x" and a lone "-" included, is positional.
        if (arg.rfind("--", 0) != 0) {
            given.positional = true;
            positional.push_back(arg);
            continue;
        }
        // The dashes are dropped and the name is tried against the groups below in order, so a
        // name in the simple flag table never reaches the value tables.
        const std::string name = arg.substr(2);

        // Group 1: no value, or a value handled by the option itself.
        if (bool* flag = simple_flag(a, name)) {
            *flag = true;
            continue;
        }
        if (name == "json") {
            a.output_json = a.json = true;
            continue;
        }
        if (name == "cluster-asio-insecure") {
            a.cluster_asio = a.cluster_asio_insecure = true;
            continue;
        }
        if (name == "debug") {
            a.debug = true;
            // A following word that does not start with '-' is taken as the filter, so a word
            // placed right after --debug is read as its filter rather than as the prompt.
            if (i + 1 < argc && argv[i + 1][0] != '-') a.debug_filter = argv[++i];
            continue;
        }
        // The --debug=<filter> form takes the filter from the same argument.
        if (name.rfind("debug=", 0) == 0) {
            a.debug = true;
            a.debug_filter = name.substr(6);
            continue;
        }
        if (name == "verify") {
            a.verify = true;
            // Only a next word beginning with a digit is taken as the count. Counts below 1 become
            // 0, so "--verify 0" gives 0 and "--verify 3" gives 3.
            if (i + 1 < argc && is_digit(argv[i + 1][0])) {
                const std::int32_t n = lenient_int32(argv[++i]);
                a.verify_iterations = n < 1 ? 0 : n;
            }
            continue;
        }
        if (name == "resume") {
            if (i + 1 < argc && argv[i + 1][0] != '-') a.resume = argv[++i];
            else a.resume_list = true;
            continue;
        }
        if (name == "max-replans") {
            // Consumes the next argument whatever it is; text without leading digits converts to
            // 0.
            if (i + 1 < argc) {
                const std::int32_t n = lenient_int32(argv[++i]);
                a.max_replans = n < 1 ? 0 : n;
            }
            continue;
        }

        // Group 2: special names.
        if (name == "mcp-add-arg") {
            // Takes the next argument even when it begins with "--", so flags meant for the server
            // command can be passed, one per option.
            if (i + 1 >= argc) return fail(err, "vesko: --mcp-add-arg requires a value\n");
            a.mcp_add_args.push_back(argv[++i]);
            continue;
        }
        if (name == "serve-token") {
            // Rejected outright with a pointer to the file-based option; the token value is never
            // read.
            return fail(err,
                        "vesko: --serve-token was removed (command-line arguments are visible to other "
                        "processes); put the token in an owner-only file and pass --serve-token-file <path>\n");
        }

        // Group 3: options with a value.
        const auto value = take_value(argc, argv, i);
        // Names matched by none of the four tables below end in the unknown flag error, but only
        // after a value was taken. A missing value is reported first.
        if (!value) return fail(err, "vesko: --" + name + " requires a value\n");
        if (std::string* s = string_option(a, name)) {
            *s = *value;
            // Options that carry secrets are also noted by name in secrets_on_command_line.
            if (name == "agent-api-key" || name == "worker-token") a.secrets_on_command_line.push_back(name);
            continue;
        }
        if (auto* list = list_option(a, name)) {
            list->push_back(*value);
            continue;
        }
        if (lenient_option(a, name, *value)) continue;
        std::string error;
        // A known name with a bad value comes back through error and stops parsing.
        if (checked_option(a, name, *value, error)) {
            if (!error.empty()) return fail(err, error);
            continue;
        }
        return fail(err, "vesko: unknown flag --" + name + "\n");
    }

    bool done = false;
    // Command and prompt checks come first, then format conflicts; the root is made absolute only
    // when both pass.
    if (std::string error = check_after_scan(a, positional, done); !error.empty()) return fail(err, error);
    if (std::string error = output_conflicts(a); !error.empty()) return fail(err, error);
    make_root_absolute(a);
    return a;
}

}  // namespace vesko::cli
