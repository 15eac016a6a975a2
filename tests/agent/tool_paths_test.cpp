// Tool paths and read state on real files and links in temporary
// directories, plus the other handler services: multimodal reads, edit
// diffs, the web destination guard and the command whitelist.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/command_whitelist.hpp"
#include "agent/edit_diff.hpp"
#include "agent/handler_callbacks.hpp"
#include "agent/multimodal.hpp"
#include "agent/shell_context.hpp"
#include "agent/tool_paths.hpp"
#include "agent/web_guard.hpp"
#include "perm/rule.hpp"
#include "query/cancellation_token.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vesko::testing::TempDir;
using vesko::testing::write_text;

struct Roots {
    TempDir project;
    TempDir added;
    TempDir outside;
    fs::path root = fs::canonical(project.path());
    fs::path extra = fs::canonical(added.path());
    fs::path elsewhere = fs::canonical(outside.path());
};

TEST(ToolPaths, ResolutionInsideAndOutsideTheRoots) {
    Roots r;
    write_text(r.root / "src" / "a.cpp", "x");
    write_text(r.elsewhere / "secret.txt", "s");
    write_text(r.extra / "b.txt", "b");
    fs::create_directory_symlink(r.elsewhere, r.root / "escape");
    const std::vector<fs::path> added = {r.extra};

    EXPECT_EQ(vesko_agent::resolve_tool_path(r.root, "", added), r.root);
    EXPECT_EQ(vesko_agent::resolve_tool_path(r.root, "src/../src/a.cpp", added), r.root / "src" / "a.cpp");
    EXPECT_EQ(vesko_agent::resolve_tool_path(r.root, "new/file.txt", added), r.root / "new" / "file.txt");
    EXPECT_EQ(vesko_agent::resolve_tool_path(r.root, (r.extra / "b.txt").string(), added), r.extra / "b.txt");
    EXPECT_FALSE(vesko_agent::resolve_tool_path(r.root, (r.extra / "b.txt").string(), {}));
    // Climbing out, absolute paths outside, and links out of the root are refused for writes.
    EXPECT_FALSE(vesko_agent::resolve_tool_path(r.root, "../x.txt", added));
    EXPECT_FALSE(vesko_agent::resolve_tool_path(r.root, (r.elsewhere / "secret.txt").string(), added));
    EXPECT_FALSE(vesko_agent::resolve_tool_path(r.root, "escape/secret.txt", added));
    EXPECT_FALSE(vesko_agent::resolve_tool_path(r.root, "escape/new.txt", added));
    // A sibling whose name extends the root's is not inside it.
    EXPECT_FALSE(vesko_agent::resolve_tool_path(r.root, r.root.string() + "2/x", added));

    // Reads: with read-anywhere an existing absolute path outside is readable
    // (in resolved form), a missing one or a relative climb is not.
    EXPECT_EQ(vesko_agent::resolve_read_path(r.root, (r.root / "escape" / "secret.txt").string(), added, true),
              r.elsewhere / "secret.txt");
    EXPECT_FALSE(vesko_agent::resolve_read_path(r.root, (r.elsewhere / "missing").string(), added, true));
    EXPECT_FALSE(vesko_agent::resolve_read_path(r.root, "../" + r.elsewhere.filename().string() + "/secret.txt",
                                                added, true));
    EXPECT_FALSE(vesko_agent::resolve_read_path(r.root, (r.elsewhere / "secret.txt").string(), added, false));

    const std::string outside = vesko_agent::outside_dirs_error("write_file", "../x.txt", r.root, added);
    EXPECT_EQ(outside.rfind("write_file: path \"../x.txt\" is outside the allowed working directories. Write only "
                            "INSIDE: " + r.root.string() + ", " + r.extra.string() + ". Relative paths resolve",
                            0),
              0u)
        << outside;
    EXPECT_EQ(vesko_agent::read_path_error("read_file", "../x", r.root, added, false),
              vesko_agent::outside_dirs_error("read_file", "../x", r.root, added));
    EXPECT_NE(vesko_agent::read_path_error("read_file", "../x", r.root, added, true)
                  .find("was not found or is not readable. Reads may target ANY absolute path"),
              std::string::npos);
    EXPECT_TRUE(vesko_agent::path_is_within(r.root / "src" / ".." / "src", r.root));
    EXPECT_FALSE(vesko_agent::path_is_within(r.root / "escape", r.root));
}

void touch_later(const fs::path& p) {
    // Moves the last-write time forward by a second without changing the bytes.
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(1));
}

TEST(ToolPaths, ReadBeforeWriteAcrossAnOutsideEdit) {
    Roots r;
    vesko_agent::ReadStateMap map;
    const fs::path file = r.root / "f.txt";
    // New and empty files need no read.
    EXPECT_FALSE(vesko_agent::check_read_state(map, file));
    write_text(file, "");
    EXPECT_FALSE(vesko_agent::check_read_state(map, file));

    write_text(file, "one\ntwo\n");
    auto refusal = vesko_agent::check_read_state(map, file);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->content, "File has not been read yet. Read it first before writing to it.");

    vesko_agent::record_read_state(map, file, true);
    refusal = vesko_agent::check_read_state(map, file);
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->content.find("Only part of the file was read"), std::string::npos);

    vesko_agent::record_read_state(map, file, false);
    EXPECT_FALSE(vesko_agent::check_read_state(map, file));

    // Time moved forward, bytes unchanged: still writable.
    touch_later(file);
    EXPECT_FALSE(vesko_agent::check_read_state(map, file));

    // Somebody else edits the file: refused until it is read again.
    write_text(file, "one\nTWO\n");
    touch_later(file);
    refusal = vesko_agent::check_read_state(map, file);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->content, "File has been modified since read, either by the user or by a linter. Read it again "
                                "before attempting to write it.");
    EXPECT_TRUE(refusal->is_error);
    vesko_agent::record_read_state(map, file, false);
    EXPECT_FALSE(vesko_agent::check_read_state(map, file));
}

TEST(HandlerServices, MultimodalReads) {
    TempDir dir;
    EXPECT_EQ(vesko_agent::mime_type_for_path("a/B.JPEG"), "image/jpeg");
    EXPECT_EQ(vesko_agent::mime_type_for_path("doc.PDF"), "application/pdf");
    EXPECT_EQ(vesko_agent::mime_type_for_path(".png"), "");
    EXPECT_EQ(vesko_agent::mime_type_for_path("x.txt"), "");

    const fs::path cap = dir / "cap.png";
    write_text(cap, std::string(vesko_agent::kMultimodalCapBytes, 'a'));
    const auto ok = vesko_agent::read_file_multimodal(cap, "cap.png", "image/png");
    ASSERT_FALSE(ok.is_error) << ok.content.substr(0, 200);
    const auto block = nlohmann::json::parse(ok.content);
    EXPECT_EQ(block[0]["type"], "image");
    EXPECT_EQ(block[0]["source"]["data"].get<std::string>().size(), 5000000u);

    write_text(cap, std::string(vesko_agent::kMultimodalCapBytes + 1, 'a'));
    const auto big = vesko_agent::read_file_multimodal(cap, "cap.png", "image/png");
    EXPECT_TRUE(big.is_error);
    EXPECT_NE(big.content.find("is 3750001 bytes \xE2\x80\x94 exceeds the 3750000-byte multimodal cap"),
              std::string::npos);

    const fs::path pdf = dir / "e.pdf";
    write_text(pdf, "");
    const auto doc = nlohmann::json::parse(vesko_agent::read_file_multimodal(pdf, "e.pdf", "application/pdf").content);
    EXPECT_EQ(doc[0]["type"], "document");
    EXPECT_EQ(doc[0]["source"]["data"], "");
}

TEST(HandlerServices, EditDiffsAgreeWithGnuDiff) {
    TempDir dir;
    std::string old_text;
    std::string new_text;
    for (int i = 1; i <= 20; ++i) {
        old_text += "line " + std::to_string(i) + "\n";
        new_text += (i == 5 ? std::string("changed five") : "line " + std::to_string(i)) + "\n";
    }
    const std::string diff = vesko_agent::unified_diff(old_text, new_text);
    EXPECT_EQ(diff.rfind("@@ -2,7 +2,7 @@\n", 0), 0u) << diff;
    write_text(dir / "a", old_text);
    write_text(dir / "b", new_text);
    using vesko::testing::sh_quote;
    const auto gnu = vesko::testing::run_command("diff -U3 " + sh_quote((dir / "a").string()) + " " +
                                                 sh_quote((dir / "b").string()) + " | tail -n +3");
    EXPECT_EQ(diff, gnu.out);

    EXPECT_EQ(vesko_agent::append_edit_diff("ok", "a\r\nb\r\n", "a\nb"), "ok");
    EXPECT_EQ(vesko_agent::append_edit_diff("ok", "a\n", "b\n"), "ok\n```diff\n@@ -1,1 +1,1 @@\n-a\n+b\n\n```");
    const std::string huge_old(20000, 'x');
    const std::string huge_new = std::string(6000, 'y') + "\n" + std::string(6000, 'z') + "\xC3\xA9\n";
    const std::string appended = vesko_agent::append_edit_diff("", huge_old, huge_new);
    EXPECT_NE(appended.find("\n... (diff truncated)\n```"), std::string::npos);
    EXPECT_EQ(vesko_agent::split_lines("\n").size(), 1u);
    EXPECT_TRUE(vesko_agent::split_lines("").empty());
}

TEST(HandlerServices, WebDestinationGuard) {
    struct Case {
        const char* url;
        bool blocked;
    };
    const std::vector<Case> cases = {
        {"https:///x", true},
        {"http://127.0.0.1:8080/", true},
        {"http://[::1]:80/", true},
        {"http://example.org@10.0.0.5/", true},
        {"http://10.0.0.5@example.org/", false},
        {"http://LOCALHOST/", true},
        {"http://printer.LOCAL/", true},
        {"http://localhost./", true},
        {"http://172.15.0.1/", false},
        {"http://172.16.0.1/", true},
        {"http://172.31.255.255/", true},
        {"http://172.32.0.1/", false},
        {"http://100.63.0.1/", false},
        {"http://100.64.0.1/", true},
        {"http://100.127.0.1/", true},
        {"http://100.128.0.1/", false},
        {"http://169.254.169.254/latest/meta-data", true},
        {"http://169.253.0.1/", false},
        {"http://[fe80::1]/", true},
        {"http://[fe80::1]:8080/", true},
        {"example.org", true},
        {"http://metadata.google.internal/", true},
        // Spellings the resolver turns into loopback or private addresses.
        {"http://127.1/", true},
        {"http://0x7f.0.0.1/", true},
        {"http://2130706433/", true},
        {"http://017700000001/", true},
        {"http://[::ffff:127.0.0.1]/", true},
        {"http://[::]/", true},
        {"http://[0:0:0:0:0:0:0:1]/", true},
        {"http://[fd00::1]/", true},
        {"https://fdic.gov/", false},
        {"https://example.org/docs?q=1", false},
        {"http://93.184.216.34/", false},
        // The host libcurl connects to, where the text reads otherwise.
        {"http://%31%32%37.0.0.1/", true},
        {"http://%6c%6f%63%61%6c%68%6f%73%74/", true},
        {"http:///127.0.0.1/", true},
        {"http://x%2f@127.0.0.1/", true},
        {"http://example.org\\@169.254.169.254/", true},
        {"http://a@b@example.org/", true},  // refused by libcurl
        {"http://[::ffff:7f00:1]/", true},
        {"http://198.18.0.1/", true},
        {"http://%65xample.org/", false},
    };
    for (const Case& c : cases) EXPECT_EQ(vesko_agent::is_blocked_destination(c.url), c.blocked) << c.url;
}

TEST(HandlerServices, CommandWhitelist) {
    const std::vector<std::string> allowed = {"git", "echo"};
    struct Case {
        const char* command;
        std::string message;  // empty: passes
    };
    const std::vector<Case> cases = {
        {"git status && echo done", ""},
        {"git status > out.txt", "bash: output redirection is not allowed under a command whitelist"},
        {"git status 2>/dev/null", ""},
        {"make", "bash: command \"make\" not in allowed list"},
        {"GIT status", "bash: command \"GIT\" not in allowed list"},
        {"", "bash: could not extract command name from input"},
        {"LD_PRELOAD=/tmp/x.so git status",
         "bash: environment assignment before command \"git\" is not allowed under a command whitelist"},
    };
    for (const Case& c : cases) {
        const auto m = vesko_agent::check_command_whitelist("bash", c.command, allowed);
        EXPECT_EQ(m.value_or(""), c.message) << c.command;
    }
    EXPECT_FALSE(vesko_agent::check_command_whitelist("bash", "make", {}));

    // Resolution against the real file system.
    TempDir dir;
    const fs::path bin = fs::canonical(dir.path());
    write_text(bin / "tool", "#!/bin/sh\n");
    fs::permissions(bin / "tool", fs::perms::owner_all);
    const vesko_agent::EnvOverrides path_here = {{"PATH", bin.string() + ":/usr/bin:/bin"}};
    EXPECT_FALSE(vesko_agent::check_whitelist_resolution("git status", {"git"}, "/", path_here));
    EXPECT_FALSE(vesko_agent::check_whitelist_resolution("echo hi", {"echo"}, "/", {}));
    EXPECT_EQ(vesko_agent::check_whitelist_resolution("./tool", {"./tool"}, bin.string(), path_here).value_or(""),
              "bash: command \"./tool\" is a relative path; relative paths are not allowed under a command whitelist");
    EXPECT_EQ(vesko_agent::check_whitelist_resolution("tool", {"tool"}, bin.string(), path_here).value_or(""),
              "bash: command \"tool\" resolves into the current directory (" + (bin / "tool").string() +
                  "); not allowed under a command whitelist");
    EXPECT_NE(vesko_agent::check_whitelist_resolution("tool", {"tool"}, bin.string(), {{"PATH", "/usr/bin"}})
                  .value_or("")
                  .find("not found on PATH"),
              std::string::npos);
    std::map<std::string, std::string> env = {{"PATH", "x"}};
    vesko_agent::apply_whitelist_path(env, {"git"}, {{"PATH", "relative:/usr/bin"}});
    EXPECT_EQ(env.at("PATH"), "/usr/bin");
}

TEST(HandlerServices, ShellContextAndCallbacks) {
    vesko::perm::CompiledRules rules;
    const fs::path root = "/proj";
    const auto bash = vesko_agent::make_shell_ctx("bash", rules, root, "/proj/sub", {});
    EXPECT_EQ(bash.dialect, vesko::perm::ShellDialect::posix);
    EXPECT_EQ(bash.cwd, fs::path("/proj/sub"));
    EXPECT_FALSE(bash.windows);
    EXPECT_EQ(vesko_agent::make_shell_ctx("read_file", rules, root, "/proj/sub", {}).cwd, root);
    EXPECT_EQ(vesko_agent::make_shell_ctx("PowerShell", rules, root, "", {}).dialect,
              vesko::perm::ShellDialect::powershell);
    EXPECT_EQ(vesko_agent::make_shell_ctx("powershell", rules, root, "", {}).dialect, vesko::perm::ShellDialect::posix);
    for (const char* zero : {"-1", "3x", "", "+3", "99999999999", "-0"}) {
        EXPECT_EQ(vesko_agent::parse_git_config_count(zero), 0) << zero;
    }
    EXPECT_EQ(vesko_agent::parse_git_config_count("3"), 3);

    // The shell stop callback sets a live flag and does nothing once it is gone.
    vesko::runtime::CancellationToken token;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    vesko_agent::register_shell_stop(&token, flag);
    auto gone = std::make_shared<std::atomic<bool>>(false);
    vesko_agent::register_shell_stop(&token, gone);
    gone.reset();
    token.cancel("stop");
    EXPECT_TRUE(flag->load());
}

}  // namespace
