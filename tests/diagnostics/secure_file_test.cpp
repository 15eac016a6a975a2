#include "diagnostics/secure_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <process.h>  // getpid
#else
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "child_run.hpp"
#include "kill_writer.hpp"
#if !defined(_WIN32)
#include "as_nobody.hpp"
#endif
#include "os/process.hpp"
#include "os/security.hpp"
#include "os/shell.hpp"
#include "temp_dir.hpp"
#include "windows_host.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace secure_file = vesko::secure_file;
using vesko::testing::TempDir;
using vesko::testing::read_text;
using vesko::testing::write_text;

#if defined(_WIN32)
// Who may open a file is told by its access list here. Wine reads an access
// list back from the Unix mode, not from what was written, so under Wine
// these checks are evidence of nothing: the cases that are only about them
// skip there, and the others leave them out.
bool access_lists_readable() { return !vesko::testing::running_under_wine(); }
constexpr const char* kWineAccessLists = "Wine reads an access list back from the Unix mode, not from what was written";

// The owner-only verdict of the platform layer, where it can be trusted.
void expect_private(const stdfs::path& p) {
    if (!access_lists_readable()) return;
    const vesko::os::OwnerOnlyCheck check = vesko::os::check_owner_only(vesko::testing::utf8_text(p));
    EXPECT_EQ(check.error, 0) << p;
    EXPECT_EQ(check.verdict, vesko::os::OwnerOnlyVerdict::owner_only) << p;
}

// The errno-space codes of this layer carry the generic category here.
const std::error_category& errno_category() { return std::generic_category(); }

#else
unsigned mode_of(const stdfs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 07777 + 1;
    return st.st_mode & 07777;
}
#endif

std::vector<std::string> temp_leftovers(const stdfs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name.find(".tmp.") != std::string::npos) names.push_back(name);
    }
    return names;
}

#if !defined(_WIN32)
using vesko::testing::as_nobody;
#endif

TEST(SecureFileWrite, ArgumentErrorsUseGenericCodesAndCreateNothing) {
    TempDir dir;
    write_text(dir / "plain", "x");
    std::error_code ec;
    EXPECT_FALSE(secure_file::write_owner_only("", "x", ec));
    EXPECT_EQ(ec, std::error_code(22, std::generic_category()));

    EXPECT_FALSE(secure_file::write_owner_only(dir / "nodir" / "f", "x", ec));
    EXPECT_EQ(ec, std::error_code(2, std::generic_category()));
    EXPECT_FALSE(stdfs::exists(dir / "nodir"));

    EXPECT_FALSE(secure_file::write_owner_only(dir / "plain" / "f", "x", ec));
    EXPECT_EQ(ec, std::error_code(2, std::generic_category()));
}

// Temporary names carry the pid and fresh random digits: a name cannot be
// guessed ahead, and two names are never the same.
TEST(SecureFileWrite, TempNamesAreFreshAndCarryThePid) {
    const std::string pid = std::to_string(::getpid());
    std::string first = secure_file::temp_path_for("/some/dir/token.json").string();
    std::string second = secure_file::temp_path_for("/some/dir/token.json").string();
    const std::string prefix = "/some/dir/token.json.tmp." + pid + ".";
    ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
    ASSERT_EQ(second.rfind(prefix, 0), 0u) << second;
    EXPECT_NE(first, second);
    EXPECT_EQ(first.size(), prefix.size() + 16);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos) << first;
    EXPECT_EQ(secure_file::temp_path_for("bare").string().rfind("bare.tmp." + pid + ".", 0), 0u);
}

// A killed writer leaves "<file>.tmp.<pid>.<n>" behind; a later process with
// the same pid (PID 1 in a container restarts every time) must still be able
// to write the file. Here this process plays the later one: the names its
// pid and any counter would give are taken already.
TEST(SecureFileWrite, TempNamesLeftByAnEarlierProcessOfTheSamePidDoNotBlockTheWrite) {
#if defined(_WIN32)
    TempDir dir;
    const stdfs::path target = dir / "vault.json";
    const std::string pid = std::to_string(::getpid());
    for (int n = 0; n < 2000; ++n) write_text(dir / ("vault.json.tmp." + pid + "." + std::to_string(n)), "stale");
    std::error_code ec;
    ASSERT_TRUE(secure_file::write_owner_only(target, "fresh", ec)) << ec.message();
    EXPECT_EQ(read_text(target), "fresh");
    expect_private(target);
#else
    TempDir dir;
    const stdfs::path target = dir / "vault.json";
    const std::string pid = std::to_string(::getpid());
    for (int n = 0; n < 2000; ++n) write_text(dir / ("vault.json.tmp." + pid + "." + std::to_string(n)), "stale");
    std::error_code ec;
    ASSERT_TRUE(secure_file::write_owner_only(target, "fresh", ec)) << ec.message();
    EXPECT_EQ(read_text(target), "fresh");
    EXPECT_EQ(mode_of(target), 0600u);
#endif
}

// After a successful write the target's temporaries whose writer is gone
// are removed: those of this pid that no writer here holds, and those of a
// pid with no live process. A live process's temporary, another target's,
// and names of other forms stay.
TEST(SecureFileWrite, SuccessfulWriteRemovesStaleTempsOfGoneWriters) {
#if defined(_WIN32)
    TempDir dir;
    const stdfs::path target = dir / "creds.json";
    const std::uint64_t dead = vesko::testing::pid_of_an_ended_process();
    ASSERT_GT(dead, 0u);
    vesko::testing::WaitingProcess waiting;  // a live process
    ASSERT_TRUE(waiting.running());
    const std::string self = std::to_string(::getpid());
    const std::string live = std::to_string(waiting.pid());
    const std::vector<std::string> stale = {
        "creds.json.tmp." + self + ".7",                         // an earlier process with this pid
        "creds.json.tmp." + std::to_string(dead) + ".00ab12cd",  // a writer that died
    };
    const std::vector<std::string> kept = {
        "creds.json.tmp." + live + ".00ab12cd",  // a live process may still be writing
        "other.json.tmp." + self + ".3",          // another target
        "creds.json.tmp.notes",                   // not a temporary's name
        "creds.json.tmp." + self + ".xyz",
    };
    for (const auto& name : stale) write_text(dir / name, "half");
    for (const auto& name : kept) write_text(dir / name, "keep");
    std::error_code ec;
    ASSERT_TRUE(secure_file::write_owner_only(target, "data", ec)) << ec.message();
    for (const auto& name : stale) EXPECT_FALSE(stdfs::exists(dir / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(stdfs::exists(dir / name)) << name;
#else
    TempDir dir;
    const stdfs::path target = dir / "creds.json";
    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    const std::string self = std::to_string(::getpid());
    const std::string live = std::to_string(::getppid());
    const std::vector<std::string> stale = {
        "creds.json.tmp." + self + ".7",                         // an earlier process with this pid
        "creds.json.tmp." + std::to_string(dead) + ".00ab12cd",  // a writer that died
    };
    const std::vector<std::string> kept = {
        "creds.json.tmp." + live + ".00ab12cd",  // a live process may still be writing
        "other.json.tmp." + self + ".3",          // another target
        "creds.json.tmp.notes",                   // not a temporary's name
        "creds.json.tmp." + self + ".xyz",
    };
    for (const auto& name : stale) write_text(dir / name, "half");
    for (const auto& name : kept) write_text(dir / name, "keep");
    std::error_code ec;
    ASSERT_TRUE(secure_file::write_owner_only(target, "data", ec)) << ec.message();
    for (const auto& name : stale) EXPECT_FALSE(stdfs::exists(dir / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(stdfs::exists(dir / name)) << name;
#endif
}

TEST(SecureFileWrite, WritesReplacesAndIsOwnerOnly) {
#if defined(_WIN32)
    TempDir dir;
    const stdfs::path target = dir / "trust.json";
    write_text(target, "old");

    std::error_code ec;
    ASSERT_TRUE(secure_file::write_owner_only(target, "first", ec)) << ec.message();
    EXPECT_FALSE(ec);
    ASSERT_TRUE(secure_file::write_owner_only(target, std::string("sec\0nd", 6), ec)) << ec.message();
    EXPECT_FALSE(ec);
    EXPECT_EQ(read_text(target), std::string("sec\0nd", 6));
    expect_private(target);
    if (access_lists_readable()) {
        EXPECT_TRUE(secure_file::is_owner_only(target, ec));
        EXPECT_FALSE(ec);
    }
    EXPECT_TRUE(temp_leftovers(dir.path()).empty());

    ASSERT_TRUE(secure_file::write_owner_only(dir / "empty", "", ec));
    EXPECT_EQ(read_text(dir / "empty"), "");
    expect_private(dir / "empty");

    // A relative target is written in the current directory.
    auto cwd = stdfs::current_path();
    stdfs::current_path(dir.path());
    bool relative_ok = secure_file::write_owner_only("here.txt", "h", ec);
    stdfs::current_path(cwd);
    EXPECT_TRUE(relative_ok) << ec.message();
    EXPECT_EQ(read_text(dir / "here.txt"), "h");

    // A name beyond the ANSI code page is the name written.
    const stdfs::path wide = dir.path() / stdfs::path(u8"\u00e9t\u00e9-\u20ac.json");
    ASSERT_TRUE(secure_file::write_owner_only(wide, "w", ec)) << ec.message();
    EXPECT_EQ(read_text(wide), "w");
#else
    TempDir dir;
    const stdfs::path target = dir / "trust.json";
    write_text(target, "old");
    ::chmod(target.c_str(), 0644);

    std::error_code ec;
    ASSERT_TRUE(secure_file::write_owner_only(target, "first", ec)) << ec.message();
    EXPECT_FALSE(ec);
    ASSERT_TRUE(secure_file::write_owner_only(target, std::string("sec\0nd", 6), ec)) << ec.message();
    EXPECT_FALSE(ec);
    EXPECT_EQ(read_text(target), std::string("sec\0nd", 6));
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_TRUE(secure_file::is_owner_only(target, ec));
    EXPECT_FALSE(ec);
    EXPECT_TRUE(temp_leftovers(dir.path()).empty());

    ASSERT_TRUE(secure_file::write_owner_only(dir / "empty", "", ec));
    EXPECT_EQ(read_text(dir / "empty"), "");
    EXPECT_EQ(mode_of(dir / "empty"), 0600u);

    // A relative target is written in the current directory.
    auto cwd = stdfs::current_path();
    stdfs::current_path(dir.path());
    bool relative_ok = secure_file::write_owner_only("here.txt", "h", ec);
    stdfs::current_path(cwd);
    EXPECT_TRUE(relative_ok) << ec.message();
    EXPECT_EQ(read_text(dir / "here.txt"), "h");
#endif
}

TEST(SecureFileWrite, FailedMoveKeepsTargetAndRemovesTemp) {
#if defined(_WIN32)
    TempDir dir;
    write_text(dir / "target" / "inside", "keep");
    std::error_code ec;
    EXPECT_FALSE(secure_file::write_owner_only(dir / "target", "data", ec));
    EXPECT_EQ(ec.category(), errno_category()) << ec.message();
    EXPECT_EQ(ec, std::errc::is_a_directory) << ec.message();
    EXPECT_EQ(read_text(dir / "target" / "inside"), "keep");
    EXPECT_TRUE(temp_leftovers(dir.path()).empty());
#else
    TempDir dir;
    write_text(dir / "target" / "inside", "keep");
    std::error_code ec;
    EXPECT_FALSE(secure_file::write_owner_only(dir / "target", "data", ec));
    EXPECT_EQ(ec.category(), std::system_category());
    EXPECT_EQ(ec, std::errc::is_a_directory) << ec.message();
    EXPECT_EQ(read_text(dir / "target" / "inside"), "keep");
    EXPECT_TRUE(temp_leftovers(dir.path()).empty());
#endif
}

// With umask 0, a watcher lists the directory while a writer writes again and
// again: no file there, temporary or final, is ever wider than 0600.
TEST(SecureFileWrite, NeverWiderThanOwnerEvenWithUmaskZero) {
#if defined(_WIN32)
    if (!access_lists_readable()) GTEST_SKIP() << kWineAccessLists;
    TempDir dir;
    const stdfs::path target = dir / "secret.json";
    const std::string content(1 << 20, 's');

    std::atomic<bool> done{false};
    int wider = 0;
    int temps_seen = 0;
    long looks = 0;
    std::thread watcher([&] {
        while (!done.load()) {
            std::error_code ec;
            for (stdfs::directory_iterator it(dir.path(), ec), end; !ec && it != end; it.increment(ec)) {
                const vesko::os::OwnerOnlyCheck check =
                    vesko::os::check_owner_only(vesko::testing::utf8_text(it->path()));
                if (check.error != 0) continue;  // gone meanwhile
                if (check.verdict != vesko::os::OwnerOnlyVerdict::owner_only) ++wider;
                if (it->path().filename().string().find(".tmp.") != std::string::npos) ++temps_seen;
            }
            ++looks;
        }
    });
    bool all_ok = true;
    std::error_code ec;
    for (int i = 0; i < 60 && all_ok; ++i) all_ok = secure_file::write_owner_only(target, content, ec);
    done = true;
    watcher.join();

    ASSERT_TRUE(all_ok) << ec.message();
    EXPECT_EQ(wider, 0) << "a file was visible with an access list wider than its owner's";
    EXPECT_GT(temps_seen, 0) << "the watcher never saw a temporary file in " << looks << " looks";
    expect_private(target);
#else
    TempDir dir;
    const stdfs::path target = dir / "secret.json";
    const std::string content(1 << 20, 's');
    mode_t old_mask = ::umask(0);

    std::atomic<bool> done{false};
    unsigned widest = 0;
    int temps_seen = 0;
    long looks = 0;
    std::thread watcher([&] {
        while (!done.load()) {
            DIR* d = ::opendir(dir.path().c_str());
            if (d == nullptr) continue;
            while (struct dirent* ent = ::readdir(d)) {
                std::string name = ent->d_name;
                if (name == "." || name == "..") continue;
                struct stat st {};
                if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                widest |= st.st_mode & 077;
                if (name.find(".tmp.") != std::string::npos) ++temps_seen;
            }
            ::closedir(d);
            ++looks;
        }
    });
    bool all_ok = true;
    std::error_code ec;
    for (int i = 0; i < 60 && all_ok; ++i) all_ok = secure_file::write_owner_only(target, content, ec);
    done = true;
    watcher.join();
    ::umask(old_mask);

    ASSERT_TRUE(all_ok) << ec.message();
    EXPECT_EQ(widest, 0u) << "a file was visible with group/other bits " << std::oct << widest;
    EXPECT_GT(temps_seen, 0) << "the watcher never saw a temporary file in " << looks << " looks";
    EXPECT_EQ(mode_of(target), 0600u);
#endif
}

TEST(SecureFileCheck, RefusesEverythingButAnOwnedPrivateRegularFile) {
#if defined(_WIN32)
    if (!access_lists_readable()) GTEST_SKIP() << kWineAccessLists;
    TempDir dir;
    write_text(dir / "own", "x");
    std::error_code ec;
    ASSERT_TRUE(secure_file::restrict_to_owner(dir / "own", ec)) << ec.message();
    write_text(dir / "inherited", "x");  // the folder's access list: not owner-only
    stdfs::create_directory(dir / "a_dir");
    const struct {
        const char* name;
        bool owner_only;
    } rows[] = {{"own", true}, {"inherited", false}, {"a_dir", false}};
    for (const auto& row : rows) {
        std::error_code row_ec = std::make_error_code(std::errc::io_error);
        EXPECT_EQ(secure_file::is_owner_only(dir / row.name, row_ec), row.owner_only) << row.name;
        EXPECT_FALSE(row_ec) << row.name << ": " << row_ec.message();
    }
    EXPECT_FALSE(secure_file::is_owner_only(dir / "missing", ec));
    EXPECT_EQ(ec, std::error_code(ENOENT, errno_category()));
#else
    TempDir dir;
    auto make = [&](const char* name, unsigned mode) {
        write_text(dir / name, "x");
        ::chmod((dir / name).c_str(), mode);
        return dir / name;
    };
    stdfs::path own = make("own", 0600);
    make("read_only", 0400);
    make("group_read", 0640);
    make("other_read", 0604);
    make("group_exec", 0610);
    stdfs::path foreign = make("foreign", 0600);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    stdfs::create_symlink(own, dir / "link_to_own");
    stdfs::create_directory(dir / "a_dir");
    ::chmod((dir / "a_dir").c_str(), 0700);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    const struct {
        const char* name;
        bool owner_only;
    } rows[] = {
        {"own", true},          {"read_only", true},     {"group_read", false},
        {"other_read", false},  {"group_exec", false},   {"foreign", false},
        {"link_to_own", false}, {"a_dir", false},        {"fifo", false},
    };
    for (const auto& row : rows) {
        std::error_code ec = std::make_error_code(std::errc::io_error);
        EXPECT_EQ(secure_file::is_owner_only(dir / row.name, ec), row.owner_only) << row.name;
        EXPECT_FALSE(ec) << row.name << ": " << ec.message();
    }

    std::error_code ec;
    EXPECT_FALSE(secure_file::is_owner_only(dir / "missing", ec));
    EXPECT_EQ(ec, std::error_code(ENOENT, std::system_category()));
#endif
}

#if !defined(_WIN32)
TEST(SecureFileCheck, AnotherUserTrustsOwnAndRootFilesOnly) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    write_text(dir / "root_owned", "x");
    ::chmod((dir / "root_owned").c_str(), 0600);
    write_text(dir / "nobody_owned", "x");
    ::chmod((dir / "nobody_owned").c_str(), 0600);
    ASSERT_EQ(::chown((dir / "nobody_owned").c_str(), 65534, 65534), 0);
    write_text(dir / "other_owned", "x");
    ::chmod((dir / "other_owned").c_str(), 0600);
    ASSERT_EQ(::chown((dir / "other_owned").c_str(), 12345, 12345), 0);
    stdfs::create_directory(dir / "nobody_dir");
    ASSERT_EQ(::chown((dir / "nobody_dir").c_str(), 65534, 65534), 0);

    std::string report = as_nobody([&]() -> std::string {
        std::error_code ec;
        if (secure_file::current_user_sid() != "65534") return "sid " + secure_file::current_user_sid();
        if (!secure_file::is_owner_only(dir / "nobody_owned", ec)) return "own file refused";
        if (!secure_file::is_owner_only(dir / "root_owned", ec)) return "root's file refused";
        if (secure_file::is_owner_only(dir / "other_owned", ec)) return "another user's file accepted";
        // Written by this user, the file is this user's and private.
        if (!secure_file::write_owner_only(dir / "nobody_dir" / "mine", "m", ec))
            return "write failed: " + ec.message();
        if (!secure_file::is_owner_only(dir / "nobody_dir" / "mine", ec)) return "written file refused";
        return "";
    });
    EXPECT_EQ(report, "");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "nobody_dir" / "mine").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}
#endif

TEST(SecureFileRestrict, RepairsAFileButNeverFollowsALink) {
#if defined(_WIN32)
    TempDir dir;
    std::error_code ec;
    EXPECT_FALSE(secure_file::restrict_to_owner(dir / "missing", ec));
    EXPECT_EQ(ec, std::error_code(ENOENT, errno_category()));
    if (!access_lists_readable()) GTEST_SKIP() << kWineAccessLists;
    write_text(dir / "wide", "x");
    EXPECT_TRUE(secure_file::restrict_to_owner(dir / "wide", ec)) << ec.message();
    EXPECT_FALSE(ec);
    EXPECT_TRUE(secure_file::is_owner_only(dir / "wide", ec));
#else
    TempDir dir;
    write_text(dir / "wide", "x");
    ::chmod((dir / "wide").c_str(), 0666);
    std::error_code ec;
    EXPECT_TRUE(secure_file::restrict_to_owner(dir / "wide", ec)) << ec.message();
    EXPECT_FALSE(ec);
    EXPECT_EQ(mode_of(dir / "wide"), 0600u);
    EXPECT_TRUE(secure_file::is_owner_only(dir / "wide", ec));

    write_text(dir / "shared", "x");
    ::chmod((dir / "shared").c_str(), 0644);
    stdfs::create_symlink("shared", dir / "link");
    EXPECT_FALSE(secure_file::restrict_to_owner(dir / "link", ec));
    EXPECT_TRUE(ec);
    EXPECT_EQ(mode_of(dir / "shared"), 0644u);

    EXPECT_FALSE(secure_file::restrict_to_owner(dir / "missing", ec));
    EXPECT_EQ(ec, std::error_code(ENOENT, std::system_category()));
#endif
}

TEST(SecureFileIdentity, SidIsTheDecimalEffectiveUid) {
#if defined(_WIN32)
    // The string SID of the user of this process's token.
    EXPECT_EQ(secure_file::current_user_sid(), vesko::testing::token_user_sid());
#else
    EXPECT_EQ(secure_file::current_user_sid(), std::to_string(::geteuid()));
#endif
}

// A child rewrites the target with two distinct large contents in turn; the
// parent kills it at many different moments. After every kill the target must
// hold one of the two contents whole, and be owner-only.
TEST(SecureFileWrite, KilledWriterNeverLeavesATornTarget) {
#if defined(_WIN32)
    TempDir dir;
    const stdfs::path target = dir / "credentials.json";
    const std::string a(1 << 20, 'a');
    std::string b(1 << 20, 'b');
    b.back() = '\n';
    std::error_code ec;
    ASSERT_TRUE(secure_file::write_owner_only(target, a, ec));

    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(secure_file::write_owner_only(target, a, ec));
    auto cycle_us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - t0).count();
    cycle_us = std::clamp<long long>(cycle_us, 200, 20000);

    int saw_a = 0, saw_b = 0;
    vesko::testing::kill_writer_rounds(
        50, cycle_us,
        [&](unsigned n) {
            std::error_code child_ec;
            return secure_file::write_owner_only(target, n % 2 == 0 ? b : a, child_ec);
        },
        [&](int round) {
            std::string now = read_text(target);
            ASSERT_TRUE(now == a || now == b)
                << "torn target after a kill in round " << round << ": " << now.size() << " bytes";
            expect_private(target);
            (now == a ? saw_a : saw_b)++;
            // Left in place: the next successful write removes them.
            for (const auto& name : temp_leftovers(dir.path())) expect_private(dir / name);
        });
    EXPECT_GT(saw_a, 0);
    EXPECT_GT(saw_b, 0);
    ASSERT_TRUE(secure_file::write_owner_only(target, a, ec)) << ec.message();
    EXPECT_EQ(temp_leftovers(dir.path()), std::vector<std::string>{}) << "the killed writers' temporaries stay";
#else
    TempDir dir;
    const stdfs::path target = dir / "credentials.json";
    const std::string a(1 << 20, 'a');
    std::string b(1 << 20, 'b');
    b.back() = '\n';
    std::error_code ec;
    ASSERT_TRUE(secure_file::write_owner_only(target, a, ec));

    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(secure_file::write_owner_only(target, a, ec));
    auto cycle_us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - t0).count();
    cycle_us = std::clamp<long long>(cycle_us, 200, 20000);

    int saw_a = 0, saw_b = 0;
    vesko::testing::kill_writer_rounds(
        50, cycle_us,
        [&](unsigned n) {
            std::error_code child_ec;
            return secure_file::write_owner_only(target, n % 2 == 0 ? b : a, child_ec);
        },
        [&](int round) {
            std::string now = read_text(target);
            ASSERT_TRUE(now == a || now == b)
                << "torn target after a kill in round " << round << ": " << now.size() << " bytes";
            ASSERT_EQ(mode_of(target), 0600u);
            (now == a ? saw_a : saw_b)++;
            // Left in place: the next successful write removes them.
            for (const auto& name : temp_leftovers(dir.path())) EXPECT_EQ(mode_of(dir / name) & 077, 0u) << name;
        });
    EXPECT_GT(saw_a, 0);
    EXPECT_GT(saw_b, 0);
    ASSERT_TRUE(secure_file::write_owner_only(target, a, ec)) << ec.message();
    EXPECT_EQ(temp_leftovers(dir.path()), std::vector<std::string>{}) << "the killed writers' temporaries stay";
#endif
}

}  // namespace
