/*
 * Checks deploy planning: plan_host_deploy turns a probed HostProfile into a DeployPlan. The plan
 * holds an install directory, a start method, an explanatory note and shell commands for mkdir,
 * post-install, env file and start. A table covers the root, sudo, user and Windows branches. A
 * second test runs one plan's commands under /bin/sh with hostile text in every value and checks
 * that none of it runs.
 */
#include "cluster/strategy.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "run_command.hpp"
#include "temp_dir.hpp"

namespace vesko::cluster::deploy {
namespace {

// Sets only the fields that steer the strategy; everything else keeps its default.
HostProfile host(OsKind os, int uid, bool systemd, bool sudo, bool syswrite, bool admin, std::string home) {
    HostProfile p;
    p.os = os;
    p.uid = uid;
    p.systemd = systemd;
    p.sudo = sudo;
    p.syswrite = syswrite;
    p.admin = admin;
    p.home = std::move(home);
    return p;
}

TEST(DeployPlan, StrategyTable) {
    struct Case {
        const char* what;
        HostProfile profile;
        bool allow_systemd;
        std::string install, method, note;
    };
    // A writable bin directory decides only the install directory, not the method, and a sudo user
    // gets systemd through sudo. With nothing probed, the home stays ~. Refusing systemd gives
    // nohup with an empty note, unlike a host lacking systemd. Windows homes come back with
    // forward slashes, and an empty home falls back to the public directory.
    const Case cases[] = {
        {"root systemd", host(OsKind::linux_os, 0, true, false, true, false, "/root"), true, "/usr/local/bin",
         "systemd (root) durable", ""},
        {"root no systemd", host(OsKind::linux_os, 0, false, false, true, false, "/root"), true, "/usr/local/bin",
         "root nohup (background)", "no systemd on host: nohup fallback"},
        {"root, bin not writable", host(OsKind::linux_os, 0, true, false, false, false, "/root"), true, "/root/.vesko",
         "systemd (root) durable", ""},
        {"user", host(OsKind::linux_os, 1000, true, false, true, false, "/home/a"), true, "/home/a/.vesko",
         "user nohup (background)", "no root: user-local install, nohup (no auto-restart)"},
        {"sudo user", host(OsKind::linux_os, 1000, true, true, false, false, "/home/b"), true, "/home/b/.vesko",
         "systemd (sudo) durable", ""},
        {"nothing probed", HostProfile{}, true, "~/.vesko", "user nohup (background)",
         "no root: user-local install, nohup (no auto-restart)"},
        {"systemd not allowed", host(OsKind::linux_os, 0, true, false, true, false, "/root"), false, "/usr/local/bin",
         "root nohup (background)", ""},
        {"windows admin", host(OsKind::windows, -1, false, false, false, true, "C:\\Users\\Admin"), true,
         "C:/ProgramData/vesko", "admin Start-Process (background)", ""},
        {"windows user", host(OsKind::windows, -1, false, false, false, false, "C:\\Users\\d"), true,
         "C:/Users/d/.vesko", "user Start-Process (background)", "no admin: user-local install, no Windows service"},
        {"windows user, no home", host(OsKind::windows, -1, false, false, false, false, ""), true,
         "C:/Users/Public/vesko", "user Start-Process (background)", "no admin: user-local install, no Windows service"},
    };
    for (const Case& c : cases) {
        // With an empty token no env command is produced, and only the sudo method puts sudo in
        // the start command.
        DeployPlan plan = plan_host_deploy(c.profile, "gpu-1", "", "vesko_agent", 8787, "", c.allow_systemd, "");
        EXPECT_EQ(plan.install_dir, c.install) << c.what;
        EXPECT_EQ(plan.method, c.method) << c.what;
        EXPECT_EQ(plan.note, c.note) << c.what;
        EXPECT_EQ(plan.env_cmd, "") << c.what;
        const bool sudo = plan.method == "systemd (sudo) durable";
        EXPECT_EQ(plan.start_cmd.find("sudo ") != std::string::npos, sudo) << c.what;
    }
    // For the Windows admin case with a token and sandbox value, the program name gets .exe and
    // there is no post command. The port and sandbox value reach Start-Process as quoted
    // arguments.
    DeployPlan win = plan_host_deploy(cases[7].profile, "gpu-1", "", "vesko_agent", 8787, "t0k", true, "build");
    EXPECT_EQ(win.executable_path, "C:/ProgramData/vesko/vesko_agent.exe");
    EXPECT_EQ(win.post_cmd, "");
    EXPECT_NE(win.start_cmd.find("-ArgumentList '--worker-serve','8787','--sandbox','build'\""), std::string::npos);
    // A nonempty third argument overrides the chosen install directory.
    EXPECT_EQ(plan_host_deploy(cases[0].profile, "x", "/opt/w", "vesko_agent", 1, "", true, "").install_dir, "/opt/w");
}

// The commands of a plan run under a real shell with hostile values: the
// token reaches only the env file, the values stay text, and nothing of them
// runs.
TEST(DeployPlan, NohupPlanRunsUnderShellWithHostileValues) {
    testing::TempDir dir;
    const auto marker = dir.path() / "pwned";
    // The text mixes quotes, $( ), backticks and ;, each of which would create the marker if a
    // shell ran it as code.
    const std::string evil = "a'b\"$(touch " + marker.string() + ")`touch " + marker.string() + "`; x";
    // The home path itself holds the hostile text, so every command built on it is exercised too.
    const std::string home = (dir.path() / ("home " + evil)).string();
    std::filesystem::create_directories(home);
    HostProfile profile = host(OsKind::linux_os, 1000, false, false, false, false, home);
    const std::string token = "tok'$(touch " + marker.string() + ")";
    DeployPlan plan = plan_host_deploy(profile, evil, "", "vesko_agent", 8787, token, true, evil);
    // The token may appear in neither command line; it is meant to travel only through the env
    // file text.
    EXPECT_EQ(plan.start_cmd.find(token), std::string::npos);
    EXPECT_EQ(plan.mkdir_cmd.find(token), std::string::npos);

    // The worker program: records its arguments and the token it was given.
    const std::string args_file = (dir.path() / "args").string();
    // Feeds input through printf on standard input and runs the command under /bin/sh, with stderr
    // merged into the captured output.
    auto sh = [&](const std::string& command, const std::string& input = "") {
        return testing::run_command("printf '%s' " + testing::sh_quote(input) + " | /bin/sh -c " +
                                    testing::sh_quote(command) + " 2>&1");
    };
    ASSERT_EQ(sh(plan.mkdir_cmd).status, 0);
    // The fake worker writes one argument per line, then appends the token it finds in its
    // environment.
    testing::write_text(plan.executable_path,
                        "#!/bin/sh\nfor w in \"$@\"; do printf '%s\\n' \"$w\"; done > " + testing::sh_quote(args_file) +
                            "\nprintf '%s\\n' \"$VESKO_WORKER_TOKEN\" >> " + testing::sh_quote(args_file) + "\n");
    ASSERT_EQ(sh(plan.post_cmd).status, 0);
    ASSERT_EQ(sh(plan.env_cmd, env_file_text(token)).status, 0);
    // The env file must be readable and writable by its owner only.
    EXPECT_EQ(std::filesystem::status(home + "/.vesko/worker.env").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_EQ(sh(plan.start_cmd).status, 0);
    // The worker starts in the background, so this polls up to 200 times at 20 ms for the first
    // newline. The extra 100 ms lets the appended token line land.
    for (int i = 0; i < 200 && testing::read_text(args_file).find('\n') == std::string::npos; ++i)
        testing::run_command("sleep 0.02");
    testing::run_command("sleep 0.1");
    // Each hostile value arrives as one intact argument, and the token reached the worker through
    // its environment.
    EXPECT_EQ(testing::read_text(args_file), "--worker-serve\n8787\n--sandbox\n" + evil + "\n" + token + "\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace vesko::cluster::deploy
