// The real vesko binary against the scripted model server: the answer on
// standard output, the notes on standard error, the exit codes, the JSON
// result, the connection messages and the project's .env.local.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "recorded_text.hpp"
#include "run_command.hpp"
#include "run_vesko.hpp"
#include "temp_dir.hpp"

namespace vt = vesko::testing;

using vesko::testing::first_user_text;
using vesko::testing::tool_result_for;

namespace {

class OneShot : public ::testing::Test {
protected:
    vt::TempDir home;
    vt::TempDir project;

    std::map<std::string, std::string> base_env() const {
        return {{"HOME", home.str()}, {"VESKO_TRACE_OFF", "1"}, {"VESKO_DUMP_OFF", "1"}};
    }
    std::map<std::string, std::string> anthropic_env(const vt::ScriptedModelServer& server) const {
        auto env = base_env();
        env["ANTHROPIC_API_KEY"] = "sk-test";
        env["ANTHROPIC_BASE_URL"] = server.base_url();
        env["ANTHROPIC_MODEL"] = "scripted-model";
        return env;
    }
    vt::VeskoRun run(std::vector<std::string> args, std::map<std::string, std::string> env, int interrupt_ms = -1) {
        vt::VeskoCall call;
        call.args = std::move(args);
        call.env = std::move(env);
        call.cwd = project.str();
        call.interrupt_after_ms = interrupt_ms;
        return vt::run_vesko(call);
    }
};

TEST_F(OneShot, AnswerStreamsToStdoutAndTheSummaryGoesToStderr) {
    vt::ScriptedModelServer server(nlohmann::json{
        {"replies", {{{"content", {{{"type", "text"}, {"deltas", {"Hello ", "from ", "the model."}}}}},
                      {"usage", {{"input_tokens", 12}, {"output_tokens", 5}}}}}}});
    server.start();
    const auto r = run({"say hello"}, anthropic_env(server));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Hello from the model.\n");
    EXPECT_NE(r.err.find("[vesko] ─── done — 0 tool call(s), 21B text, 12in/5out tok, "), std::string::npos) << r.err;
    ASSERT_EQ(server.request_count(), 1u);
    const auto body = server.requests()[0].json();
    EXPECT_EQ(body["model"], "scripted-model");
    // The workflow section ends the system prompt of every one-shot run.
    const std::string system = body["system"].is_string() ? body["system"].get<std::string>()
                                                          : body["system"].back()["text"].get<std::string>();
    EXPECT_NE(system.find("# Workflow: Agent\nExplore, edit, execute and verify."), std::string::npos);
}

// A stream that breaks after its text was shown is sent again; the new reply
// is what the run answers, and it reaches standard output whole even when it
// says something else than the broken one.
// A crash of the real program in the middle of a run leaves a dump whose
// back-trace is walked by the program's own unwinder from the signal handler
// through the signal frame into the code that was interrupted (a wait in the
// C library, called from the program).
TEST_F(OneShot, ACrashDuringARunIsDumpedWithTheInterruptedStack) {
    vt::ScriptedModelServer server(nlohmann::json{{"replies", {{{"text", "late"}, {"headers_delay_ms", 20000}}}}});
    server.start();
    vt::TempDir dumps;
    auto env = anthropic_env(server);
    env.erase("VESKO_DUMP_OFF");
    env["VESKO_DUMP_DIR"] = dumps.str();
    vt::VeskoCall call;
    call.args = {"--quiet", "--no-tools", "say hi"};
    call.env = env;
    call.cwd = project.str();
    call.interrupt_after_ms = 1500;
    call.interrupt_signal = SIGSEGV;
    const vt::VeskoRun r = vt::run_vesko(call);
    ASSERT_EQ(r.exit_code, 128 + SIGSEGV) << r.err;
    std::string dump;
    for (const auto& e : std::filesystem::directory_iterator(dumps.path())) {
        if (e.path().extension() == ".dmp") dump = vt::read_text(e.path());
    }
    ASSERT_FALSE(dump.empty()) << "no .dmp file in the dump folder";
    const std::size_t section = dump.find("[backtrace]\n");
    ASSERT_NE(section, std::string::npos) << dump;
    std::vector<std::string> frames;
    for (std::size_t at = section + 12; at < dump.size() && dump[at] != '[';) {
        const std::size_t end = dump.find('\n', at);
        frames.push_back(dump.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    const auto is_program = [](const std::string& f) { return f.find("/vesko(") != std::string::npos; };
    const auto first_libc = std::find_if(frames.begin(), frames.end(),
                                         [](const std::string& f) { return f.find("libc.so") != std::string::npos; });
    ASSERT_TRUE(!frames.empty() && is_program(frames.front())) << dump.substr(section, 2000);
    ASSERT_NE(first_libc, frames.end()) << dump.substr(section, 2000);
    EXPECT_TRUE(std::any_of(first_libc, frames.end(), is_program)) << dump.substr(section, 2000);
}

TEST_F(OneShot, AReplyRepeatedAfterABrokenStreamIsShownWhole) {
    vt::ScriptedModelServer server(nlohmann::json{
        {"replies", {{{"text", "partial answer that is cut"}, {"cut_after_events", 3}}, {{"text", "full answer"}}}}});
    server.start();
    const auto r = run({"--no-auto-session", "x"}, anthropic_env(server));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_EQ(r.out, "partial answer that is cut\nfull answer\n");
}

// A model endpoint that refuses connections: the run fails with exit 1 and
// the note names the address that was tried, never its password.
TEST_F(OneShot, AnUnreachableEndpointIsNamedWithoutItsPassword) {
    auto env = base_env();
    env["ANTHROPIC_API_KEY"] = "sk-test";
    env["ANTHROPIC_BASE_URL"] = "http://user:hunter2@127.0.0.1:9";
    env["ANTHROPIC_MODEL"] = "m";
    const auto r = run({"--no-auto-session", "x"}, env);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("[vesko] ENGINE ERROR: stream error: connect_failure"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[vesko] hint: could not reach the model endpoint http://[redacted]@127.0.0.1:9 (nothing "
                         "accepted the connection); check ANTHROPIC_BASE_URL"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
}

// --token-budget: every model request reserves its estimate (body / 4 plus
// max_tokens); a budget too small for the next request stops the run before
// it is sent, with exit 1 and the estimate in the error.
TEST_F(OneShot, ATokenBudgetStopsBeforeTheRequestItCannotCover) {
    const nlohmann::json tool_call = {{"content", {{{"type", "tool_use"}, {"name", "list_dir"}, {"input", {{"path", "."}}}}}}};
    struct Case {
        const char* name;
        const char* budget;
        std::size_t requests;
    };
    const Case cases[] = {{"not even one request", "1000", 0}, {"one request, not a second", "30000", 1}};
    for (const Case& c : cases) {
        vt::ScriptedModelServer server(nlohmann::json{{"replies", {tool_call, {{"text", "done"}}}}});
        server.start();
        auto env = anthropic_env(server);
        env["VESKO_MAX_TOOLS"] = "100";
        const auto r = run({"--no-auto-session", "--token-budget", c.budget, "--output-format", "json", "x"}, env);
        EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.err;
        EXPECT_EQ(server.request_count(), c.requests) << c.name;
        const auto j = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_TRUE(j.is_object()) << c.name << "\n" << r.out;
        EXPECT_EQ(j["subtype"], "error_engine") << c.name;
        const std::string error = j["errors"][0];
        EXPECT_EQ(error.rfind("run token budget exhausted before model request (this request needs about ", 0), 0u)
            << c.name << ": " << error;
    }
}

// Bedrock with a region that cannot name an endpoint host: the run says
// what is wrong with the region (nothing is sent anywhere) and exits 1.
TEST_F(OneShot, ABedrockRegionThatIsNoRegionNameIsSaid) {
    auto env = base_env();
    env["ANTHROPIC_API_KEY"] = "unused";
    env["ANTHROPIC_BASE_URL"] = "http://127.0.0.1:9";
    env["ANTHROPIC_MODEL"] = "anthropic.scripted-model";
    env["AWS_ACCESS_KEY_ID"] = "AKIAEXAMPLEEXAMPLE";
    env["AWS_SECRET_ACCESS_KEY"] = "secret-secret-secret";
    const auto r = run({"--no-auto-session", "--provider", "bedrock", "--aws-region", "us-east-1/../x", "hi"}, env);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("[vesko] ENGINE ERROR: bedrock: 'us-east-1/../x' is not an AWS region name (--aws-region, "
                         "AWS_REGION or AWS_DEFAULT_REGION)\n"),
              std::string::npos)
        << r.err;
}

// A saved session keeps the dispatcher's idempotency ledger in its own
// workspace ("idempotency/ops.jsonl"), not in the project folder.
TEST_F(OneShot, ASavedSessionKeepsItsIdempotencyLedgerInItsWorkspace) {
    vt::ScriptedModelServer server(nlohmann::json{
        {"replies",
         {{{"content", {{{"type", "tool_use"}, {"name", "write_file"}, {"input", {{"path", "a.txt"}, {"content", "x"}}}}}}},
          {{"text", "written"}}}}});
    server.start();
    const auto r = run({"--run-mode", "everything", "write a.txt"}, anthropic_env(server));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(project / "a.txt"));
    std::vector<std::string> ledgers;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home.path())) {
        if (e.path().filename() == "ops.jsonl") ledgers.push_back(e.path().string());
    }
    ASSERT_EQ(ledgers.size(), 1u);
    EXPECT_EQ(std::filesystem::path(ledgers[0]).parent_path().filename(), "idempotency") << ledgers[0];
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(ledgers[0]).parent_path().parent_path() / "session.json"))
        << ledgers[0];
    EXPECT_FALSE(std::filesystem::exists(project / ".vesko" / "idempotency" / "ops.jsonl"));
}

// The result message names the saved session the run belongs to, as the
// tool calls and the trajectory do; "native" only without a session.
TEST_F(OneShot, JsonResultNamesTheSessionOfTheRun) {
    vt::ScriptedModelServer server(nlohmann::json{{"repeat", true}, {"replies", {{{"text", "ok"}}}}});
    server.start();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string session_id;  // empty: any "cli:" name
    };
    const Case cases[] = {
        {"named session file", {"--session", (project / "notes.json").string()}, "cli:notes"},
        {"automatic session", {}, ""},
        {"no session", {"--no-auto-session"}, "native"},
    };
    for (const Case& c : cases) {
        auto args = c.args;
        args.insert(args.end(), {"--output-format", "json", "x"});
        const auto r = run(args, anthropic_env(server));
        ASSERT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
        const auto id = nlohmann::json::parse(r.out)["session_id"].get<std::string>();
        if (c.session_id.empty()) {
            EXPECT_EQ(id.rfind("cli:", 0), 0u) << c.name << ": " << id;
        } else {
            EXPECT_EQ(id, c.session_id) << c.name;
        }
    }
}

TEST_F(OneShot, QuietPrintsOnlyTheAnswer) {
    vt::ScriptedModelServer server(nlohmann::json{{"replies", {{{"text", "Only this."}}}}});
    server.start();
    const auto r = run({"--quiet", "x"}, anthropic_env(server));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Only this.\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(OneShot, JsonOutputIsOneParseableResultWithUsageAndCost) {
    vt::ScriptedModelServer server(nlohmann::json{
        {"replies",
         {{{"text", "The answer."},
           {"openai_usage", {{"prompt_tokens", 30}, {"completion_tokens", 7}, {"total_tokens", 37}, {"cost", 0.0125}}}}}}});
    server.start();
    auto env = base_env();
    env["OPENAI_API_KEY"] = "sk-test";
    env["OPENAI_BASE_URL"] = server.base_url();
    env["OPENAI_MODEL"] = "scripted-model";
    const auto r = run({"--output-format", "json", "--provider", "openai-chat", "question"}, env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);  // the whole of standard output is one object
    EXPECT_EQ(j["type"], "result");
    EXPECT_EQ(j["subtype"], "success");
    EXPECT_EQ(j["is_error"], false);
    EXPECT_EQ(j["result"], "The answer.");
    EXPECT_EQ(j["model"], "scripted-model");
    EXPECT_EQ(j["num_turns"], 1);
    EXPECT_EQ(j["usage"]["input_tokens"], 30);
    EXPECT_EQ(j["usage"]["output_tokens"], 7);
    EXPECT_DOUBLE_EQ(j["total_cost_usd"].get<double>(), 0.0125);
    EXPECT_TRUE(j["permission_denials"].is_array());
    EXPECT_FALSE(j.contains("errors"));
}

// The answer's text blocks, of one message and of the turns around a tool
// call, stay apart in the result instead of running into each other.
TEST_F(OneShot, JsonResultKeepsTheAnswersTextBlocksApart) {
    using nlohmann::json;
    vt::write_text(project.path() / "a.txt", "alpha\n");
    const json script = {
        {"replies",
         {{{"content", {{{"type", "text"}, {"text", "Let me look."}},
                        {{"type", "tool_use"}, {"name", "read_file"}, {"input", {{"path", "a.txt"}}}}}}},
          {{"content", {{{"type", "text"}, {"text", "First part."}}, {{"type", "text"}, {"text", "Second part."}}}}}}}};
    for (const char* format : {"json", "stream-json"}) {
        SCOPED_TRACE(format);
        vt::ScriptedModelServer server(script);
        server.start();
        std::vector<std::string> args = {"--no-auto-session", "--output-format", format, "read a.txt"};
        if (std::string(format) == "stream-json") args.insert(args.begin(), "--verbose");
        const auto r = run(args, anthropic_env(server));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto last_line = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
        const json result = json::parse(std::string(format) == "json" ? r.out : last_line);
        EXPECT_EQ(result["result"], "Let me look.\n\nFirst part.\n\nSecond part.") << r.out;
    }
}

TEST_F(OneShot, EngineErrorExitsOneWithTheProviderHint) {
    vt::ScriptedModelServer server(nlohmann::json{{"replies", {{{"status", 401}}}}});
    server.start();
    const auto r = run({"--output-format", "json", "x"}, anthropic_env(server));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("[vesko] ENGINE ERROR: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[vesko] hint: the provider rejected the API key; API key source: environment variable "
                         "ANTHROPIC_API_KEY; fix that key or run vesko --auth-status"),
              std::string::npos)
        << r.err;
    // The closing summary does not call a failed run done.
    EXPECT_NE(r.err.find("[vesko] ─── engine error — 0 tool call(s)"), std::string::npos) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["subtype"], "error_engine");
    EXPECT_EQ(j["is_error"], true);
    EXPECT_EQ(j["errors"].size(), 1u);
}

TEST_F(OneShot, CtrlCDuringARunExits130) {
    vt::ScriptedModelServer server(nlohmann::json{{"replies", {{{"text", "never finished"}, {"hang_after_events", 2}}}}});
    server.start();
    const auto r = run({"--output-format", "json", "x"}, anthropic_env(server), 1500);
    EXPECT_EQ(r.exit_code, 130) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["subtype"], "error_interrupted");
}

struct ExitCase {
    const char* name;
    std::vector<std::string> args;
    bool with_key;
    int exit_code;
    const char* err_part;
};

TEST_F(OneShot, ExitCodesOfRealInvocations) {
    const ExitCase cases[] = {
        {"version", {"--version"}, false, 0, ""},
        {"usage error prints the usage", {"a", "b"}, false, 2, "vesko: expected exactly 1 prompt arg, got 2\nUsage: "},
        {"no prompt", {}, false, 2, "vesko: missing <prompt>\n\nUsage: vesko \"<prompt>\" [flags]"},
        {"unknown flag", {"--frobnicate", "x"}, false, 2, "vesko: unknown flag --frobnicate\n"},
        {"bad max turns", {"--max-turns", "0", "x"}, false, 2, "vesko: --max-turns needs a whole number from 1 to 100000\n"},
        {"distributed plane", {"--tls"}, false, 2, "vesko: --tls needs the distributed worker plane"},
        {"fatal settings diagnostic", {"--run-mode", "sometimes", "x"}, true, 78, "unknown run mode \"sometimes\""},
        {"no key names the variable", {"x"}, false, 2, "vesko: no API key: set OPENAI_API_KEY"},
        {"empty prompt", {""}, true, 2, "vesko: the prompt is empty\n"},
        {"blank prompt", {" \n "}, true, 2, "vesko: the prompt is empty\n"},
        {"missing DAG file", {"--dag", "plan.json"}, true, 2, "vesko: cannot open --dag file: plan.json\n"},
        {"serve token on argv", {"--serve-token", "t"}, false, 2, "put the token in an owner-only file"},
    };
    for (const ExitCase& c : cases) {
        auto env = base_env();
        if (c.with_key) {
            env["ANTHROPIC_API_KEY"] = "k";
            env["ANTHROPIC_BASE_URL"] = "http://127.0.0.1:9";
            env["ANTHROPIC_MODEL"] = "m";
        }
        const auto r = run(c.args, env);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << c.name << "\n" << r.err;
    }
}

// A mistyped --root is refused before anything runs; it never becomes a new
// folder tree with the run's files in it.
TEST_F(OneShot, ARootThatIsNotAFolderIsRefused) {
    vt::ScriptedModelServer server(nlohmann::json{{"replies", {{{"text", "never asked"}}}}});
    server.start();
    const auto missing = project / "no-such-project";
    vt::write_text(project / "a-file", "x");
    for (const auto& root : {missing, project / "a-file"}) {
        const auto r = run({"--root", root.string(), "x"}, anthropic_env(server));
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.err.find("vesko: --root '" + root.string() + "' is not a directory\n"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(OneShot, MissingModelNamesTheVariableAndDotEnvLocalSuppliesIt) {
    vt::ScriptedModelServer server(nlohmann::json{{"replies", {{{"text", "from the dotenv endpoint"}}}}});
    server.start();
    auto env = base_env();
    env["ANTHROPIC_API_KEY"] = "sk-test";
    env["ANTHROPIC_BASE_URL"] = server.base_url();
    const auto missing = run({"x"}, env);
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_NE(missing.err.find("ANTHROPIC_MODEL"), std::string::npos) << missing.err;
    EXPECT_EQ(server.request_count(), 0u);

    // The project's .env.local fills what the environment leaves out; the
    // environment still wins where it has a value.
    vt::write_text(project / ".env.local",
                   "# local settings\n  ANTHROPIC_MODEL = \"dotenv-model\"  \r\nANTHROPIC_API_KEY=from-file\n");
    const auto r = run({"x"}, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "from the dotenv endpoint\n");
    ASSERT_EQ(server.request_count(), 1u);
    const auto req = server.requests()[0];
    EXPECT_EQ(req.json()["model"], "dotenv-model");
    EXPECT_EQ(req.header("x-api-key"), "sk-test");
}

// Settings that make every run stop with exit 78 fail the self-check too,
// naming the file; the check does not report a pass.
TEST_F(OneShot, CheckFailsOnSettingsARunWouldRefuse) {
    const auto settings = home / ".vesko" / "settings.json";
    vt::write_text(settings, "{\"permissions\": ");
    auto r = run({"--check"}, base_env());
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("[check] FAIL  settings: " + settings.string() + ": invalid JSON"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("[check] PASS"), std::string::npos) << r.out;
    EXPECT_EQ(run({"x"}, base_env()).exit_code, 78);

    vt::write_text(settings, "{}");
    r = run({"--check"}, base_env());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("FAIL"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("[check] PASS"), std::string::npos) << r.out;
}

TEST_F(OneShot, AuthStatusAndCheckReadTheProjectDotEnv) {
    vt::write_text(project / ".env.local", "ANTHROPIC_API_KEY=\nOPENAI_API_KEY=abc\nANTHROPIC_MODEL='m1'\n"
                                           "ANTHROPIC_BASE_URL=http://al:hunter2@127.0.0.1:9/v1\n");
    auto r = run({"--auth-status"}, base_env());
    EXPECT_EQ(r.exit_code, 0);
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["api_key_source"], "config_file");
    EXPECT_EQ(j["variable"], "OPENAI_API_KEY");
    EXPECT_EQ(j["path"], (std::filesystem::canonical(project.path()) / ".env.local").string());

    r = run({"--check"}, base_env());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("[check] WARN  env: ANTHROPIC_API_KEY missing\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[check] OK    env: ANTHROPIC_MODEL = m1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[check] OK    env: ANTHROPIC_BASE_URL = http://[redacted]@127.0.0.1:9/v1\n"),
              std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << "a password in the base URL is never shown";
    EXPECT_NE(r.out.find("[check] PASS  vesko 0.1.0 (abi r131)\n"), std::string::npos) << r.out;
}

TEST_F(OneShot, SecretOnTheCommandLineIsWarnedAbout) {
    vt::ScriptedModelServer server(nlohmann::json{{"replies", {{{"text", "ok"}}}}});
    server.start();
    const auto r = run({"--agent-api-key", "sk-visible", "x"}, anthropic_env(server));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.err.find("--agent-api-key on the command line is visible to other processes; set VESKO_AGENT_API_KEY"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("sk-visible"), std::string::npos);
}

}  // namespace

namespace {

// With tracing and crash dumps on (the defaults), the information commands
// leave nothing behind: the trace log and the dump folder appear only when
// something is written to them.
TEST(InformationCommands, VersionAndHelpWriteNothing) {
    vt::TempDir home;
    vt::TempDir project;
    for (const char* arg : {"--version", "--help"}) {
        vt::VeskoCall call;
        call.args = {arg};
        call.env = {{"HOME", home.str()}};
        call.cwd = project.str();
        const vt::VeskoRun r = vt::run_vesko(call);
        EXPECT_EQ(r.exit_code, 0) << arg << "\n" << r.err;
        EXPECT_FALSE(r.out.empty()) << arg;
    }
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home.path())) left.push_back(e.path().string());
    for (const auto& e : std::filesystem::recursive_directory_iterator(project.path())) left.push_back(e.path().string());
    EXPECT_TRUE(left.empty()) << left.front();
}

// --version names the commit of the checkout the program was built from, as
// git names it; a source tree that is no checkout of its own gives the
// release version alone.
TEST(InformationCommands, VersionNamesTheCommitOfTheBuild) {
    const std::string source = VESKO_TEST_SOURCE_DIR;
    auto git = [&](const std::string& what) {
        auto r = vt::run_command("git -C " + vt::sh_quote(source) + " " + what + " 2>/dev/null");
        while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
        return r;
    };
    const auto top = git("rev-parse --show-toplevel");
    std::error_code ec;
    const bool checkout = top.status == 0 && std::filesystem::equivalent(top.out, source, ec);
    const auto head = git("rev-parse --short HEAD");
    if (checkout) ASSERT_EQ(head.status, 0);
    const std::string expected = "vesko 0.1.0" + (checkout ? "+" + head.out : std::string()) + " (abi r";
    vt::TempDir home;
    vt::VeskoCall call;
    call.args = {"--version"};
    call.env = {{"HOME", home.str()}};
    const vt::VeskoRun r = vt::run_vesko(call);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind(expected, 0), 0u) << r.out << "expected to begin with: " << expected;
}

// libcurl and its thirty-odd libraries are loaded at the first connection, so
// an information command maps none of them; a run that talks to a model
// loads it (the other tests here show such runs work).
TEST(InformationCommands, VersionLoadsNoNetworkLibrary) {
    vt::TempDir home;
    vt::VeskoCall call;
    call.args = {"--version"};
    call.env = {{"HOME", home.str()}, {"LD_DEBUG", "files"}};
    const vt::VeskoRun r = vt::run_vesko(call);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("libc.so"), std::string::npos) << "LD_DEBUG gave no file list:\n" << r.err;
    EXPECT_EQ(r.err.find("libcurl"), std::string::npos) << r.err;
}

// Boost, RE2, xxHash, tree-sitter and the C++ runtime (with its unwinder,
// which the crash handlers use) are linked into the program and libsimdjson
// is loaded at the first long validation, so an information command maps the
// C library with its maths library and nothing else.
TEST(InformationCommands, VersionAndHelpMapOnlyTheCLibrary) {
    vt::TempDir home;
    for (const char* arg : {"--version", "--help"}) {
        vt::VeskoCall call;
        call.args = {arg};
        call.env = {{"HOME", home.str()}, {"LD_DEBUG", "files"}};
        const vt::VeskoRun r = vt::run_vesko(call);
        ASSERT_EQ(r.exit_code, 0) << arg << "\n" << r.err;
        std::set<std::string> mapped;
        for (std::size_t at = r.err.find("file="); at != std::string::npos; at = r.err.find("file=", at + 1)) {
            const std::size_t from = at + 5;
            std::string name = r.err.substr(from, r.err.find_first_of(" [;\n", from) - from);
            mapped.insert(name.substr(name.rfind('/') + 1));
        }
        EXPECT_EQ(mapped, (std::set<std::string>{"libc.so.6", "libm.so.6"})) << arg << "\n" << r.err;
    }
}

}  // namespace


// --verify: a reviewer model judges the answer; a rejected answer is revised
// by the working model (with the conversation so far) and judged again, at
// most the given number of times. An accepted revision becomes the answer;
// an answer still rejected fails the run and leaves no session behind.
TEST_F(OneShot, VerifyJudgesRevisesAndRejectsTheAnswer) {
    const std::string accept = "VERDICT: accept\nSCORE: 0.9\nCRITIQUE: none";
    const std::string revise = "VERDICT: revise\nSCORE: 0.2\nCRITIQUE: the capital is wrong";
    struct Case {
        const char* name;
        std::vector<std::string> replies;  // answer, verdict, then revision and verdict pairs
        int exit_code;
        std::string subtype;
        std::string result;
        std::size_t requests;
    };
    const Case cases[] = {
        {"accepted at once", {"Paris.", accept}, 0, "success", "Paris.", 2},
        {"accepted after one revision", {"Lyon.", revise, "Paris.", accept}, 0, "success", "Paris.", 4},
        {"still rejected after the last revision", {"Lyon.", revise, "Marseille.", revise}, 1, "error_verification",
         "", 4},
    };
    for (const Case& c : cases) {
        nlohmann::json replies = nlohmann::json::array();
        for (const auto& text : c.replies) replies.push_back({{"text", text}});
        vt::ScriptedModelServer server(nlohmann::json{{"replies", replies}});
        server.start();
        const auto session = project / (std::string("verify-") + std::to_string(&c - cases) + ".json");
        const auto r = run({"--verify", "1", "--no-tools", "--session", session.string(), "--output-format", "json",
                            "CAPITAL-TASK name the capital of France"},
                           anthropic_env(server));
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.err;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), c.requests) << c.name;
        // The reviewer sees the task and the answer it judges.
        const std::string review = first_user_text(requests[1]);
        EXPECT_NE(review.find("You are a strict quality reviewer"), std::string::npos) << c.name << ": " << review;
        EXPECT_NE(review.find("TASK:\nCAPITAL-TASK name the capital of France"), std::string::npos) << c.name;
        EXPECT_NE(review.find("ANSWER:\n" + c.replies[0]), std::string::npos) << c.name << ": " << review;
        if (c.requests > 2) {
            // The revision continues the conversation with the critique; the
            // second review judges the revised answer.
            const std::string body = requests[2].body;
            EXPECT_NE(body.find("the capital is wrong"), std::string::npos) << c.name;
            EXPECT_EQ(first_user_text(requests[2]), "CAPITAL-TASK name the capital of France") << c.name;
            EXPECT_NE(first_user_text(requests[3]).find("ANSWER:\n" + c.replies[2]), std::string::npos) << c.name;
        }
        const auto j = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_TRUE(j.is_object()) << c.name << ": " << r.out;
        EXPECT_EQ(j["subtype"], c.subtype) << c.name;
        if (c.exit_code == 0) {
            EXPECT_EQ(j["result"], c.result) << c.name;
            ASSERT_TRUE(std::filesystem::exists(session)) << c.name;
            EXPECT_NE(vt::read_text(session).find(c.result), std::string::npos) << c.name;
        } else {
            EXPECT_NE(r.err.find("[vesko] [verify] REJECTED"), std::string::npos) << c.name << "\n" << r.err;
            EXPECT_FALSE(std::filesystem::exists(session)) << c.name;
        }
    }
}

// --trajectory in a one-shot run: each tool step carries the thinking that
// led to it, and the run's finishing steps give the record its outcome.
TEST_F(OneShot, TrajectoryStepsHoldTheirThinkingAndTheRunsOutcome) {
    vt::write_text(project / "notes.txt", "n\n");
    vt::ScriptedModelServer server(nlohmann::json{
        {"replies",
         {{{"content",
            {{{"type", "thinking"}, {"thinking", "The notes file should be read first."}, {"signature", "sig-1"}},
             {{"type", "tool_use"}, {"id", "t_read"}, {"name", "read_file"}, {"input", {{"path", "notes.txt"}}}}}}},
          {{"text", "The notes say n."}}}}});
    server.start();
    const auto path = project / "run.jsonl";
    auto env = anthropic_env(server);
    env["VESKO_TOOLS"] = "read_file";
    const auto r = run({"--no-auto-session", "--trajectory", path.string(), "read the notes"}, env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto record = nlohmann::json::parse(vt::read_text(path), nullptr, false);
    ASSERT_TRUE(record.is_object()) << vt::read_text(path);
    ASSERT_EQ(record["steps"].size(), 1u) << record.dump();
    EXPECT_EQ(record["steps"][0]["action"]["tool"], "read_file");
    EXPECT_EQ(record["steps"][0].value("think", ""), "The notes file should be read first.") << record.dump();
    const auto& outcome = record["outcome"];
    EXPECT_EQ(outcome["success"], true);
    EXPECT_EQ(outcome["verifier"], "runtime");
    EXPECT_EQ(outcome["reward"], 1.0);
    EXPECT_EQ(outcome["metrics"]["tool_calls"], 1);
    EXPECT_TRUE(outcome["metrics"].contains("elapsed_ms"));
    EXPECT_EQ(record["final"]["answer"], "The notes say n.");
}

// Write A, an edit to B, then the very same write A again: the last write is
// the model's new intent. It runs (the file holds A again) and is reported
// as done, never as a replay of the first one's result.
TEST_F(OneShot, TheSameWriteAfterAnEditRunsAgainInsteadOfReplaying) {
    const nlohmann::json write_a = {{"path", "a.txt"}, {"content", "AAA\n"}};
    auto call = [](const char* id, const char* tool, const nlohmann::json& input) {
        return nlohmann::json{{"content", {{{"type", "tool_use"}, {"id", id}, {"name", tool}, {"input", input}}}}};
    };
    vt::ScriptedModelServer server(nlohmann::json{
        {"replies",
         {call("w1", "write_file", write_a),
          call("e1", "edit_file", {{"path", "a.txt"}, {"edits", {{{"find", "AAA"}, {"replace", "BBB"}}}}}),
          call("w2", "write_file", write_a),
          call("w3", "write_file", write_a),
          {{"text", "done"}}}}});
    server.start();
    const auto r = run({"--run-mode", "everything", "write, edit, write"}, anthropic_env(server));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(server.request_count(), 5u);
    EXPECT_EQ(vt::read_text(project / "a.txt"), "AAA\n");
    const std::string second_write = tool_result_for(server.requests()[3].json(), "w2");
    EXPECT_EQ(second_write.find("[idempotent replay"), std::string::npos) << second_write;
    // Delivered again with the file as that write left it: a replay.
    const std::string third_write = tool_result_for(server.requests()[4].json(), "w3");
    EXPECT_EQ(third_write.rfind("[idempotent replay; original side effect not repeated]\n", 0), 0u) << third_write;
}

// Without a terminal a call that needs approval is refused as unasked; the
// advice to allow all tools is given except to whoever chose the read-only
// mode, at start-up and in the refusal the model reads.
TEST_F(OneShot, TheAdviceToAllowAllToolsIsNotGivenUnderTheReadOnlyMode) {
    const std::string advice = "Use --run-mode everything to allow all tools.";
    struct Case {
        const char* mode;
        bool advised;
    };
    for (const Case c : {Case{"readonly", false}, Case{"ask", true}}) {
        SCOPED_TRACE(c.mode);
        vt::ScriptedModelServer server(nlohmann::json{
            {"replies",
             {{{"content",
                {{{"type", "tool_use"}, {"id", "f1"}, {"name", "web_fetch"}, {"input", {{"url", "http://127.0.0.1:9/"}}}}}}},
              {{"text", "ok"}}}}});
        server.start();
        auto env = anthropic_env(server);
        env["VESKO_TOOLS"] = "web_fetch,read_file";
        const auto r = run({"--no-auto-session", "--run-mode", c.mode, "fetch it"}, env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.err.find("No terminal attached: tools that need approval will be denied."), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find(advice) != std::string::npos, c.advised) << r.err;
        ASSERT_EQ(server.request_count(), 2u);
        const std::string refusal = tool_result_for(server.requests()[1].json(), "f1");
        EXPECT_NE(refusal.find("No terminal attached"), std::string::npos) << refusal;
        EXPECT_EQ(refusal.find(advice) != std::string::npos, c.advised) << refusal;
    }
}

// --trajectory to a path that cannot be written is a usage error in a
// one-shot run and in the REPL alike: refused before anything is sent, so a
// run never ends without the record it was asked to write.
TEST_F(OneShot, AnUnwritableTrajectoryPathIsRefusedBeforeTheRun) {
    vt::ScriptedModelServer server(nlohmann::json{{"replies", {{{"text", "answer"}}}}});
    server.start();
    const auto unwritable = project / "no-such-dir" / "t.jsonl";
    const std::vector<std::string> modes[] = {{"say hi"}, {"--repl"}};
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode[0]);
        vt::VeskoCall call;
        call.args = {"--no-auto-session", "--trajectory", unwritable.string()};
        call.args.insert(call.args.end(), mode.begin(), mode.end());
        call.env = anthropic_env(server);
        call.cwd = project.str();
        call.input = "hello\n/exit\n";
        const auto r = vt::run_vesko(call);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.err.find("vesko: --trajectory: cannot write " + unwritable.string() + ": No such file or directory\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(project / "no-such-dir"));
}
