// The polling file watcher on real files: adds, changes (two writes within
// the same second included) and removals are reported within two polling
// intervals; refreshes that change nothing keep the worker; FileChanged hooks
// run on the draining thread and may add paths to watch.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hooks/chains.hpp"
#include "hooks/file_watcher.hpp"
#include "temp_dir.hpp"

namespace vesko::hooks {
namespace {

namespace sfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vesko::testing::TempDir;
using vesko::testing::write_text;

// This is the reporting bound the tests allow; each wait adds slack on top of it.
constexpr auto kTwoIntervals = std::chrono::milliseconds(2 * kWatchIntervalMs);

// Paths are compared as weakly canonical strings, the form the watcher reports.
std::string key(const sfs::path& p) { return sfs::weakly_canonical(p).string(); }

// Events that arrive within `within`; polls the queue, never longer.
std::set<std::string> events_within(const std::unique_ptr<FsWatchWorker>& worker, std::chrono::milliseconds within,
                                    const std::set<std::string>& wanted) {
    // Entries read as "<event name> <path>". Unwanted events are kept too, so callers count only
    // what they check.
    std::set<std::string> got;
    const auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
        // Drains everything queued; pop_event gives nullopt once the queue is empty.
        while (std::optional<WatchEvent> e = FsWatchWorker::pop_event(worker)) {
            got.insert(std::string(watch_event_name(e->kind)) + " " + e->path);
        }
        bool all = true;
        for (const std::string& w : wanted) all = all && got.count(w) != 0;
        // Returns as soon as every wanted entry is seen, so a passing test waits only as long as
        // needed.
        if (all) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return got;
}

// Waits until the worker's silent first scan has happened.
void wait_for_baseline() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

TEST(FsWatch, CreatedChangedAndRemovedWithinTwoIntervals) {
    TempDir dir;
    const std::string root = key(dir.path());
    write_text(dir / "watched.txt", "one");
    std::unique_ptr<FsWatchWorker> worker =
        std::make_unique<FsWatchWorker>(std::vector<std::string>{root, key(dir / "watched.txt")}, 0, kWatchIntervalMs);
    wait_for_baseline();
    // The first scan only records a baseline, so files that already exist produce no events.
    EXPECT_FALSE(FsWatchWorker::pop_event(worker).has_value());  // the first pass is silent

    write_text(dir / "new.txt", "x");
    const std::set<std::string> added =
        events_within(worker, kTwoIntervals + std::chrono::milliseconds(200), {"add " + root + "/new.txt"});
    EXPECT_EQ(added.count("add " + root + "/new.txt"), 1u);

    // Two writes of the same size within one second: nanosecond times tell them apart.
    write_text(dir / "watched.txt", "two");
    std::set<std::string> changed = events_within(
        worker, kTwoIntervals + std::chrono::milliseconds(200),
        {"change " + key(dir / "watched.txt"), "change " + root + "/watched.txt"});
    EXPECT_EQ(changed.count("change " + key(dir / "watched.txt")), 1u);
    EXPECT_EQ(changed.count("change " + root + "/watched.txt"), 1u);
    // "six" is again three bytes, so a second same-size change must also be seen.
    write_text(dir / "watched.txt", "six");
    changed = events_within(worker, kTwoIntervals + std::chrono::milliseconds(200),
                            {"change " + key(dir / "watched.txt")});
    EXPECT_EQ(changed.count("change " + key(dir / "watched.txt")), 1u);

    sfs::remove(dir / "new.txt");
    const std::set<std::string> removed =
        events_within(worker, kTwoIntervals + std::chrono::milliseconds(200), {"unlink " + root + "/new.txt"});
    EXPECT_EQ(removed.count("unlink " + root + "/new.txt"), 1u);

    const auto start = Clock::now();
    // stop resets the pointer and must return within about one interval.
    FsWatchWorker::stop(worker);
    EXPECT_FALSE(worker);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kWatchIntervalMs + 300));
}

TEST(FsWatch, SnapshotsAndComparison) {
    TempDir dir;
    write_text(dir / "d/a", "1");
    write_text(dir / "d/sub/b", "2");
    write_text(dir / "f", "123");
    const std::string d = key(dir / "d");
    // A directory root is scanned recursively and includes itself. A missing root is left out.
    auto snap = scan_watch_roots({d, key(dir / "f"), key(dir / "missing")}, 0);
    std::set<std::string> keys;
    for (const auto& [k, v] : snap) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{d, d + "/a", d + "/sub", key(dir / "f")}));
    EXPECT_EQ(snap[key(dir / "f")].size, 3);
    // In this snapshot a file has kind 1 and a directory kind 2.
    EXPECT_EQ(snap[key(dir / "f")].kind, 1);
    EXPECT_EQ(snap[d + "/sub"].kind, 2);
    auto after = snap;
    after.erase(d + "/a");
    after[d + "/n"] = {1, 1, 1};
    after[key(dir / "f")].mtime_ns += 1;
    // The three differences are the added n, the changed f and the removed a. The unlink is last.
    const std::vector<WatchEvent> events = compare_snapshots(snap, after);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events.back().kind, WatchEventKind::unlink);
    EXPECT_EQ(events.back().path, d + "/a");
    EXPECT_TRUE(compare_snapshots(snap, snap).empty());
    // A kind outside the enum is named "unknown".
    EXPECT_EQ(watch_event_name(static_cast<WatchEventKind>(9)), "unknown");
}

TEST(FsWatch, TwoWritesWithinOneSecondAreTwoChanges) {
    TempDir dir;
    const std::string f = key(dir / "f");
    // Retried when the two writes happen to straddle a second boundary.
    for (int attempt = 0; attempt < 3; ++attempt) {
        write_text(dir / "f", "aaa");
        const auto first = scan_watch_roots({f}, 0);
        write_text(dir / "f", "bbb");
        const auto second = scan_watch_roots({f}, 0);
        const std::int64_t s1 = first.at(f).mtime_ns / 1000000000;
        const std::int64_t s2 = second.at(f).mtime_ns / 1000000000;
        // Pairs that straddle a second boundary would differ even at whole-second precision, so
        // they prove nothing and are retried.
        if (s1 != s2) continue;
        const std::vector<WatchEvent> events = compare_snapshots(first, second);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, WatchEventKind::change);
        return;
    }
    FAIL() << "every pair of writes crossed a second boundary";
}

TEST(FsWatch, ResolvingPaths) {
    TempDir dir;
    const std::string base = key(dir.path());
    // Relative paths are resolved against the base, "" is dropped, a repeat of a is dropped, ".."
    // is collapsed and absolute paths are kept.
    EXPECT_EQ(resolve_watch_paths({"a", "", "./a", "b/../c", "/abs/x"}, dir.str()),
              (std::vector<std::string>{base + "/a", base + "/c", "/abs/x"}));
    // A backslash is not a separator, so a\b stays a single name.
    EXPECT_EQ(resolve_watch_paths({"a\\b"}, dir.str()), (std::vector<std::string>{base + "/a\\b"}));
}

TEST(FileChangedWatcherTest, IdleWithoutPathsAndHooksRunWhenDraining) {
    TempDir dir;
    TempDir out;
    const std::string root = key(dir.path());
    {
        // With no hooks and no paths, nothing is watched and draining does nothing.
        FileChangedWatcher idle(root, "native", "ask", {}, {});
        EXPECT_EQ(idle.watched_count(), 0u);
        idle.drain_events(true);
    }
    MatcherGroup fc;
    // A FileChanged matcher like config.json becomes a path to watch, resolved against the working
    // directory.
    fc.matcher = "config.json";
    HookCommand record;
    // The hook appends its payload from standard input to a file, then prints output asking to
    // watch extra.txt.
    record.command = "cat >> '" + (out / "payloads").string() + "'; printf '{\"systemMessage\":\"seen\",\"hookSpecificOutput\":{\"watchPaths\":[\"extra.txt\"]}}'";
    fc.hooks.push_back(record);
    FileChangedWatcher watcher(root, "native", "ask", {fc}, {});
    // An empty path list still keeps the path taken from the matcher.
    watcher.set_watch_paths({});
    ASSERT_EQ(watcher.watched(), (std::vector<std::string>{root + "/config.json"}));
    wait_for_baseline();
    write_text(dir / "config.json", "{}");
    const auto deadline = Clock::now() + kTwoIntervals + std::chrono::milliseconds(500);
    // Hooks run only while drain_events is called here, so the loop drains until the hook's
    // watchPaths raises the count to 2.
    while (Clock::now() < deadline && watcher.watched_count() < 2) {
        watcher.drain_events(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The hook ran with the add event and asked for another path to watch.
    EXPECT_NE(vesko::testing::read_text(out / "payloads").find("\"event\":\"add\""), std::string::npos);
    EXPECT_EQ(watcher.watched(), (std::vector<std::string>{root + "/config.json", root + "/extra.txt"}));
    // A directory change to the same text does nothing; a real change re-resolves matcher names.
    watcher.on_cwd_changed(root, root, true);
    sfs::create_directories(dir / "sub");
    watcher.on_cwd_changed(root, key(dir / "sub"), true);
    EXPECT_EQ(watcher.cwd(), key(dir / "sub"));
    // config.json is re-resolved under sub, while extra.txt, already resolved, stays where it was.
    EXPECT_EQ(watcher.watched(), (std::vector<std::string>{root + "/sub/config.json", root + "/extra.txt"}));
}

}  // namespace
}  // namespace vesko::hooks
