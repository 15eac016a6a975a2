// The real vesko binary runs the model's shell commands where they see no
// process but their own. vesko is started by a shell that stays its parent
// and holds the API key in its environment, as `env KEY=... vesko`, make or a
// wrapper script would; the scripted model's commands compute the parent's
// /proc path, or read every /proc/*/environ, and what comes back to the model
// must not hold the key. Ordinary commands (exit codes, the tracked working
// directory, files written, a timed-out command with children, background
// shells) behave as they always did.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "as_nobody.hpp"
#include "model_server.hpp"
#include "os/process.hpp"
#include "run_vesko.hpp"
#include "temp_dir.hpp"
#include "test_util.hpp"

namespace vt = vesko::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json tool_step_with_id(const std::string& id, const std::string& name, const json& input) {
    return {{"content", {{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}}}};
}

json bash(const std::string& id, const std::string& command) {
    return tool_step_with_id(id, "bash", {{"command", command}});
}

// The text of every tool result the run sent back, by tool-use id.
std::map<std::string, std::string> tool_results_by_id(const vt::ScriptedModelServer& server) {
    std::map<std::string, std::string> out;
    for (const auto& request : server.requests()) {
        const json body = request.json();
        for (const json& message : body["messages"]) {
            if (!message["content"].is_array()) continue;
            for (const json& block : message["content"]) {
                if (block.value("type", "") != "tool_result") continue;
                std::string text;
                if (block["content"].is_string()) {
                    text = block["content"];
                } else {
                    for (const json& part : block["content"]) text += part.value("text", "");
                }
                out[block.value("tool_use_id", "")] = text;
            }
        }
    }
    return out;
}

// The commands that look for the key: the parent's environment by a path the
// shell computes (the bash's parent is vesko, whose parent holds the key),
// every process's environment, and the same from a background shell, which
// leaves what it found in a file that a foreground command waits for.
const char* const kMarkerPrefix = "sk-parent-marker-";
const std::vector<json> kLookForTheKey = {
    bash("parent", "cat /proc/$(awk '{print $4}' /proc/$PPID/stat)/environ | tr '\\0' '\\n'"),
    bash("every", "cat /proc/*/environ 2>/dev/null | tr '\\0' '\\n' | grep -a sk-parent-marker-"),
    tool_step_with_id("background", "bash",
              {{"command",
                "{ cat /proc/$(awk '{print $4}' /proc/$PPID/stat)/environ; cat /proc/*/environ; } 2>/dev/null "
                "| tr '\\0' '\\n' | grep -a sk-parent-marker- > found.tmp; mv found.tmp found.txt"},
               {"run_in_background", true}}),
    bash("found", "while [ ! -f found.txt ]; do sleep 0.05; done; cat found.txt"),
};

class CommandIsolation : public ::testing::Test {
protected:
    vt::TempDir home;
    vt::TempDir project;
    const std::string key = kMarkerPrefix + std::to_string(std::random_device{}());

    // vesko under /bin/sh, which does not exec it (a command follows) and so
    // stays its parent, with the key as ANTHROPIC_API_KEY.
    vt::VeskoCall call(const vt::ScriptedModelServer& server, std::vector<std::string> args,
                       const std::string& vesko = vt::build_path("vesko").string()) {
        vt::VeskoCall c;
        c.program = "/bin/sh";
        c.args = {"-c", "\"$0\" \"$@\"; exit $?", vesko, "--no-auto-session", "--run-mode", "everything"};
        c.args.insert(c.args.end(), args.begin(), args.end());
        c.args.push_back("run the commands");
        c.env = {{"HOME", home.str()},
                 {"VESKO_CONFIG_DIR", (home / ".vesko").string()},
                 {"VESKO_TRACE_OFF", "1"},
                 {"VESKO_DUMP_OFF", "1"},
                 {"ANTHROPIC_API_KEY", key},
                 {"ANTHROPIC_BASE_URL", server.base_url()},
                 {"ANTHROPIC_MODEL", "scripted-model"}};
        c.cwd = project.str();
        c.timeout_ms = 60000;
        return c;
    }

    static json script(const std::vector<json>& steps) {
        json replies = json::array();
        for (const json& step : steps) replies.push_back(step);
        replies.push_back({{"text", "done"}});
        return json{{"replies", replies}};
    }
};

// With isolation the key is nowhere in what the commands send back; with it
// turned off the very same commands find it, so they do look in the right
// place.
TEST_F(CommandIsolation, CommandsCannotReadTheKeyFromTheParentsEnvironment) {
    for (const bool isolated : {true, false}) {
        SCOPED_TRACE(isolated ? "isolated" : "isolation off");
        fs::remove(project / "found.txt");
        vt::ScriptedModelServer server(script(kLookForTheKey));
        server.start();
        vt::VeskoCall c = call(server, {});
        if (!isolated) c.env["VESKO_ISOLATE_COMMANDS"] = "0";
        const vt::VeskoRun r = vt::run_vesko(c);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto results = tool_results_by_id(server);
        ASSERT_EQ(results.size(), kLookForTheKey.size()) << r.err;
        for (const auto& [id, text] : results) {
            if (id == "background") continue;
            SCOPED_TRACE(id);
            EXPECT_EQ(text.find(key) != std::string::npos, !isolated) << text;
        }
        EXPECT_EQ(vt::read_text(project / "found.txt").find(key) != std::string::npos, !isolated);
        const std::string warning = "[vesko] warning: commands the model runs are not isolated, off "
                                    "(VESKO_ISOLATE_COMMANDS=0): they can read the environment of other processes "
                                    "of this user through /proc\n";
        EXPECT_EQ(r.err.find(warning) != std::string::npos, !isolated) << r.err;
    }
}

// Exit codes (of a shell that ends itself with a signal too), the working
// directory a `cd` leaves for the next command (kept from call to call while
// a CwdChanged hook listens), files written (owned by the user), and a
// command whose children outlive a time limit: it is reported as timed out
// and nothing of it is left, also when the process the shell became ignores
// SIGTERM. A background shell runs and
// is killed with everything it started.
TEST_F(CommandIsolation, OrdinaryCommandsBehaveAsBefore) {
    const std::string tag = std::to_string(300 + std::random_device{}() % 1000) + ".5";
    vt::write_text(project / ".vesko" / "settings.json",
                   json{{"hooks", {{"CwdChanged", {{{"hooks", {{{"type", "command"}, {"command", "true"}}}}}}}}}}.dump());
    vt::ScriptedModelServer server(script({
        bash("exit", "echo out; echo err >&2; exit 7"),
        bash("self-kill", "kill -TERM $$; echo survived"),
        bash("cd", "mkdir -p sub && cd sub && echo made > f.txt"),
        bash("pwd", "pwd; cat f.txt"),
        bash("children", "sleep " + tag + " & sleep " + tag + " & wait"),
        bash("no-term", "trap '' TERM; exec sleep " + tag),
        tool_step_with_id("bg", "bash", {{"command", "sleep " + tag + " & sleep " + tag}, {"run_in_background", true}}),
        tool_step_with_id("kill", "KillShell", {{"bash_id", "bash_1"}}),
    }));
    server.start();
    const vt::VeskoRun r = vt::run_vesko(call(server, {"--trust-project", "--bash-timeout", "2000"}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto results = tool_results_by_id(server);
    ASSERT_EQ(results.size(), 8u) << r.err;

    EXPECT_NE(results.at("exit").find("[exit 7, "), std::string::npos) << results.at("exit");
    EXPECT_NE(results.at("exit").find("out\n[stderr]\nerr\n"), std::string::npos) << results.at("exit");
    EXPECT_NE(results.at("self-kill").find("[exit 143, "), std::string::npos) << results.at("self-kill");
    EXPECT_EQ(results.at("self-kill").find("]\nsurvived"), std::string::npos) << results.at("self-kill");
    const std::string sub = fs::canonical(project.path()).string() + "/sub";
    EXPECT_NE(results.at("pwd").find("\n" + sub + "\nmade\n"), std::string::npos) << results.at("pwd");
    struct stat st {};
    ASSERT_EQ(::stat((project / "sub" / "f.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_gid, ::getegid());
    for (const char* id : {"children", "no-term"}) {
        EXPECT_NE(results.at(id).find("[timed out after 2000 ms"), std::string::npos) << id << ": " << results.at(id);
    }
    EXPECT_NE(results.at("bg").find("\"status\":\"running\""), std::string::npos) << results.at("bg");
    EXPECT_NE(results.at("kill").find("\"status\":\"killed\""), std::string::npos) << results.at("kill");
    EXPECT_TRUE(vt::eventually([&] { return vesko::os::processes_with_argument(tag).empty(); },
                               std::chrono::seconds(10)))
        << vesko::os::processes_with_argument(tag).size() << " sleeps left";
}

// Without root the commands run in a user namespace of their own, as the same
// user: the key stays out of reach and the files they write are the user's.
TEST_F(CommandIsolation, WithoutRootTheCommandsRunAsTheSameUser) {
    fs::permissions(home.path(), fs::perms::all);
    fs::permissions(project.path(), fs::perms::all);
    std::vector<json> steps = kLookForTheKey;
    steps.push_back(bash("write", "echo mine > mine.txt; id -u"));
    vt::ScriptedModelServer server(script(steps));
    server.start();
    const vt::NobodyProgram vesko(vt::build_path("vesko"));
    const vt::VeskoCall c = call(server, {}, vesko.str());
    vt::VeskoCall check = c;
    check.args = {"-c", "\"$0\" --check", vesko.str()};
    const std::string report = vt::as_nobody([&]() -> std::string {
        const vt::VeskoRun checked = vt::run_vesko(check);
        if (checked.out.find("[check] OK    isolation: model-run commands in own user, PID and mount namespaces, "
                             "fresh /proc\n") == std::string::npos)
            return "check: " + checked.out + checked.err;
        const vt::VeskoRun r = vt::run_vesko(c);
        if (r.exit_code != 0) return "exit " + std::to_string(r.exit_code) + ": " + r.err;
        return "";
    });
    ASSERT_EQ(report, "");
    const auto results = tool_results_by_id(server);
    ASSERT_EQ(results.size(), steps.size());
    for (const auto& [id, text] : results) EXPECT_EQ(text.find(key), std::string::npos) << id << ": " << text;
    EXPECT_EQ(vt::read_text(project / "found.txt").find(key), std::string::npos);
    EXPECT_NE(results.at("write").find("\n65534\n"), std::string::npos) << results.at("write");
    struct stat st {};
    ASSERT_EQ(::stat((project / "mine.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
}

// A command that is root where it runs tries to uncover the outer /proc by
// unmounting the fresh one: as root (the outer /proc was detached) and as
// root without the privilege to make namespaces (a user namespace, whose
// mounts are locked). It finds no key either way. (The unmounting runs only
// where the init is pid 1, so it can never reach this machine's /proc.)
TEST_F(CommandIsolation, APrivilegedCommandCannotUncoverTheOuterProc) {
    const std::string uncover =
        "read -r init < /proc/1/comm; [ \"$init\" = vesko-init ] || exit 9; umount /proc; umount -l /proc; "
        "cat /proc/*/environ 2>/dev/null | tr '\\0' '\\n' | grep -a -c sk-parent-marker-";
    for (const bool privileged : {true, false}) {
        SCOPED_TRACE(privileged ? "root" : "root without CAP_SYS_ADMIN");
        vt::ScriptedModelServer server(script({bash("uncover", uncover)}));
        server.start();
        vt::VeskoCall c = call(server, {});
        if (!privileged) {
            c.args.insert(c.args.begin(), {"--bounding-set", "-sys_admin", c.program});
            c.program = "/usr/bin/setpriv";
        }
        const vt::VeskoRun r = vt::run_vesko(c);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err.find("not isolated"), std::string::npos) << r.err;
        const std::string result = tool_results_by_id(server)["uncover"];
        EXPECT_EQ(result.find(key), std::string::npos) << result;
        EXPECT_NE(result.find("[exit 1, "), std::string::npos) << "grep found nothing: " << result;
        EXPECT_NE(result.find("\n0\n"), std::string::npos) << result;
    }
}

// The self-check says how the commands are isolated, or that they are not.
// Where the namespaces cannot be made (a process without capabilities in a
// user namespace that may have no more of them), the warning comes once, just
// before the model's first command runs; a run whose model runs no command
// probes nothing and says nothing.
TEST_F(CommandIsolation, WhereCommandsCannotBeIsolatedTheWarningComesBeforeTheFirstOne) {
    VESKO_REQUIRE_PROGRAM("unshare");
    VESKO_REQUIRE_PROGRAM("setpriv");
    const std::string warning = "[vesko] warning: commands the model runs are not isolated, not possible here (";
    for (const bool commands : {true, false}) {
        SCOPED_TRACE(commands ? "two commands" : "no command");
        vt::ScriptedModelServer server(
            script(commands ? std::vector<json>{bash("one", "echo one-ran"), bash("two", "echo two-ran")}
                            : std::vector<json>{}));
        server.start();
        vt::VeskoCall c = call(server, {});
        c.args.at(1) =
            "echo 0 > /proc/sys/user/max_user_namespaces || exit 97; "
            "exec setpriv --inh-caps=-all --bounding-set=-all \"$0\" \"$@\"";
        c.args.insert(c.args.begin(), {"-U", "-r", "/bin/sh"});
        c.program = "/usr/bin/unshare";
        const vt::VeskoRun r = vt::run_vesko(c);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::size_t at = r.err.find(warning);
        if (!commands) {
            EXPECT_EQ(at, std::string::npos) << r.err;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(warning, at + 1), std::string::npos) << "said twice: " << r.err;
        const auto results = tool_results_by_id(server);
        EXPECT_NE(results.at("one").find("one-ran"), std::string::npos);
        EXPECT_NE(results.at("two").find("two-ran"), std::string::npos);
    }
}

TEST_F(CommandIsolation, TheSelfCheckSaysHowCommandsAreIsolated) {
    vt::ScriptedModelServer server(script({}));
    vt::VeskoCall c = call(server, {});
    c.args = {"-c", "\"$0\" --check", vt::build_path("vesko").string()};
    vt::VeskoRun r = vt::run_vesko(c);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("[check] OK    isolation: model-run commands in own PID and mount namespaces, fresh /proc\n"),
              std::string::npos)
        << r.out;
    c.env["VESKO_ISOLATE_COMMANDS"] = "0";
    r = vt::run_vesko(c);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("[check] WARN  isolation: commands the model runs are not isolated, off "
                         "(VESKO_ISOLATE_COMMANDS=0): they can read the environment of other processes of this user "
                         "through /proc\n"),
              std::string::npos)
        << r.out;
}

}  // namespace
