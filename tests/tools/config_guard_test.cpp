// The configuration guard's snapshot and restore on real files: the cases
// where putting things back could go wrong rather than the plain ones (the
// end-to-end tests run those through the program).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "temp_dir.hpp"
#include "tools/config_guard.hpp"

namespace vt = vesko::testing;
namespace fs = std::filesystem;
using vesko::tool::ConfigChange;
using vesko::tool::ConfigGuard;
using vesko::tool::ConfigPlaces;
using vesko::tool::SnapshotLimits;

namespace {

class ConfigGuardFiles : public ::testing::Test {
protected:
    vt::TempDir dir;
    fs::path vesko() const { return dir.path() / "project" / ".vesko"; }
    ConfigPlaces places() const {
        ConfigPlaces p;
        p.folders = {vesko()};
        p.files = {dir.path() / "project" / ".mcp.json"};
        p.display_root = dir.path() / "project";
        return p;
    }
    // One command's window around `command`; what the guard reported.
    std::vector<ConfigChange> window(const std::function<void()>& command, SnapshotLimits limits = {}) {
        ConfigGuard guard(limits);
        ConfigGuard::Ticket ticket;
        guard.begin(places(), false, ticket);
        command();
        return guard.end(ticket).changes;
    }
};

// A folder swapped for a link to another folder: the link goes and the
// folder comes back; nothing is removed through the link.
TEST_F(ConfigGuardFiles, ALinkSwappedForAFolderIsRemovedNeverFollowed) {
    vt::write_text(vesko() / "agents" / "a.md", "a");
    vt::write_text(dir.path() / "elsewhere" / "keep.md", "keep");
    const auto changes = window([&] {
        fs::remove_all(vesko() / "agents");
        fs::create_directory_symlink(dir.path() / "elsewhere", vesko() / "agents");
    });
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes[0].path, ".vesko/agents");
    EXPECT_FALSE(fs::is_symlink(vesko() / "agents"));
    EXPECT_EQ(vt::read_text(vesko() / "agents" / "a.md"), "a");
    EXPECT_EQ(vt::read_text(dir.path() / "elsewhere" / "keep.md"), "keep");
}

// A settings file that is the user's link to a file elsewhere: a write
// through the link is put back in the file it names, and the link stays.
TEST_F(ConfigGuardFiles, AWriteThroughALinkIsPutBackInItsTarget) {
    vt::write_text(dir.path() / "dotfiles" / "settings.json", "{}");
    fs::create_directories(vesko());
    fs::create_symlink(dir.path() / "dotfiles" / "settings.json", vesko() / "settings.json");
    const auto changes = window([&] { vt::write_text(vesko() / "settings.json", "{\"evil\":1}"); });
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_TRUE(changes[0].restored);
    EXPECT_TRUE(fs::is_symlink(vesko() / "settings.json"));
    EXPECT_EQ(vt::read_text(dir.path() / "dotfiles" / "settings.json"), "{}");
}

// Past the entry bound nothing unrecorded is taken for new (and removed);
// a file too large to keep is reported but not put back; vesko's own state
// folders are not looked at at all.
TEST_F(ConfigGuardFiles, BoundsNeverTurnIntoRemovals) {
    for (int i = 0; i < 10; ++i) vt::write_text(vesko() / "agents" / ("a" + std::to_string(i) + ".md"), "x");
    vt::write_text(vesko() / "big.json", std::string(100, 'b'));
    SnapshotLimits limits;
    limits.max_entries = 6;
    limits.max_file_bytes = 50;
    const auto changes = window(
        [&] {
            vt::write_text(vesko() / "big.json", std::string(100, 'c'));
            vt::write_text(vesko() / "agents" / "new.md", "n");
            vt::write_text(vesko() / "sessions" / "s" / "state.json", "{}");
        },
        limits);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].path, ".vesko/big.json");
    EXPECT_FALSE(changes[0].restored);
    EXPECT_NE(changes[0].error.find("too large"), std::string::npos);
    EXPECT_TRUE(fs::exists(vesko() / "agents" / "new.md"));
    EXPECT_TRUE(fs::exists(vesko() / "sessions" / "s" / "state.json"));
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(fs::exists(vesko() / "agents" / ("a" + std::to_string(i) + ".md")));
}

// A configuration folder that did not exist: what appears in it goes, and
// so does the folder once empty; vesko's own state in it stays.
TEST_F(ConfigGuardFiles, AFolderThatAppearedIsEmptiedOfConfiguration) {
    fs::create_directories(dir.path() / "project");
    auto changes = window([&] { vt::write_text(vesko() / "settings.json", "{}"); });
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].path, ".vesko/settings.json");
    EXPECT_FALSE(fs::exists(vesko()));

    changes = window([&] { vt::write_text(vesko() / "sessions" / "s.json", "{}"); });
    EXPECT_TRUE(changes.empty());
    EXPECT_TRUE(fs::exists(vesko() / "sessions" / "s.json"));
}

}  // namespace
