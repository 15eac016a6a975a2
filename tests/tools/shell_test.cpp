// The bash tool's runner and the background shells against the real shell:
// exit codes, standard error, the time-out that ends the whole tree,
// cancellation, the working directory carried across calls inside the root,
// and background output that is never lost at exit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "os/process.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"
#include "test_util.hpp"
#include "query/cancellation_token.hpp"
#include "tools/background_shell.hpp"
#include "tools/shell_run.hpp"

namespace vesko::tool {
namespace {

namespace fsys = std::filesystem;
using vesko::testing::TempDir;

// Each run builds a ForegroundShell on the fixture's root, its shared working directory and its
// cancel token, and records every working-directory change as a (from, to) pair.
class ShellRun : public ::testing::Test {
protected:
    query::ToolResult run(const std::string& command, bool track = false, std::uint32_t timeout_ms = 10000) {
        ForegroundShell call;
        call.command = command;
        call.root = root_;
        // A pointer, so that a tracked cd made by one call is still in force for the next.
        call.shell_cwd = &shell_cwd_;
        call.track_shell_cwd = track;
        call.timeout_ms = timeout_ms;
        // The token is shared with the test, which lets a second thread cancel a running command.
        call.cancel_token = token_;
        call.on_shell_cwd_change = [this](std::string_view from, std::string_view to) {
            changes_.emplace_back(std::string(from), std::string(to));
        };
        return run_foreground_shell(call);
    }
    // The reply without its elapsed time: "$ cmd\n[exit 0]\nbody".
    static std::string stable(const std::string& text) {
        // Removes ", <n> ms" from the status line: "[exit 0, 12 ms]" becomes "[exit 0]". When
        // either piece is missing, the text is returned unchanged.
        auto comma = text.find(", ", text.find("\n["));
        auto close = text.find(" ms", comma);
        if (comma == std::string::npos || close == std::string::npos) return text;
        return text.substr(0, comma) + text.substr(close + 3);
    }

    TempDir dir_;
    // Canonical, so that it matches the folders the shell prints with pwd.
    std::string root_ = fsys::canonical(dir_.path()).string();
    std::string shell_cwd_;
    std::shared_ptr<runtime::CancellationToken> token_ = std::make_shared<runtime::CancellationToken>();
    std::vector<std::pair<std::string, std::string>> changes_;
};

TEST_F(ShellRun, ReplyLayoutExitCodesAndStandardError) {
    struct Row {
        const char* command;
        const char* reply;
        bool error;
    };
    // Standard error follows standard output under "[stderr]", with a line feed added when
    // standard output lacked one. A nonzero exit is an error. The BASH_ENV row prints "/", so
    // BASH_ENV and ENV are both empty inside the command.
    const Row rows[] = {
        {"echo hi", "$ echo hi\n[exit 0]\nhi\n", false},
        {"echo err >&2", "$ echo err >&2\n[exit 0]\n[stderr]\nerr\n", false},
        {"printf out; printf err >&2", "$ printf out; printf err >&2\n[exit 0]\nout\n[stderr]\nerr", false},
        {"exit 2", "$ exit 2\n[exit 2]\n", true},
        {"echo $BASH_ENV/$ENV", "$ echo $BASH_ENV/$ENV\n[exit 0]\n/\n", false},
    };
    // BASH_ENV points at a file that does not exist; the last row shows the command does not see
    // this value.
    testing::ScopedEnv bash_env("BASH_ENV", "/nonexistent/startup");
    for (const Row& row : rows) {
        auto result = run(row.command);
        EXPECT_EQ(stable(result.content), row.reply) << row.command;
        EXPECT_EQ(result.is_error, row.error) << row.command;
    }
    // 8,400,000 bytes of output exceed the reply limit, and the status line notes the truncation.
    auto big = run("head -c 8400000 /dev/zero | tr '\\0' a");
    EXPECT_NE(big.content.find(", output truncated]"), std::string::npos);
}

TEST_F(ShellRun, TimeOutEndsTheWholeTree) {
    // The command sees pids of its own PID namespace: the grandchild is found
    // here by its argument, not by the pid the shell saw.
    const std::string tag = "30.0" + std::to_string(std::random_device{}() % 100000);
    const auto start = std::chrono::steady_clock::now();
    // The first sleep is put in the background, which makes it a grandchild; child.txt proves the
    // shell got past starting it before the 500 ms time-out.
    auto result = run("sleep " + tag + " & echo started > child.txt; sleep " + tag, false, 500);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(result.is_error);
    EXPECT_NE(result.content.find("[timed out after 500 ms, "), std::string::npos) << result.content;
    // Both sleeps would last 30 seconds, so finishing within 10 shows the time-out did not wait
    // for them.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 10);
    ASSERT_EQ(vesko::testing::read_text(dir_ / "child.txt"), "started\n");
    // Gone (a zombie waiting for a reaper that is not this test counts as gone).
    EXPECT_TRUE(vesko::testing::eventually([&] { return vesko::os::processes_with_argument(tag).empty(); },
                                           std::chrono::seconds(3)))
        << "grandchild survived";
}

// A second thread cancels after 300 ms; the command is expected to end early with exit -1 and no
// output.
TEST_F(ShellRun, CancellationStopsTheCommand) {
    std::thread canceller([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        token_->cancel("user");
    });
    const auto start = std::chrono::steady_clock::now();
    auto result = run("sleep 30");
    canceller.join();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count(), 10);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(stable(result.content), "$ sleep 30\n[exit -1]\n");
}

TEST_F(ShellRun, WorkingDirectoryTrackedInsideTheRoot) {
    // The capture files go to a temporary folder of this test's own, so the
    // leftover count below is not disturbed by tests running beside it.
    TempDir tmp;
    vesko::testing::ScopedEnv own_tmp("TMPDIR", tmp.path().string().c_str());
    fsys::create_directories(dir_ / "src" / "deep");
    // With tracking on, the cd is kept even though the command as a whole fails, and the reply
    // still shows exit 1.
    auto first = run("cd src && false", true);
    EXPECT_EQ(stable(first.content), "$ cd src && false\n[exit 1]\n") << "the capture keeps the exit status";
    EXPECT_EQ(shell_cwd_, root_ + "/src");
    EXPECT_EQ(stable(run("pwd", true).content), "$ pwd\n[exit 0]\n" + root_ + "/src\n");
    // A trailing shell comment does not stop the new folder from being captured.
    run("cd deep # a trailing comment", true);
    EXPECT_EQ(shell_cwd_, root_ + "/src/deep");
    // A cd outside the root brings the working directory back to the root.
    run("cd /", true);
    EXPECT_EQ(shell_cwd_, root_);
    // The three cd commands each record a change; running pwd records none.
    ASSERT_EQ(changes_.size(), 3u);
    EXPECT_EQ(changes_[2], std::make_pair(root_ + "/src/deep", root_));

    // Without tracking, the cd happens only inside that one command.
    run("cd src", false);
    EXPECT_EQ(shell_cwd_, root_) << "without tracking a cd has no lasting effect";
    // The capture files, named vesko_cwd_*.txt in TMPDIR, must all have been removed.
    auto leftovers = vesko::testing::run_command("ls " + tmp.path().string() + " | grep -c '^vesko_cwd_.*\\.txt$'");
    EXPECT_EQ(leftovers.out, "0\n");
}

TEST_F(ShellRun, RemovedWorkingDirectoryGoesBackToTheRoot) {
    TempDir tmp;
    vesko::testing::ScopedEnv own_tmp("TMPDIR", tmp.path().string().c_str());
    fsys::create_directories(dir_ / "build");
    run("cd build", true);
    ASSERT_EQ(shell_cwd_, root_ + "/build");
    // The command removes the folder it runs in: the shell cannot name it
    // any more and the next start there would fail.
    run("rm -rf ../build", true);
    // The next tracked call does not run, resets the working directory to the root and records
    // that change.
    auto refused = run("touch made.txt", true);
    EXPECT_TRUE(refused.is_error);
    EXPECT_NE(refused.content.find("bash: the working directory " + root_ + "/build no longer exists; the "
                                   "command did not run"),
              std::string::npos)
        << refused.content;
    EXPECT_FALSE(fsys::exists(dir_ / "made.txt"));
    EXPECT_EQ(shell_cwd_, root_);
    ASSERT_FALSE(changes_.empty());
    EXPECT_EQ(changes_.back(), std::make_pair(root_ + "/build", root_));
    EXPECT_EQ(stable(run("pwd", true).content), "$ pwd\n[exit 0]\n" + root_ + "\n");

    // Names with blanks and line feeds are directories of their own.
    const std::pair<std::string, std::string> names[] = {{"'two words '", "two words "}, {"\"$(printf 'a\\nb')\"", "a\nb"}};
    for (const auto& [quoted, name] : names) {
        // "a" exists so that a name cut at its line feed would still resolve to a real folder, and
        // the comparison below would catch the cut.
        fsys::create_directories(dir_ / "a");
        fsys::create_directories(dir_ / name);
        auto moved = run("cd " + quoted, true);
        EXPECT_FALSE(moved.is_error) << moved.content;
        EXPECT_EQ(shell_cwd_, root_ + "/" + name);
        EXPECT_EQ(stable(run("pwd", true).content), "$ pwd\n[exit 0]\n" + root_ + "/" + name + "\n");
        // An absolute path inside the root is allowed, which resets the working directory before
        // the next name.
        run("cd " + root_, true);
    }
}

// The fixture gives each test its own background-shell registry and a working folder; poll and
// start fail the test on an error reply.
class BackgroundShells : public ::testing::Test {
protected:
    static bool saw_note_now(const nlohmann::json& reply) {
        return reply["stdout"].get<std::string>().find("[output truncated at 64 KiB") != std::string::npos;
    }
    nlohmann::json poll(const std::string& id) {
        auto r = background_shell_output(registry_, nlohmann::json{{"bash_id", id}});
        EXPECT_FALSE(r.is_error) << r.content;
        return nlohmann::json::parse(r.content);
    }
    std::string start(const std::string& command) {
        auto r = start_background_shell(*registry_, command, dir_.str(), {});
        EXPECT_FALSE(r.is_error) << r.content;
        return nlohmann::json::parse(r.content).at("bash_id").get<std::string>();
    }
    // Polls until the shell is no longer running (bounded).
    nlohmann::json poll_until_done(const std::string& id, std::string& out) {
        for (int i = 0; i < 200; ++i) {
            auto reply = poll(id);
            out += reply["stdout"].get<std::string>();
            if (reply["status"] != "running") return reply;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "shell did not finish";
        return {};
    }
    TempDir dir_;
    std::shared_ptr<bgshell::Registry> registry_ = std::make_shared<bgshell::Registry>();
};

TEST_F(BackgroundShells, StartReplyAndErrorsBeforeAnyStart) {
    // With a null registry, both tools reply that no background shells have been started.
    std::shared_ptr<bgshell::Registry> none;
    EXPECT_EQ(background_shell_output(none, nlohmann::json::object()).content,
              "BashOutput: no background shells have been started");
    EXPECT_EQ(kill_background_shell(none, nlohmann::json::object()).content,
              "KillShell: no background shells have been started");
    auto reply = start_background_shell(*registry_, "sleep 5", dir_.str(), {});
    // Ids are numbered from bash_1, and the start reply spells out the BashOutput and KillShell
    // calls to use.
    EXPECT_EQ(reply.content,
              "{\"bash_id\":\"bash_1\",\"message\":\"Background shell started. Poll its output with BashOutput "
              "{\\\"bash_id\\\":\\\"bash_1\\\"}; terminate it with KillShell {\\\"bash_id\\\":\\\"bash_1\\\"}.\","
              "\"status\":\"running\"}");
    // A non-string id gets its own reply, separate from the one for an unknown id.
    EXPECT_EQ(background_shell_output(registry_, nlohmann::json{{"bash_id", 7}}).content,
              "BashOutput: missing or non-string `bash_id`");
    EXPECT_EQ(background_shell_output(registry_, nlohmann::json{{"bash_id", "bash_9"}}).content,
              "BashOutput: unknown bash_id 'bash_9'");
    // After a kill, a poll reports "killed" and includes an exit_code.
    EXPECT_EQ(kill_background_shell(registry_, nlohmann::json{{"bash_id", "bash_1"}}).content,
              "{\"bash_id\":\"bash_1\",\"status\":\"killed\"}");
    auto later = poll("bash_1");
    EXPECT_EQ(later["status"], "killed");
    EXPECT_TRUE(later.contains("exit_code"));
}

// Five rounds are run to catch lost output: the 2000 lines written just before exit 2 must all
// arrive across the polls, with status "failed" and stderr intact.
TEST_F(BackgroundShells, OutputJustBeforeExitIsNeverLost) {
    for (int round = 0; round < 5; ++round) {
        std::string id = start("for i in $(seq 1 2000); do echo line$i; done; echo err >&2; exit 2");
        std::string out;
        auto last = poll_until_done(id, out);
        EXPECT_EQ(last["status"], "failed");
        EXPECT_EQ(last["exit_code"], 2);
        EXPECT_EQ(last["stderr"], "err\n");
        std::string expected;
        for (int i = 1; i <= 2000; ++i) expected += "line" + std::to_string(i) + "\n";
        EXPECT_EQ(out, expected) << "round " << round;
    }
}

TEST_F(BackgroundShells, PollsAreDisjointAndLargeOutputIsCut) {
    // The command writes 200,000 'x' bytes folded into 1000-byte lines, then "end". That is far
    // above one poll's 64 KiB limit, so the output arrives over several polls.
    std::string id = start("head -c 200000 /dev/zero | tr '\\0' x | fold -w 1000; echo end");
    std::string out;
    bool saw_note = false;
    for (int i = 0; i < 200; ++i) {
        auto reply = poll(id);
        std::string chunk = reply["stdout"].get<std::string>();
        if (chunk.find("[output truncated at 64 KiB") != std::string::npos) {
            saw_note = true;
            // A cut chunk is larger than 65536 bytes because the truncation note is appended after
            // the 64 KiB of data.
            EXPECT_GT(chunk.size(), 65536u);
            chunk = chunk.substr(0, chunk.find("\n[output truncated"));
        }
        out += chunk;
        // The loop stops only when the shell is done and the last reply was not cut, so output
        // still held back is drained first.
        if (reply["status"] != "running" && !saw_note_now(reply)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(saw_note);
    // 200 lines of 1000 bytes; the last has no line feed of its own, so "end"
    // continues it.
    EXPECT_EQ(out.size(), 200 * 1001u - 1u + 4u);
    EXPECT_EQ(out.substr(out.size() - 4), "end\n");
}

}  // namespace
}  // namespace vesko::tool
