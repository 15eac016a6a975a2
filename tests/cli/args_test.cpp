// The command-line parser, the usage text and the shared helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "cli/args.hpp"
#include "cli/console_notes.hpp"
#include "cli/model_registry.hpp"
#include "cli/shared_helpers.hpp"
#include "run_modes/console_interaction.hpp"
#include "temp_dir.hpp"

namespace vc = vesko::cli;
namespace vt = vesko::testing;

namespace {

struct Parsed {
    std::optional<vc::Args> args;
    std::string err;
};

Parsed parse(std::vector<std::string> words) {
    words.insert(words.begin(), "vesko");
    std::vector<const char*> argv;
    for (auto& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    std::ostringstream err;
    Parsed p;
    p.args = vc::parse_args(static_cast<int>(words.size()), argv.data(), err);
    p.err = err.str();
    return p;
}

struct ErrorCase {
    const char* name;
    std::vector<std::string> words;
    const char* error;
};

TEST(ParseArgs, FailuresPrintExactlyOneLine) {
    const ErrorCase cases[] = {
        {"no arguments", {}, "vesko: missing <prompt>\n\n"},
        {"two prompts", {"a", "b"}, "vesko: expected exactly 1 prompt arg, got 2\n"},
        {"value missing at the end", {"x", "--model"}, "vesko: --model requires a value\n"},
        {"a value never begins with --", {"x", "--model", "--quiet"}, "vesko: --model requires a value\n"},
        {"unknown name at the end", {"x", "--bogus"}, "vesko: --bogus requires a value\n"},
        {"unknown name with a value", {"--bogus", "x"}, "vesko: unknown flag --bogus\n"},
        {"equals form is a name", {"--model=x", "y"}, "vesko: unknown flag --model=x\n"},
        {"serve out of range", {"--serve", "70000"}, "vesko: --serve expects a port number 0-65535, got '70000'\n"},
        {"serve negative", {"--serve", "-1"}, "vesko: --serve expects a port number 0-65535, got '-1'\n"},
        {"provider case", {"--provider", "Anthropic", "x"},
         "vesko: --provider must be anthropic|openai-chat|openai|local-llm|bedrock|vertex (got 'Anthropic')\n"},
        {"workflow", {"--workflow", "build", "x"}, "vesko: --workflow must be agent|ask|plan|debug (got 'build')\n"},
        {"quiet and verbose", {"--quiet", "--verbose", "x"}, "vesko: --quiet and --verbose cannot be used together\n"},
        {"tools with a prompt", {"--tools", "x"}, "vesko: --tools takes no positional args\n"},
        {"repl with json", {"--repl", "--json"},
         "vesko: --output-format json/stream-json cannot be combined with --repl\n"},
        {"repl with stream-json input", {"--repl", "--input-format", "stream-json"},
         "vesko: --input-format stream-json cannot be combined with --repl\n"},
        {"mcp-add without command", {"--mcp-add", "s"}, "vesko: --mcp-add requires --mcp-add-cmd <command>\n"},
        {"init and maintenance", {"--init-only", "--maintenance"},
         "vesko: --init-only and --maintenance are mutually exclusive\n"},
        {"serve token removed", {"--serve-token", "t"},
         "vesko: --serve-token was removed (command-line arguments are visible to other processes); put the token in "
         "an owner-only file and pass --serve-token-file <path>\n"},
    };
    for (const auto& c : cases) {
        const Parsed p = parse(c.words);
        EXPECT_FALSE(p.args) << c.name;
        EXPECT_EQ(p.err, c.error) << c.name;
    }
}

TEST(ParseArgs, ValuesAndSpecialForms) {
    auto p = parse({"-x"});
    ASSERT_TRUE(p.args);
    EXPECT_EQ(p.args->prompt, "-x") << "an unknown single-dash word is the prompt";

    p = parse({"--model", "-m", "--max-turns", "0", "--verify", "3", "--bash-whitelist", ",dir,,git", "task"});
    ASSERT_TRUE(p.args) << p.err;
    EXPECT_EQ(p.args->model, "-m");
    EXPECT_EQ(p.args->max_turns, -1);
    EXPECT_TRUE(p.args->max_turns_given);
    EXPECT_EQ(p.args->verify_iterations, 3);
    EXPECT_EQ(p.args->bash_whitelist, (std::vector<std::string>{"dir", "git"}));
    EXPECT_EQ(p.args->prompt, "task");

    p = parse({"--verify", "fix it"});
    ASSERT_TRUE(p.args);
    EXPECT_EQ(p.args->verify_iterations, 1);
    EXPECT_EQ(p.args->prompt, "fix it");

    p = parse({"--provider", "anthropic", "--serve", "0"});
    ASSERT_TRUE(p.args) << p.err;
    EXPECT_EQ(p.args->provider, "");
    EXPECT_EQ(p.args->serve_port, 0);

    p = parse({"-r", "--quiet"});
    ASSERT_TRUE(p.args);
    EXPECT_TRUE(p.args->resume_list);
    EXPECT_TRUE(p.args->quiet);
    EXPECT_EQ(p.args->display, 0);

    p = parse({"--continue"});
    ASSERT_TRUE(p.args);
    EXPECT_TRUE(p.args->repl) << "continuing without a prompt opens the REPL";
    for (const char* flag : {"--continue", "--resume"}) {
        std::vector<std::string> words{flag};
        if (std::string(flag) == "--resume") words.push_back("name");
        words.insert(words.end(), {"--input-format", "stream-json", "--output-format", "stream-json"});
        p = parse(words);
        ASSERT_TRUE(p.args) << flag << ": " << p.err;
        EXPECT_FALSE(p.args->repl) << flag << ": the prompt comes as a stream-json message, not from a REPL";
    }

    p = parse({"--mcp-add", "s", "--mcp-add-cmd", "node", "--mcp-add-arg", "--port"});
    ASSERT_TRUE(p.args) << p.err;
    EXPECT_EQ(p.args->mcp_add_args, (std::vector<std::string>{"--port"}));

    p = parse({"--cluster-grpc"});
    EXPECT_TRUE(p.args) << "refused later by the program entry";

    p = parse({"x", "--help", "--bogus", "--help-all"});
    ASSERT_TRUE(p.args);
    EXPECT_TRUE(p.args->help);
    EXPECT_TRUE(p.args->help_all);

    p = parse({"--root", "sub/../sub2", "x", "--output-format", "json"});
    ASSERT_TRUE(p.args);
    EXPECT_TRUE(p.args->output_json);
    EXPECT_EQ(p.args->root.front(), '/');
    EXPECT_EQ(p.args->root.substr(p.args->root.size() - 5), "/sub2");

    p = parse({"--agent-api-key", "k", "x"});
    ASSERT_TRUE(p.args);
    EXPECT_EQ(p.args->secrets_on_command_line, (std::vector<std::string>{"agent-api-key"}));
}

TEST(Usage, TableLayoutAndSections) {
    EXPECT_EQ(vc::usage_row_count(), 167u);
    std::ostringstream plain, all;
    vc::print_usage(plain, false);
    vc::print_usage(all, true);
    const std::string p = plain.str(), a = all.str();
    EXPECT_EQ(p.rfind("Usage: vesko \"<prompt>\" [flags]\n       vesko --repl [flags]\n", 0), 0u);
    EXPECT_NE(p.find("  --model <id>            Model"), std::string::npos) << "descriptions begin at column 26";
    EXPECT_NE(p.find("  --max-turns <n>         Stop after n model turns (1-100000); exit 1.\n"), std::string::npos);
    EXPECT_NE(p.find("  --run-mode <m>          ask (default) | accept-edits | everything |\n"
                     "                          readonly | dont-ask | deny-edits.\n"),
              std::string::npos);
    EXPECT_EQ(p.find("Cluster, workers and server:"), std::string::npos);
    EXPECT_NE(a.find("Cluster, workers and server:"), std::string::npos);
    EXPECT_NE(a.find("  --worker-exec           Run one cluster task"), std::string::npos);
    EXPECT_NE(a.find("  --prune-agent-transcripts\n                          Delete old BG-agent"), std::string::npos);
    EXPECT_NE(a.find("uninstall [--yes] [--dry-run]: keeps your project"), std::string::npos);
    EXPECT_EQ(p.find("vesko mcp "), std::string::npos) << "no command that does not exist is named";
}

TEST(SharedHelpers, ClipAndPrefix) {
    const std::string euro = "\xE2\x82\xAC";
    EXPECT_EQ(vesko::clip_utf8(euro + "ab", 2).text, "");
    EXPECT_TRUE(vesko::clip_utf8(euro + "ab", 2).truncated);
    EXPECT_EQ(vesko::clip_utf8(euro + "ab", 3).text, euro);
    const auto fits = vesko::clip_utf8("a\xFF", 10);
    EXPECT_EQ(fits.text, "a\xEF\xBF\xBD");
    EXPECT_FALSE(fits.truncated);
    EXPECT_EQ(vesko::utf8_valid_prefix("\xE2\x82"), 0u);
    EXPECT_EQ(vesko::utf8_valid_prefix("\xED\xA0\x80"), 0u);
    EXPECT_EQ(vesko::lower_copy("AbC\xC3\x89"), "abc\xC3\x89");
}

TEST(SharedHelpers, EnvFileAndWorkflow) {
    vt::TempDir dir;
    vt::write_text(dir / ".env.local", "  KEY = \"quoted\"  \r\n=nokey\n   # c\nEMPTY=\nONE=\"\nKEY=second\n");
    const auto pairs = vc::load_env_file((dir / ".env.local").string());
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"KEY", "quoted"}));
    EXPECT_EQ(pairs[1].second, "");
    EXPECT_EQ(pairs[2].second, "\"");
    vt::ScopedEnv unset("KEY", nullptr);
    EXPECT_EQ(vc::env_or_dotenv(pairs, "KEY"), "quoted") << "the first pair wins";
    vt::ScopedEnv set("KEY", "env");
    EXPECT_EQ(vc::env_or_dotenv(pairs, "KEY"), "env");

    EXPECT_FALSE(vc::parse_workflow("Agent"));
    EXPECT_EQ(vc::parse_workflow("act"), vc::Workflow::agent);
    EXPECT_STREQ(vc::workflow_name(7), "agent");
    EXPECT_EQ(vc::append_workflow_prompt("", 1),
              "\n\n# Workflow: Ask\nStrictly read-only analysis. Do not perform side effects.");
}

#if !defined(_WIN32)
// A .env.local that is no regular file gives no pairs and never holds the
// start: a named pipe is not opened (a writer that would answer an open gets
// no reader), a folder and a link to a device are not read.
TEST(SharedHelpers, EnvFileThatIsNoRegularFile) {
    vt::TempDir dir;
    const auto fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> done{false};
    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        // Non-blocking opens fail until a reader has the pipe open.
        while (!done.load()) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                const char line[] = "KEY=from-pipe\n";
                wrote = ::write(fd, line, sizeof line - 1) > 0;
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const auto from_pipe = vc::load_env_file(fifo.string());
    done = true;
    writer.join();
    EXPECT_TRUE(from_pipe.empty()) << from_pipe.front().first;
    EXPECT_FALSE(wrote.load());

    std::filesystem::create_directory(dir / "folder");
    std::filesystem::create_symlink("/dev/null", dir / "device");
    for (const char* name : {"folder", "device", "missing"}) {
        EXPECT_TRUE(vc::load_env_file((dir / name).string()).empty()) << name;
    }
    // A link to a regular file is read as the file.
    vt::write_text(dir / "real", "KEY=linked\n");
    std::filesystem::create_symlink(dir / "real", dir / "link");
    const auto linked = vc::load_env_file((dir / "link").string());
    ASSERT_EQ(linked.size(), 1u);
    EXPECT_EQ(linked[0].second, "linked");
}
#endif

TEST(ConsoleNotes, DenialReasonStatusAndShortening) {
    EXPECT_EQ(vc::denial_reason("Permission to use tool \"bash\" has been denied (policy: rule deny bash). Do not retry "
                                "this tool."),
              "rule deny bash");
    EXPECT_EQ(vc::denial_reason("Permission to use tool \"bash\" has been denied (asked). The user said: \"no\""),
              "asked");
    EXPECT_EQ(vc::denial_reason("something else"), "");
    EXPECT_EQ(vc::http_status_in_error("failed (http 503)"), 503);
    EXPECT_EQ(vc::http_status_in_error("failed (http 200)"), 0);
    EXPECT_EQ(vc::http_status_in_error("failed (http 5)"), 0);
    EXPECT_EQ(vc::shorten_for_display("  a\n\n b  ", false), "a b");
    EXPECT_EQ(vc::shorten_for_display(std::string(100, 'x'), false), std::string(80, 'x') + "…");
    EXPECT_EQ(vc::shorten_for_display(std::string(79, 'x') + "\xC3\xA9", false), std::string(79, 'x') + "…");
    EXPECT_EQ(vc::truncate_with_marker(std::string(250, 'a'), false), std::string(200, 'a') + " … [+50 bytes]");
    EXPECT_EQ(vc::format_cost_usd(0.00005), "<$0.0001");
    EXPECT_EQ(vc::format_cost_usd(0.5), "$0.5000");
    EXPECT_EQ(vc::format_cost_usd(1.0), "$1.00");
    EXPECT_EQ(vc::format_cost_usd(-1), "");
    EXPECT_TRUE(vc::has_image_or_document(R"([{"type":"image","source":{}}])"));
    EXPECT_FALSE(vc::has_image_or_document(R"({"type":"image"})"));
}

// Tool output bound for the terminal keeps its text, tabs, line feeds and
// UTF-8, and loses its power over the terminal.
TEST(ConsoleNotes, ControlCharactersOfToolOutputAreShownNotSent) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"plain text\tand\nlines \xC3\xA9", "plain text\tand\nlines \xC3\xA9"},
        {"\x1B]0;title\x07\x1B[31mred", "^[]0;title^G^[[31mred"},
        {"shown\rhidden", "shown^Mhidden"},
        {std::string("nul\0del\x7F", 8), "nul^@del^?"},
        {"c1 \xC2\x9B" "2J end \xC2\xA0", "c1 ?2J end \xC2\xA0"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(vc::visible_controls(in), out) << in;
}

// A streamed answer reaches the terminal in pieces; a sequence cut between
// two pieces loses its power all the same, and a line ended with CR LF is
// no overwritten line.
TEST(ConsoleNotes, ControlCharactersOfAStreamedAnswerAreShownNotSent) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::string shown;
    };
    const Case cases[] = {
        {"title and clipboard", {"a \x1B]0;pwned\x07 b \x1B]52;c;ZXZpbA==\x07"}, "a ^[]0;pwned^G b ^[]52;c;ZXZpbA==^G"},
        {"cursor moves cut apart", {"x\x1B", "[1A\x1B[", "2K"}, "x^[[1A^[[2K"},
        {"CR LF kept as a line end, also across pieces", {"one\r\ntwo\r", "\nthree"}, "one\ntwo\nthree"},
        {"lone CR shown", {"shown\r", "hidden"}, "shown^Mhidden"},
        {"CR at the very end", {"end\r"}, "end^M"},
        {"C1 control cut apart", {"c1 \xC2", "\x9B" "2J"}, "c1 ?2J"},
        {"UTF-8 cut apart stays", {"caf\xC3", "\xA9 \xC2", "\xA0"}, "caf\xC3\xA9 \xC2\xA0"},
    };
    for (const auto& c : cases) {
        vc::TerminalText filter;
        std::string shown;
        for (const auto& piece : c.pieces) shown += filter.feed(piece);
        shown += filter.finish();
        EXPECT_EQ(shown, c.shown) << c.name;
    }
}

// An endpoint that cannot be reached is named (without its password) with
// the variable that sets it; other errors and the cloud transports get no hint.
TEST(ConsoleNotes, ConnectionHintNamesTheEndpointAndItsVariable) {
    struct Case {
        const char* name;
        const char* provider;
        const char* base_url;
        const char* error;
        const char* hint;  // "" for none
    };
    const Case cases[] = {
        {"refused", "", "http://127.0.0.1:9", "stream error: connect_failure (gave up after 5 attempts in 17 s)",
         "[vesko] hint: could not reach the model endpoint http://127.0.0.1:9 (nothing accepted the connection); check "
         "ANTHROPIC_BASE_URL or the profile's base URL, and that the server is running\n"},
        {"unknown host, openai", "openai-chat", "https://u:secret@llm.invalid/v1", "stream error: dns_failure",
         "[vesko] hint: could not reach the model endpoint https://[redacted]@llm.invalid/v1 (its host name did not "
         "resolve); check OPENAI_BASE_URL (LOCAL_LLM_BASE_URL for --provider local-llm) or the "
         "profile's base URL, and that the server is running\n"},
        {"tls", "", "https://h", "stream error: tls_failure (gave up after 1 attempt in 0 s)",
         "[vesko] hint: could not reach the model endpoint https://h (the TLS handshake failed); check "
         "ANTHROPIC_BASE_URL or the profile's base URL, and that the server is running\n"},
        {"not a web address", "", "ftp://h", "stream error: recv_failure (gave up after 5 attempts in 17 s)",
         "[vesko] hint: the model endpoint \"ftp://h\" is not an http:// or https:// address; fix ANTHROPIC_BASE_URL "
         "or the profile's base URL\n"},
        {"a broken transfer is no connection problem", "", "http://h", "stream error: recv_failure", ""},
        {"an HTTP error", "", "http://h", "overloaded (http 529)", ""},
        {"bedrock", "bedrock", "", "stream error: dns_failure", ""},
        {"vertex", "vertex", "", "stream error: connect_failure", ""},
    };
    for (const Case& c : cases) {
        std::ostringstream captured;
        auto* old = std::cerr.rdbuf(captured.rdbuf());
        vc::print_connection_hint(c.provider, c.base_url, c.error);
        std::cerr.rdbuf(old);
        EXPECT_EQ(captured.str(), c.hint) << c.name;
    }
}

TEST(ModelRegistry, UsableEntriesOnly) {
    vt::TempDir dir;
    vt::write_text(dir / "r.json",
                   R"({"models":[{"model_name":"x"},{"id":"b","serve_base_url":"http://h","active":true},7],
                       "previous_active_id":"a"})");
    auto r = vc::read_model_registry((dir / "r.json").string());
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_TRUE(r.entries[0].active);
    EXPECT_EQ(r.previous_active_id, "a");
    vt::write_text(dir / "n.json", R"({"previous_active_id":"a"})");
    r = vc::read_model_registry((dir / "n.json").string());
    EXPECT_TRUE(r.entries.empty());
    EXPECT_EQ(r.previous_active_id, "");
    EXPECT_TRUE(vc::read_model_registry((dir / "missing.json").string()).entries.empty());
}

struct ConfirmCase {
    const char* input;
    bool approved;
};

TEST(ConsoleQuestions, ApprovalAcceptsOnlyYes) {
    const ConfirmCase cases[] = {{"y\n", true}, {"Y\n", true}, {"yes  \r\n", true}, {"YES\n", false},
                                 {"yes please\n", false}, {"\n", false}, {"", false}};
    for (const auto& c : cases) {
        std::string text = c.input;
        std::FILE* in = fmemopen(text.data(), text.size() + 1 > 1 ? text.size() : 1, "r");
        if (text.empty()) {
            std::fclose(in);
            in = std::fopen("/dev/null", "r");
        }
        char* shown = nullptr;
        std::size_t shown_size = 0;
        std::FILE* out = open_memstream(&shown, &shown_size);
        vesko::run_modes::ApprovalQuestion q{"bash(ls)", "ask mode", "", std::nullopt};
        EXPECT_EQ(vesko::run_modes::console_confirm(q, true, {in, out}), c.approved) << c.input;
        std::fclose(out);
        EXPECT_STREQ(shown, "\n[vesko] approve bash(ls)?\n  reason: ask mode\n[y/N] ");
        std::free(shown);
        std::fclose(in);
    }
    vesko::run_modes::ApprovalQuestion q{"x", "", "", std::nullopt};
    EXPECT_FALSE(vesko::run_modes::console_confirm(q, false)) << "not interactive: denied without a prompt";
}

// What a question shows comes from the model (a command, its questions, a
// plan, a canvas) or from an MCP server; its escape sequences are shown in
// caret form, so they cannot erase or rewrite the question the user answers.
TEST(ConsoleQuestions, QuestionsShowControlCharactersInCaretForm) {
    const std::string hostile = "rm -rf ~\x1B[2K\x1B[1A\rls\x1B]52;c;eA==\x07";
    const std::string caret = "rm -rf ~^[[2K^[[1A^Mls^[]52;c;eA==^G";
    struct Case {
        const char* name;
        std::function<void(std::FILE*, std::FILE*)> ask;
    };
    const Case cases[] = {
        {"approval",
         [&](std::FILE* in, std::FILE* out) {
             vesko::run_modes::ApprovalQuestion q{"bash: " + hostile, hostile, hostile, hostile};
             vesko::run_modes::console_confirm(q, true, {in, out});
         }},
        {"ask user",
         [&](std::FILE* in, std::FILE* out) {
             const nlohmann::json questions{{"questions", {{{"question", hostile}, {"options", {hostile}}}}}};
             vesko::run_modes::console_ask_user(questions.dump(), {in, out});
         }},
        {"plan", [&](std::FILE* in, std::FILE* out) { vesko::run_modes::console_approve_plan(hostile, {in, out}); }},
        {"canvas", [&](std::FILE*, std::FILE* out) { vesko::run_modes::console_show_canvas(hostile, hostile, {stdin, out}); }},
        {"elicitation",
         [&](std::FILE* in, std::FILE* out) {
             vesko::run_modes::console_elicit(nlohmann::json{{"message", hostile}}.dump(), {in, out});
         }},
    };
    for (const auto& c : cases) {
        std::string answer = "n\n";
        std::FILE* in = fmemopen(answer.data(), answer.size(), "r");
        char* shown = nullptr;
        std::size_t shown_size = 0;
        std::FILE* out = open_memstream(&shown, &shown_size);
        c.ask(in, out);
        std::fclose(out);
        std::fclose(in);
        const std::string text(shown, shown_size);
        std::free(shown);
        EXPECT_EQ(text.find_first_of("\x1B\x07\r"), std::string::npos) << c.name << ": " << text;
        EXPECT_NE(text.find(caret), std::string::npos) << c.name << ": " << text;
    }
}

TEST(ConsoleQuestions, AskUserMapsNumbersToLabels) {
    std::string text = "2\n7\n";
    std::FILE* in = fmemopen(text.data(), text.size(), "r");
    std::FILE* out = std::fopen("/dev/null", "w");
    const std::string answers = vesko::run_modes::console_ask_user(
        R"({"questions":[{"question":"Pick","options":["a",{"label":"b"},"c"]},{"question":"Count","options":["x"]}]})",
        {in, out});
    EXPECT_EQ(answers, R"({"Count":"7","Pick":"b"})");
    std::fclose(in);
    std::fclose(out);
}

}  // namespace
