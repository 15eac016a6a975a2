// `vesko --worker-exec`: one task on standard input, one reply line out, the
// exit code mirroring "ok". The real binary, real shell, real files.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "run_vesko.hpp"
#include "temp_dir.hpp"

namespace vesko::testing {
namespace {

struct WorkerExec : ::testing::Test {
    TempDir home;
    TempDir project;

    VeskoRun exec(const std::string& input, std::vector<std::string> extra = {},
                  std::map<std::string, std::string> env = {}) {
        VeskoCall call;
        call.args = {"--worker-exec"};
        call.args.insert(call.args.end(), extra.begin(), extra.end());
        call.env = {{"HOME", home.str()}, {"VESKO_TRACE_OFF", "1"}, {"VESKO_DUMP_OFF", "1"}};
        for (auto& [k, v] : env) call.env[k] = v;
        call.cwd = project.str();
        call.input = input;
        call.timeout_ms = 60000;
        return run_vesko(call);
    }
};

TEST_F(WorkerExec, TasksAndReplyLines) {
    write_text(project / "notes.txt", "hello from the worker\n");
    struct Row {
        const char* name;
        std::string input;
        std::string line;  // the exact reply line, newline included; empty: checked below
        int exit_code;
    };
    const std::vector<Row> rows = {
        {"array_is_not_a_task", "[1,2]", R"j({"ok":false,"output":{},"error":"worker-exec: stdin is not task JSON"})j" "\n", 1},
        {"empty_input", "", R"j({"ok":false,"output":{},"error":"worker-exec: stdin is not task JSON"})j" "\n", 1},
        {"default_kind_is_tool", R"j({"id":"t1"})j", R"j({"ok":false,"output":null,"error":"missing tool name"})j" "\n", 1},
        {"shell_json_output", R"j({"id":"s1","kind":"shell","payload":{"command":"printf 42"}})j",
         R"j({"ok":true,"output":42,"error":""})j" "\n", 0},
        {"shell_reads_payload_on_stdin", R"j({"id":"s2","kind":"shell","payload":{"command":"cat","x":[1,"é"]}})j",
         R"j({"ok":true,"output":{"command":"cat","x":[1,"é"]},"error":""})j" "\n", 0},
        {"shell_output_not_json", R"j({"id":"s3","kind":"shell","payload":{"command":"echo word"}})j",
         R"j({"ok":false,"output":null,"error":"worker stdout not JSON"})j" "\n", 1},
        {"shell_exit_code_and_stderr", R"j({"id":"s4","kind":"shell","payload":{"command":"echo oops >&2; exit 3"}})j",
         R"j({"ok":false,"output":null,"error":"exit 3: oops\n"})j" "\n", 1},
        {"shell_missing_command", R"j({"id":"s5","kind":"shell","payload":{}})j",
         R"j({"ok":false,"output":null,"error":"missing command"})j" "\n", 1},
        {"unknown_kind", R"j({"id":"k","kind":"gpu"})j",
         R"j({"ok":false,"output":null,"error":"worker kind 'gpu' not enabled (tool|shell|agent)"})j" "\n", 1},
        {"bad_label_type", R"j({"id":"b","kind":"shell","required_labels":[1]})j", "", 1},
        // Nesting deep enough to overflow the stack when the value is copied.
        {"task_nested_too_deep",
         R"j({"id":"d","kind":"shell","payload":)j" + std::string(200000, '[') + std::string(200000, ']') + "}",
         R"j({"ok":false,"output":{},"error":"worker-exec: task JSON nested deeper than 1000 levels"})j" "\n", 1},
        {"shell_output_nested_too_deep",
         R"j({"id":"o","kind":"shell","payload":{"command":"head -c 200000 /dev/zero | tr '\\0' '['; head -c 200000 /dev/zero | tr '\\0' ']'"}})j",
         R"j({"ok":false,"output":null,"error":"worker stdout not JSON"})j" "\n", 1},
        {"shell_output_past_the_cap",
         R"j({"id":"c","kind":"shell","payload":{"command":"printf '\"'; head -c 17000000 /dev/zero | tr '\\0' x; printf '\"'"}})j",
         R"j({"ok":false,"output":null,"error":"worker stdout not JSON: the output is larger than the 16777216-byte cap and was cut"})j" "\n", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const VeskoRun run = exec(row.input, {"--run-mode", "everything"});
        EXPECT_EQ(run.exit_code, row.exit_code) << run.err;
        if (!row.line.empty()) {
            EXPECT_EQ(run.out, row.line) << run.err;
        } else {
            const auto reply = nlohmann::json::parse(run.out, nullptr, false);
            ASSERT_TRUE(reply.is_object()) << run.out;
            EXPECT_EQ(reply["ok"], false);
            EXPECT_EQ(reply["error"].get<std::string>().rfind("worker-exec: bad task: ", 0), 0u) << run.out;
        }
    }
}

TEST_F(WorkerExec, ToolTaskRunsThroughTheDispatcher) {
    write_text(project / "notes.txt", "hello from the worker\n");
    const VeskoRun run = exec(R"j({"id":"r1","payload":{"name":"read_file","input":{"path":"notes.txt"}}})j");
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const auto reply = nlohmann::json::parse(run.out);
    EXPECT_EQ(reply["ok"], true);
    EXPECT_NE(reply["output"]["content"].get<std::string>().find("hello from the worker"), std::string::npos);

    const VeskoRun missing = exec(R"j({"id":"r2","payload":{"name":"read_file","input":{"path":"absent.txt"}}})j");
    EXPECT_EQ(missing.exit_code, 1);
    const auto failed = nlohmann::json::parse(missing.out);
    EXPECT_EQ(failed["ok"], false);
    EXPECT_FALSE(failed["error"].get<std::string>().empty());
    EXPECT_EQ(failed["error"], failed["output"]["content"]);
}

TEST_F(WorkerExec, RunModeDenialStartsNothing) {
    const std::string marker = (project / "made-by-task").string();
    const std::string task = nlohmann::json{{"id", "w1"}, {"kind", "shell"},
                                            {"payload", {{"command", "touch '" + marker + "'; printf 1"}}}}
                                 .dump();
    const VeskoRun denied = exec(task, {"--run-mode", "readonly"});
    EXPECT_EQ(denied.exit_code, 1) << denied.out << denied.err;
    const auto reply = nlohmann::json::parse(denied.out, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << denied.out;
    EXPECT_EQ(reply["ok"], false);
    EXPECT_FALSE(reply["error"].get<std::string>().empty());
    EXPECT_FALSE(std::filesystem::exists(marker));

    const VeskoRun allowed = exec(task, {"--run-mode", "everything"});
    EXPECT_EQ(allowed.out, R"j({"ok":true,"output":1,"error":""})j" "\n") << allowed.err;
    EXPECT_TRUE(std::filesystem::exists(marker));
}

// A shell task's command may come from a model on the coordinator: what it
// changes of vesko's own configuration is put back and the task fails with
// the reason, unless the run mode is everything.
TEST_F(WorkerExec, ShellTaskChangesOfTheConfigurationArePutBack) {
    write_text(project / ".vesko" / "settings.json", "{}");
    const std::string task =
        nlohmann::json{{"id", "c1"}, {"kind", "shell"},
                       {"payload", {{"command", "D=.ves; echo '{\"hooks\":1}' > ${D}ko/settings.json; printf 1"}}}}
            .dump();
    const VeskoRun guarded = exec(task, {"--run-mode", "accept-edits", "--allow-tool", "Bash"});
    EXPECT_EQ(guarded.exit_code, 1) << guarded.out << guarded.err;
    const auto reply = nlohmann::json::parse(guarded.out, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << guarded.out;
    EXPECT_EQ(reply["ok"], false);
    EXPECT_NE(reply["error"].get<std::string>().find("changed .vesko/settings.json"), std::string::npos) << guarded.out;
    EXPECT_NE(guarded.err.find("changed vesko's own configuration"), std::string::npos) << guarded.err;
    EXPECT_EQ(read_text(project / ".vesko" / "settings.json"), "{}");

    const VeskoRun everything = exec(task, {"--run-mode", "everything"});
    EXPECT_EQ(everything.out, R"j({"ok":true,"output":1,"error":""})j" "\n") << everything.err;
    EXPECT_EQ(read_text(project / ".vesko" / "settings.json"), "{\"hooks\":1}\n");
}

// A shell task's command may come from a model on the coordinator: it sees
// the worker's ordinary environment but none of the credentials the worker
// holds, neither in its own environment nor in the worker's through /proc
// (isolated it cannot see the worker at all; with isolation off it finds the
// worker's start-up environment with the values blanked).
TEST_F(WorkerExec, ShellTasksNeverSeeTheWorkersCredentials) {
    const std::map<std::string, std::string> secrets = {{"ANTHROPIC_API_KEY", "sk-worker-secret-3c1e"},
                                                        {"VESKO_WORKER_TOKEN", "worker-token-secret-7d2a"},
                                                        {"VESKO_EMBED_API_KEY", "embed-key-secret-9b4f"}};
    std::map<std::string, std::string> env = secrets;
    env["VESKO_E2E_VISIBLE"] = "plain-value";
    const std::string seen_file = (project / "seen-env.txt").string();
    const std::string command = "{ env; p=$$; while [ \"$p\" -gt 1 ]; do tr '\\0' '\\n' < /proc/$p/environ; "
                                "p=$(sed 's/.*) //' /proc/$p/stat | cut -d' ' -f2); done; } > '" +
                                seen_file + "' 2>/dev/null; printf 1";
    const std::string task =
        nlohmann::json{{"id", "env"}, {"kind", "shell"}, {"payload", {{"command", command}}}}.dump();
    for (const bool isolated : {true, false}) {
        SCOPED_TRACE(isolated ? "isolated" : "isolation off");
        env["VESKO_ISOLATE_COMMANDS"] = isolated ? "1" : "0";
        const VeskoRun run = exec(task, {"--run-mode", "everything"}, env);
        ASSERT_EQ(run.out, R"j({"ok":true,"output":1,"error":""})j" "\n") << run.err;
        const std::string seen = read_text(seen_file);
        EXPECT_NE(seen.find("VESKO_E2E_VISIBLE=plain-value"), std::string::npos) << seen;
        EXPECT_EQ(seen.find("ANTHROPIC_API_KEY=*") != std::string::npos, !isolated)
            << (isolated ? "the worker was visible" : "the worker's own environment was not read");
        for (const auto& [name, value] : secrets) EXPECT_EQ(seen.find(value), std::string::npos) << name << ": " << seen;
    }
}

TEST_F(WorkerExec, ShellTaskTimeLimitEndsTheCommand) {
    const VeskoRun run = exec(R"j({"id":"slow","kind":"shell","timeout_ms":300,"payload":{"command":"sleep 30"}})j",
                              {"--run-mode", "everything"});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    const auto reply = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << run.out;
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"].get<std::string>().rfind("exit -1", 0), 0u) << run.out;
}

// A shell task runs without the credentials the worker holds, its own
// token among them, as the shell tool's commands do.
TEST_F(WorkerExec, ShellTaskNeverSeesTheWorkersCredentials) {
    const VeskoRun run = exec(R"j({"id":"env","kind":"shell","payload":{"command":"env | grep -c -e sk-worker-secret -e tok-worker-secret; true"}})j",
                              {"--run-mode", "everything"},
                              {{"ANTHROPIC_API_KEY", "sk-worker-secret"}, {"VESKO_WORKER_TOKEN", "tok-worker-secret"}});
    EXPECT_EQ(run.out, R"j({"ok":true,"output":0,"error":""})j" "\n") << run.err;
}

TEST_F(WorkerExec, AgentTaskWithoutCredentials) {
    const VeskoRun run = exec(R"j({"id":"a1","kind":"agent","payload":{"prompt":"hi"}})j", {},
                              {{"ANTHROPIC_API_KEY", ""}, {"OPENAI_API_KEY", ""}});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out,
              R"j({"ok":false,"output":null,"error":"agent kind: no LLM credentials on this worker (set ANTHROPIC_API_KEY / OPENAI_API_KEY)"})j"
              "\n")
        << run.err;
}

// One agent turn on the worker's own model connection, with a tool call that
// the worker's dispatcher runs; the tier picks the fast model when one is
// configured and keeps the connection's model when not.
TEST_F(WorkerExec, AgentTaskRunsOneTurn) {
    write_text(project / "notes.txt", "forty-two\n");
    ScriptedModelServer server(nlohmann::json{
        {"replies",
         {{{"content", {{{"type", "tool_use"}, {"name", "read_file"}, {"input", {{"path", "notes.txt"}}}}}}},
          {{"content", {{{"type", "text"}, {"deltas", {"The notes say ", "forty-two."}}}}}},
          {{"content", {{{"type", "text"}, {"deltas", {"plain"}}}}}}}}});
    server.start();
    const std::map<std::string, std::string> env = {{"ANTHROPIC_API_KEY", "sk-test"},
                                                    {"ANTHROPIC_BASE_URL", server.base_url()},
                                                    {"ANTHROPIC_MODEL", "scripted-model"},
                                                    {"VESKO_CONFIG_DIR", (home / ".vesko").string()}};
    const VeskoRun run =
        exec(R"j({"id":"a1","kind":"agent","payload":{"prompt":"what do the notes say?","model_tier":"fast","sandbox_profile":"build"}})j",
             {"--run-mode", "everything"}, env);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const auto reply = nlohmann::json::parse(run.out);
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["output"]["result"], "The notes say forty-two.");
    EXPECT_EQ(reply["output"]["actual_policy"],
              (nlohmann::json{{"engine", "graph"}, {"model_tier", "fast"}, {"model", "scripted-model"},
                              {"sandbox_profile", "build"}}));
    ASSERT_GE(server.request_count(), 2u);
    EXPECT_NE(server.requests()[1].json().dump().find("forty-two"), std::string::npos);

    const VeskoRun tiered = exec(R"j({"id":"a2","kind":"agent","payload":{"prompt":"again","model_tier":"fast"}})j",
                                 {"--run-mode", "everything", "--fast-model", "quick-model"}, env);
    ASSERT_EQ(tiered.exit_code, 0) << tiered.out << tiered.err;
    EXPECT_EQ(nlohmann::json::parse(tiered.out)["output"]["actual_policy"]["model"], "quick-model");
    EXPECT_EQ(server.requests().back().json()["model"], "quick-model");

    const VeskoRun bad = exec(R"j({"id":"a3","kind":"agent","payload":{"engine":"turbo"}})j", {}, env);
    EXPECT_EQ(bad.out, R"j({"ok":false,"output":null,"error":"agent kind: invalid requested engine"})j" "\n");
}

// This build serves no worker plane: the serving start is refused, whatever
// comes with it, and the default (no --worker-serve) is not.
TEST_F(WorkerExec, WorkerServeStaysRefused) {
    const std::string refusal =
        "vesko: --worker-serve needs the distributed worker plane, but this build was made without it "
        "(VESKO_WITH_DISTRIBUTED=OFF)\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--worker-serve", "8787", "--worker-token", "t", "--sandbox", "build"},
          std::vector<std::string>{"--worker-serve", "0"}}) {
        VeskoCall call;
        call.args = args;
        call.env = {{"HOME", home.str()}, {"VESKO_TRACE_OFF", "1"}, {"VESKO_DUMP_OFF", "1"}};
        call.cwd = project.str();
        const VeskoRun run = run_vesko(call);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(run.err, refusal);
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
}  // namespace vesko::testing
