// The uninstall plan and removal over a temporary home: links pointing out
// of the plan, a location that changes between the plan and its removal,
// and a folder that is not ours. Nothing outside the plan is touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "cli/uninstall.hpp"
#include "model_access/credentials.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace vt = vesko::testing;
namespace un = vesko::uninstall;

namespace {

// Under one temporary root: a home with its .vesko state (settings, sessions, trace), a folder
// outside the plan holding precious.txt, a temp folder, a working folder and a vault with one
// credential.
class Uninstall : public ::testing::Test {
protected:
    vt::TempDir root;
    fs::path home, state, outside, tmp, work;
    std::shared_ptr<vesko::credentials::Store> vault;
    // What env().getenv answers from; the ScopedEnv members set the real process environment
    // separately, so a test that changes a variable sets it in both places.
    std::map<std::string, std::string> vars;
    // Each ScopedEnv sets a variable, or clears it when given nullptr, for the test's life; HOME
    // and TMPDIR point into the root and the three config variables are cleared.
    std::unique_ptr<vt::ScopedEnv> e_home, e_vhome, e_cfg, e_tmp, e_profile;

    void SetUp() override {
        // Canonical paths, so paths compared with the plan's output match exactly.
        home = fs::canonical(root.path()) / "home";
        state = home / ".vesko";
        outside = fs::canonical(root.path()) / "outside";
        tmp = fs::canonical(root.path()) / "tmp";
        work = fs::canonical(root.path()) / "work";
        for (const auto& d : {state / "sessions", state / "trace", outside, tmp, work}) fs::create_directories(d);
        vt::write_text(state / "settings.json", "{}");
        vt::write_text(state / "sessions" / "a.json", "[]");
        vt::write_text(outside / "precious.txt", "keep me");
        // Links inside the plan that point out of it.
        fs::create_directory_symlink(outside, state / "link-out");
        // A directory link and a file link inside the state home, both pointing to `outside`;
        // removal must delete the links and leave their targets.
        fs::create_symlink(outside / "precious.txt", state / "file-link");
        vt::write_text(tmp / "vesko_cwd_abc.txt", "/x");
        // One capture-named file and one link with such a name pointing at precious.txt; the plan
        // is expected to count both as temp files.
        fs::create_symlink(outside / "precious.txt", tmp / "vesko_cwd_link.txt");
        // The single credential; the plan is expected to list it first as
        // "Vesko/ModelProfile/p1/primary".
        vault = vesko::credentials::vault_store_at((root.path() / "vault").string());
        ASSERT_TRUE(vault->put("p1/primary", "secret").ok);
        vars = {{"HOME", home.string()}};
        e_home = std::make_unique<vt::ScopedEnv>("HOME", home.c_str());
        e_vhome = std::make_unique<vt::ScopedEnv>("VESKO_HOME", nullptr);
        e_cfg = std::make_unique<vt::ScopedEnv>("VESKO_CONFIG_DIR", nullptr);
        e_profile = std::make_unique<vt::ScopedEnv>("USERPROFILE", nullptr);
        e_tmp = std::make_unique<vt::ScopedEnv>("TMPDIR", tmp.c_str());
    }

    // getenv answers only from `vars`; the program path under bin is never created.
    un::Env env() {
        un::Env e;
        e.getenv = [this](const char* name) -> std::optional<std::string> {
            const auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
        e.store = vault.get();
        e.cwd = work;
        e.program = fs::canonical(root.path()) / "bin" / "vesko";
        return e;
    }

    // Runs with empty stdin and the terminal flag false, and joins stdout and stderr so a message
    // can be found in either.
    int run(const std::vector<std::string>& args, const un::Env& e, std::string& out) {
        std::istringstream in;
        std::ostringstream o, err;
        const int rc = un::run_uninstall(args, {}, false, in, o, err, e);
        out = o.str() + err.str();
        return rc;
    }

    void expect_outside_untouched() {
        EXPECT_EQ(vt::read_text(outside / "precious.txt"), "keep me");
    }
};

// Expected order: [0] credential, [1] temp files, [2] trace, [4] state home, [5] config home. With
// the config variables cleared both homes are the same .vesko folder, so the state item is marked
// covered by the config item.
TEST_F(Uninstall, PlanCoversTheStateHomeAndNotesTheSameFolder) {
    const auto plan = un::build_plan(env());
    ASSERT_GE(plan.size(), 6u);
    EXPECT_EQ(plan[0].path, "Vesko/ModelProfile/p1/primary");
    EXPECT_EQ(plan[1].label, "temp files");
    EXPECT_EQ(plan[1].note, "2 files") << "a link named like a capture file counts (it is removed as a link)";
    const auto& state_item = plan[4];
    const auto& config_item = plan[5];
    EXPECT_EQ(state_item.note, "same as config home");
    EXPECT_EQ(state_item.covered_by, config_item.path);
    EXPECT_EQ(config_item.note, "includes settings, sessions, memory, custom skills and commands");
    EXPECT_TRUE(config_item.refusal.empty()) << config_item.refusal;
    EXPECT_EQ(plan[2].note, "inside " + config_item.path) << "the trace folder goes with the config home";
}

// Existence is checked through symlink_status, so a link left behind would still count; the
// credential list must come back empty.
TEST_F(Uninstall, RemovalNeverFollowsLinksOutOfThePlan) {
    std::string out;
    EXPECT_EQ(run({"--yes"}, env(), out), 0) << out;
    EXPECT_FALSE(fs::exists(fs::symlink_status(state))) << out;
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "vesko_cwd_link.txt")));
    EXPECT_FALSE(fs::exists(tmp / "vesko_cwd_abc.txt"));
    expect_outside_untouched();
    EXPECT_TRUE(fs::exists(outside));
    std::vector<std::string> left;
    EXPECT_TRUE(vault->list("", left).ok);
    EXPECT_TRUE(left.empty());
    EXPECT_NE(out.find("Removed "), std::string::npos);
}

// The config home is a link named "cfg" to a folder without "vesko" in its name; the whole plan is
// expected to be refused with exit 1, removing nothing, and the output reports the credential as
// not removed.
TEST_F(Uninstall, ALinkedConfigHomeToAFolderNotOursRefusesTheWholePlan) {
    const fs::path mine = fs::canonical(root.path()) / "mydata";
    fs::create_directories(mine);
    vt::write_text(mine / "thesis.txt", "years of work");
    fs::create_directory_symlink(mine, home / "cfg");
    vars["VESKO_CONFIG_DIR"] = (home / "cfg").string();
    vt::ScopedEnv cfg("VESKO_CONFIG_DIR", (home / "cfg").c_str());
    std::string out;
    EXPECT_EQ(run({"--yes"}, env(), out), 1) << out;
    EXPECT_NE(out.find("folder name does not contain \"vesko\""), std::string::npos) << out;
    // Nothing at all was removed: not the folder, not the state home, not the credential.
    EXPECT_EQ(vt::read_text(mine / "thesis.txt"), "years of work");
    EXPECT_TRUE(fs::exists(state / "settings.json"));
    EXPECT_TRUE(fs::exists(tmp / "vesko_cwd_abc.txt"));
    std::vector<std::string> left;
    EXPECT_TRUE(vault->list("", left).ok);
    EXPECT_EQ(left.size(), 1u);
    EXPECT_NE(out.find("not removed  credential"), std::string::npos) << out;
}

// before_remove runs just before an item is removed; for the config home it moves the folder away
// and puts a link to another folder in its place.
TEST_F(Uninstall, AFolderSwappedBetweenPlanAndRemovalStopsTheRun) {
    const fs::path elsewhere = fs::canonical(root.path()) / "elsewhere-vesko";
    fs::create_directories(elsewhere);
    vt::write_text(elsewhere / "other.txt", "not planned");
    un::Env e = env();
    e.before_remove = [&](const un::PlanItem& item, const un::Env&) {
        if (item.role != un::ItemRole::ConfigHome) return;
        // Another process replaces the planned folder with a link to a
        // folder the plan never saw.
        fs::rename(state, fs::canonical(root.path()) / "moved");
        fs::create_directory_symlink(elsewhere, state);
    };
    std::string out;
    // Expected: exit 1, a FAILED line naming the changed link target, the linked folder untouched
    // and the moved folder's contents intact.
    EXPECT_EQ(run({"--yes"}, e, out), 1) << out;
    EXPECT_NE(out.find("FAILED  config home: " + state.string() + "  (link target changed since plan)"),
              std::string::npos)
        << out;
    EXPECT_EQ(vt::read_text(elsewhere / "other.txt"), "not planned");
    EXPECT_TRUE(fs::exists(fs::canonical(root.path()) / "moved" / "settings.json"));
}

// USERPROFILE gives a user MCP config file, which becomes a folder just before its removal; the
// run is expected to leave the folder, report the change and stop before the state home.
TEST_F(Uninstall, AFileReplacedByAFolderBetweenPlanAndRemovalIsLeftAlone) {
    const fs::path profile = fs::canonical(root.path()) / "profile";
    fs::create_directories(profile);
    vt::write_text(profile / ".vesko.json", "{}");
    vars["USERPROFILE"] = profile.string();
    un::Env e = env();
    e.before_remove = [&](const un::PlanItem& item, const un::Env&) {
        if (item.role != un::ItemRole::UserMcpConfig) return;
        fs::remove(profile / ".vesko.json");
        fs::create_directories(profile / ".vesko.json");
        vt::write_text(profile / ".vesko.json" / "notes.txt", "new");
    };
    std::string out;
    EXPECT_EQ(run({"--yes"}, e, out), 1) << out;
    EXPECT_NE(out.find("(changed since plan)"), std::string::npos) << out;
    EXPECT_EQ(vt::read_text(profile / ".vesko.json" / "notes.txt"), "new");
    // The run stopped there: the state home after it is still in place.
    EXPECT_TRUE(fs::exists(state / "settings.json")) << out;
}

struct RefusalCase {
    const char* name;
    // "HOME" and "WORK" are replaced with the fixture's paths, which exist only after SetUp.
    std::string config_dir;  // relative to the temporary root unless absolute
    const char* reason;
};

// Each config directory is expected to put its reason in plan[5].refusal; a dry run then exits 1
// and says nothing was removed.
TEST_F(Uninstall, SafetyRulesRefuseRootsHomesAndTheWorkingFolder) {
    const RefusalCase cases[] = {
        {"filesystem root", "/", "filesystem root"},
        {"top-level folder", "/usr", "top-level folder"},
        {"home folder", "HOME", "home folder"},
        {"working folder", "WORK", "working folder"},
    };
    for (const auto& c : cases) {
        std::string dir = c.config_dir;
        if (dir == "HOME") dir = home.string();
        if (dir == "WORK") dir = work.string();
        vt::ScopedEnv cfg("VESKO_CONFIG_DIR", dir.c_str());
        const auto plan = un::build_plan(env());
        EXPECT_EQ(plan[5].refusal, c.reason) << c.name;
        std::string out;
        EXPECT_EQ(run({"--dry-run"}, env(), out), 1) << c.name;
        EXPECT_NE(out.find("Nothing was removed (dry run)."), std::string::npos);
    }
    EXPECT_TRUE(fs::exists(state / "settings.json"));
}

TEST_F(Uninstall, ArgumentsAndConfirmation) {
    std::string out;
    // An unknown option gives exit 2 and only the usage line.
    EXPECT_EQ(run({"--force"}, env(), out), 2);
    EXPECT_EQ(out, "usage: vesko uninstall [--yes] [--dry-run]\n");
    // Without --yes and with stdin not a terminal, the run exits 2 before removing anything.
    EXPECT_EQ(run({}, env(), out), 2) << "stdin is not a terminal: confirmation impossible";
    EXPECT_NE(out.find("stdin is not a terminal; run again with --yes to confirm.\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(state / "settings.json"));

    // With the terminal flag true, "yes" is expected to cancel with exit 1, while "Y" with
    // trailing blanks and CRLF confirms and removes the state home.
    std::istringstream yes_with_blanks("Y  \r\n"), yes_word("yes\n");
    std::ostringstream o, err;
    EXPECT_EQ(un::run_uninstall({}, {}, true, yes_word, o, err, env()), 1);
    EXPECT_NE(o.str().find("Cancelled. Nothing was removed.\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(state));
    EXPECT_EQ(un::run_uninstall({}, {}, true, yes_with_blanks, o, err, env()), 0) << o.str();
    EXPECT_FALSE(fs::exists(fs::symlink_status(state)));
    expect_outside_untouched();
}

}  // namespace
