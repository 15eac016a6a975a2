// The PowerShell tool with a small stand-in `pwsh` on PATH (no PowerShell can
// be installed here): the argument vector and the script it receives, the
// reply layout, the per-call time limit, the working-directory trailer and
// its capture (also through a temporary folder with an apostrophe in its
// name), the exit status the trailer keeps, and the refusals. The stand-in
// understands a handful of commands: Write-Output, Write-Error, Set-Location,
// Start-Sleep and "native-exit <n>" (a native program ending with <n>); it
// is a bash script, since starting Python costs a second on a busy machine.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <chrono>
#include <sstream>
#include <thread>

#include "agent/tool_dispatcher.hpp"
#include "agent/tool_handlers.hpp"
#include "temp_dir.hpp"
#include "tools/builtin_handlers.hpp"
#include "tools/powershell_tool.hpp"
#include "tools/shell_run.hpp"

namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using vesko::query::ToolResult;
using vesko::testing::read_text;
using vesko::testing::write_text;

constexpr const char* kStandIn = R"SH(#!/bin/bash
# Logs its arguments (unit separator between, record separator after).
printf '%s\x1f' "$@" >> "$PWSH_STANDIN_LOG"; printf '\x1e' >> "$PWSH_STANDIN_LOG"
if [ $# -ne 4 ] || [ "$1" != -NoProfile ] || [ "$2" != -NonInteractive ] || [ "$3" != -Command ]; then
  echo 'bad arguments' >&2; exit 64
fi
script=$4
marker=$'\n\n$__vesko_ok = $?;'
body=${script%%"$marker"*}
has_trailer=0
if [ "$body" != "$script" ]; then has_trailer=1; trailer=${script#*"$marker"}; fi
ok=1; last=0
while IFS= read -r line; do
  case $line in
    "Write-Output "*) printf '%s\n' "${line#Write-Output }"; ok=1 ;;
    "Write-Error "*) printf '%s\n' "${line#Write-Error }" >&2; ok=0 ;;
    "Set-Location "*) cd "${line#Set-Location }" && ok=1 ;;
    "Start-Sleep "*) sleep "${line#Start-Sleep }" ;;
    "native-exit "*) last=${line#native-exit }; if [ "$last" = 0 ]; then ok=1; else ok=0; fi ;;
  esac
done <<< "$body"
if [ $has_trailer = 1 ]; then
  rest=${trailer#*"WriteAllText('"}
  path=${rest%%"', (Get-Location).Path)"*}
  path=${path//\'\'/\'}
  printf '%s' "$(pwd -P)" > "$path" 2>/dev/null
  if [ $ok = 1 ]; then exit 0; else exit 1; fi
fi
if [ "$last" != 0 ]; then exit "$last"; fi
if [ $ok = 1 ]; then exit 0; else exit 1; fi
)SH";

struct PsProject {
    vesko::testing::TempDir dir;
    vesko::testing::TempDir bin;
    std::string log_path;
    std::unique_ptr<vesko::testing::ScopedEnv> path_env;
    std::unique_ptr<vesko::testing::ScopedEnv> log_env;
    vesko_agent::ToolDispatcher d;
    // Gives each dispatch a distinct call id: "call-1", "call-2" and so on.
    int next_id = 0;

    PsProject() {
        const stdfs::path pwsh = bin.path() / "pwsh";
        write_text(pwsh, kStandIn);
        stdfs::permissions(pwsh, stdfs::perms::owner_all);
        log_path = (bin.path() / "calls.jsonl").string();
        const char* old_path = std::getenv("PATH");
        path_env = std::make_unique<vesko::testing::ScopedEnv>(
            "PATH", (bin.str() + ":" + (old_path ? old_path : "/usr/bin:/bin")).c_str());
        log_env = std::make_unique<vesko::testing::ScopedEnv>("PWSH_STANDIN_LOG", log_path.c_str());
        d.root = stdfs::canonical(dir.path());
        d.shell_cwd = d.root.string();
        // Runs the commands without approval prompts, so each test reaches the tool itself.
        d.run_mode = vesko::settings::RunMode::everything;
        d.run_mode_name = "everything";
        d.runaway_guard_enabled = false;
        auto table = std::make_shared<vesko_agent::ToolHandlerTable>();
        vesko_agent::register_builtin_tools(*table);
        d.handlers = table;
    }
    ToolResult call(const std::string& tool, const json& input) {
        auto r = d.dispatch(tool, input.dump(), "call-" + std::to_string(++next_id));
        // A dispatch that gives no result fails the test, and the empty ToolResult stands in so
        // the checks can go on.
        EXPECT_TRUE(r.has_value());
        return r.value_or(ToolResult{});
    }
    // The argument vectors the stand-in received, oldest first.
    std::vector<json> calls() const {
        std::vector<json> out;
        std::istringstream in(read_text(log_path));
        // Each record ends with \x1e and each argument with \x1f, so getline yields no empty
        // trailing field. For example, "a\x1fb\x1f\x1e" gives ["a","b"].
        for (std::string record; std::getline(in, record, '\x1e');) {
            json args = json::array();
            std::istringstream fields(record);
            for (std::string arg; std::getline(fields, arg, '\x1f');) args.push_back(arg);
            out.push_back(args);
        }
        return out;
    }
};

// The reply starts with "PS> ", the command, and an "[exit <code>, <n> ms]" header, followed by
// stdout. A failed call adds a "[stderr]" section after stdout, and a timeout shows its limit in
// the header.
TEST(PowerShellTool, ArgumentsReplyAndExitStatus) {
    PsProject p;
    ToolResult r = p.call("PowerShell", {{"command", "Write-Output hi"}});
    ASSERT_FALSE(r.is_error) << r.content;
    EXPECT_EQ(r.content.rfind("PS> Write-Output hi\n[exit 0, ", 0), 0u) << r.content;
    EXPECT_NE(r.content.find(" ms]\nhi\n"), std::string::npos) << r.content;
    ASSERT_EQ(p.calls().size(), 1u);
    EXPECT_EQ(p.calls()[0], json::array({"-NoProfile", "-NonInteractive", "-Command", "Write-Output hi"}));

    ToolResult failed = p.call("PowerShell", {{"command", "Write-Output partial\nWrite-Error broke\nnative-exit 3"}});
    EXPECT_TRUE(failed.is_error);
    EXPECT_NE(failed.content.find("\n[exit 3, "), std::string::npos) << failed.content;
    EXPECT_NE(failed.content.find("partial\n[stderr]\nbroke\n"), std::string::npos) << failed.content;

    // The timeout is in milliseconds. At 1500 it ends the 5 s sleep early.
    ToolResult slow = p.call("PowerShell", {{"command", "Start-Sleep 5"}, {"timeout", 1500}});
    EXPECT_TRUE(slow.is_error);
    EXPECT_NE(slow.content.find("[timed out after 1500 ms, "), std::string::npos) << slow.content;
}

TEST(PowerShellTool, TimeLimitInput) {
    struct Row {
        json timeout;
        std::uint32_t limit;
    };
    // Each row pairs an input with the limit it should give. 9000000 is capped at 600000. Zero, a
    // negative number, a fraction, a string and a missing key all fall back to the default 30000,
    // and an unsigned 7 is kept.
    const Row rows[] = {{1500, 1500},  {9000000, 600000}, {0, 30000},      {-5, 30000},
                        {2.5, 30000},  {"100", 30000},    {json(), 30000}, {std::uint64_t{7}, 7}};
    for (const Row& row : rows) {
        json input = {{"command", "x"}};
        if (!row.timeout.is_null()) input["timeout"] = row.timeout;
        EXPECT_EQ(vesko_agent::powershell_time_limit(input, 30000), row.limit) << row.timeout.dump();
    }
}

TEST(PowerShellTool, TrailerCapturesTheLocationAndKeepsFailures) {
    const std::string trailer = vesko::tool::powershell_capture_trailer("/tmp/it's/cwd.txt");
    // Inside the single-quoted path the apostrophe is doubled. $? and $LASTEXITCODE are saved
    // before the write and restored after it, and a failed last statement still ends with exit 1.
    EXPECT_EQ(trailer,
              "\n\n$__vesko_ok = $?; Set-StrictMode -Off; $__vesko_ec = $LASTEXITCODE; try { "
              "[System.IO.File]::WriteAllText('/tmp/it''s/cwd.txt', (Get-Location).Path) } catch { }; "
              "$global:LASTEXITCODE = $__vesko_ec; if (-not $__vesko_ok) { exit 1 }");

    PsProject p;
    // With tracking on, every script gets the capture trailer.
    p.d.shell_hooks_flag = true;  // track the working directory
    stdfs::create_directories(p.d.root / "src");
    // The capture file lies in a temporary folder whose name holds an apostrophe.
    const stdfs::path odd_tmp = p.bin.path() / "it's tmp";
    stdfs::create_directories(odd_tmp);
    // The tool places its capture file under TMPDIR, so this folder checks quoting in a real path
    // and checks that the file is removed afterwards.
    vesko::testing::ScopedEnv tmp("TMPDIR", odd_tmp.c_str());

    ToolResult moved = p.call("PowerShell", {{"command", "Set-Location src"}});
    ASSERT_FALSE(moved.is_error) << moved.content;
    // The echoed command is the user's own text, without the appended trailer.
    EXPECT_EQ(moved.content.rfind("PS> Set-Location src\n[exit 0, ", 0), 0u) << moved.content;  // never the trailer
    EXPECT_EQ(p.d.shell_cwd, (p.d.root / "src").string());
    // The latest call's script, its fourth argument.
    const std::string script = p.calls().back()[3];
    EXPECT_EQ(script.rfind("Set-Location src\n\n$__vesko_ok = $?;", 0), 0u) << script;
    EXPECT_NE(script.find("it''s tmp"), std::string::npos) << script;
    EXPECT_TRUE(stdfs::is_empty(odd_tmp)) << "the capture file was left behind";

    // The next bash call starts where PowerShell ended.
    ToolResult pwd = p.call("bash", {{"command", "pwd -P"}});
    EXPECT_NE(pwd.content.find((p.d.root / "src").string() + "\n"), std::string::npos) << pwd.content;

    // Outside the root: back to the root.
    p.call("PowerShell", {{"command", "Set-Location /"}});
    // "/" lies outside the root, so the captured location is not taken and shell_cwd resets to the
    // root.
    EXPECT_EQ(p.d.shell_cwd, p.d.root.string());

    // With the trailer a failing last statement ends with exit code 1.
    ToolResult failed = p.call("PowerShell", {{"command", "native-exit 3"}});
    EXPECT_TRUE(failed.is_error);
    EXPECT_NE(failed.content.find("\n[exit 1, "), std::string::npos) << failed.content;
}

// A background start answers with JSON holding a bash_id and a hint naming BashOutput and
// KillShell with that id.
TEST(PowerShellTool, BackgroundScriptPolledWithBashOutput) {
    PsProject p;
    ToolResult started = p.call("PowerShell", {{"command", "Write-Output from the background"}, {"run_in_background", true}});
    ASSERT_FALSE(started.is_error) << started.content;
    const json reply = json::parse(started.content);
    const std::string id = reply["bash_id"];
    EXPECT_EQ(reply["status"], "running");
    EXPECT_EQ(reply["message"], "Background PowerShell started. Poll its output with BashOutput {\"bash_id\":\"" + id +
                                    "\"}; terminate it with KillShell {\"bash_id\":\"" + id + "\"}.");
    std::string out;
    json polled;
    // Each poll's stdout is appended. The loop stops when the status leaves "running" or after 100
    // polls 100 ms apart.
    for (int i = 0; i < 100; ++i) {  // at most 10 s
        polled = json::parse(p.call("BashOutput", {{"bash_id", id}}).content);
        out += polled.value("stdout", "");
        if (polled["status"] != "running") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(polled["status"], "running") << polled.dump();
    EXPECT_EQ(polled["exit_code"], 0);
    EXPECT_EQ(out, "from the background\n");
    EXPECT_EQ(p.calls().back(), json::array({"-NoProfile", "-NonInteractive", "-Command", "Write-Output from the background"}));

    ToolResult slow = p.call("PowerShell", {{"command", "Start-Sleep 30"}, {"run_in_background", true}});
    const std::string slow_id = json::parse(slow.content)["bash_id"];
    // KillShell on the 30 s sleep must report "killed" and not wait for the sleep to end.
    EXPECT_EQ(json::parse(p.call("KillShell", {{"bash_id", slow_id}}).content)["status"], "killed");
}

TEST(PowerShellTool, Refusals) {
    PsProject p;
    // Each refusal is returned as the reply text.
    EXPECT_EQ(p.call("PowerShell", {{"command", 3}}).content, "PowerShell: missing or non-string `command`");
    EXPECT_EQ(p.call("PowerShell", {{"command", " \t\r\n"}}).content, "PowerShell: empty `command`");
    // The allow list is checked against the script's first word, here "Remove-Item".
    p.d.bash_whitelist = {"Get-ChildItem"};
    EXPECT_EQ(p.call("PowerShell", {{"command", "Remove-Item x"}}).content,
              "PowerShell: command \"Remove-Item\" not in allowed list");
    p.d.bash_whitelist.clear();
    p.d.shell_tools_enabled = false;
    EXPECT_EQ(p.call("PowerShell", {{"command", "Write-Output hi"}}).content, "PowerShell: tool disabled by --no-bash");
    p.d.shell_tools_enabled = true;
    // None of the four refused calls may have written a record to the log.
    EXPECT_TRUE(p.calls().empty()) << "a refused script must not reach PowerShell";

    // Without any PowerShell on PATH.
    vesko::testing::ScopedEnv no_pwsh("PATH", "/usr/bin:/bin");
    EXPECT_EQ(p.call("PowerShell", {{"command", "Write-Output hi"}}).content,
              "PowerShell: cannot locate the system powershell.exe");
    // A fresh dispatcher lists PowerShell in its catalog only once powershell_available is set.
    vesko_agent::ToolDispatcher without;
    auto names = [](const std::vector<std::string>& schemas) {
        std::string all;
        // The trailing comma keeps the search from matching a longer name that starts with
        // "PowerShell".
        for (const auto& s : schemas) all += json::parse(s)["name"].get<std::string>() + ",";
        return all;
    };
    EXPECT_EQ(names(without.tool_catalog()).find("PowerShell,"), std::string::npos);
    without.powershell_available = true;
    EXPECT_NE(names(without.tool_catalog()).find("PowerShell,"), std::string::npos);
}

}  // namespace
