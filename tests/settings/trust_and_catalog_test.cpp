// The trust store (keys, states, recording without losing roots), the
// settings catalogue, the configuration directory and the text helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "as_nobody.hpp"
#include "diagnostics/secure_file.hpp"
#include "settings/catalog.hpp"
#include "settings/config_dir.hpp"
#include "settings/text_file.hpp"
#include "settings/trust_store.hpp"
#include "temp_dir.hpp"
#include "trace_capture.hpp"

namespace vesko::settings {
namespace {

namespace sfs = std::filesystem;
using nlohmann::json;
using vesko::testing::read_text;
using vesko::testing::TempDir;
using vesko::testing::write_text;

// cfg is the configuration folder whose store path trust_store_path derives. projects holds the
// project folders. Both are fresh for each test.
class TrustStore : public ::testing::Test {
protected:
    TempDir cfg;
    TempDir projects;
    sfs::path store() const { return trust_store_path(cfg.path()); }
};

// A key is the weakly canonical absolute path. Trailing slashes, "x/.." and doubled slashes
// collapse, while case is kept and a backslash stays an ordinary character. A relative path is
// resolved against the current directory even when it does not exist.
TEST_F(TrustStore, KeysAreAbsoluteCanonicalAndNeverCaseFolded) {
    sfs::create_directories(projects / "Proj");
    const std::string key = trust_key(projects / "Proj");
    EXPECT_EQ(key, sfs::weakly_canonical(projects / "Proj").string());
    EXPECT_EQ(trust_key(projects.str() + "/Proj/"), key);
    EXPECT_EQ(trust_key(projects.str() + "/x/../Proj//"), key);
    EXPECT_NE(trust_key(projects / "proj"), key);
    EXPECT_EQ(trust_key("/"), "/");
    EXPECT_EQ(trust_key("/tmp/a\\b"), "/tmp/a\\b");
    const sfs::path cwd = sfs::current_path();
    EXPECT_EQ(trust_key("rel-dir-that-is-missing"), (sfs::weakly_canonical(cwd) / "rel-dir-that-is-missing").string());
}

// trust_root returns an error code, so false means the root was recorded. Only the exact spelling
// of the case matches afterwards, trailing slash or not.
TEST_F(TrustStore, TrustingOneCaseDoesNotTrustAnother) {
    sfs::create_directories(projects / "Proj");
    sfs::create_directories(projects / "proj");
    ASSERT_FALSE(trust_root(projects / "Proj", cfg.path()));
    EXPECT_TRUE(is_trusted_root(projects / "Proj/", cfg.path()));
    EXPECT_FALSE(is_trusted_root(projects / "proj", cfg.path()));
}

TEST_F(TrustStore, FileStates) {
    struct Row {
        const char* text;
        TrustFileState state;
    };
    // A store is valid only with version numerically 1 (1.0 counts) and roots as an array. A
    // leading byte-order mark is tolerated, and anything else is corrupt.
    const Row rows[] = {
        {R"J({"version":1,"roots":[]})J", TrustFileState::valid},
        {R"J({"version":1.0,"roots":[]})J", TrustFileState::valid},
        {"\xEF\xBB\xBF{\"version\":1,\"roots\":[]}", TrustFileState::valid},
        {R"J({"version":2,"roots":[]})J", TrustFileState::corrupt},
        {R"J({"version":"1","roots":[]})J", TrustFileState::corrupt},
        {R"J({"roots":[]})J", TrustFileState::corrupt},
        {R"J({"version":1,"roots":{}})J", TrustFileState::corrupt},
        {R"J([1])J", TrustFileState::corrupt},
        {"not json", TrustFileState::corrupt},
    };
    for (const Row& row : rows) {
        write_text(store(), row.text);
        EXPECT_EQ(load_trust_file(store()).state, row.state) << row.text;
    }
    sfs::remove(store());
    // A missing file is reported as absent, a state kept apart from corrupt.
    EXPECT_EQ(load_trust_file(store()).state, TrustFileState::absent);
}

TEST_F(TrustStore, OnlyWellFormedEntriesTrustAndSurviveARewrite) {
    const std::string good = trust_key(projects / "good");
    // The entries 7 and {"path":5} are not objects with a string path. They trust nothing and are
    // dropped when the store is rewritten; the well-formed entry is kept, and the new root is
    // appended after it.
    write_text(store(), json{{"version", 1}, {"roots", json::array({7, json{{"path", 5}}, json{{"path", good}}})}}.dump());
    EXPECT_TRUE(is_trusted_root(projects / "good", cfg.path()));
    ASSERT_FALSE(trust_root(projects / "other", cfg.path()));
    const json doc = json::parse(read_text(store()));
    ASSERT_EQ(doc["roots"].size(), 2u);
    EXPECT_EQ(doc["roots"][0]["path"], good);
    EXPECT_EQ(doc["roots"][1]["path"], trust_key(projects / "other"));
    // Pretty-printed with two spaces, sorted keys, one final line feed.
    const std::string text = read_text(store());
    // Keys are sorted, so "roots" precedes "version".
    EXPECT_TRUE(text.starts_with("{\n  \"roots\": [\n    {\n      \"path\": ")) << text;
    EXPECT_TRUE(text.ends_with("\n  \"version\": 1\n}\n")) << text;
    std::error_code ec;
    // The rewritten store is readable by its owner only.
    EXPECT_TRUE(secure_file::is_owner_only(store(), ec));
    const std::string at = doc["roots"][1]["trusted_at"];
    // trusted_at has the 20-character shape of a UTC ISO 8601 timestamp, with 'T' at index 10 and
    // a final 'Z'.
    ASSERT_EQ(at.size(), 20u);
    EXPECT_EQ(at[10], 'T');
    EXPECT_EQ(at.back(), 'Z');
}

// Runs that trust their projects at the same moment each read the store,
// add their root and write it back: one at a time, so no root is lost.
TEST_F(TrustStore, RootsTrustedAtTheSameMomentAreAllKept) {
    constexpr int kRuns = 24;
    std::vector<std::thread> runs;
    for (int i = 0; i < kRuns; ++i) {
        // i is captured by value so each thread trusts its own root. The rest is captured by
        // reference, which holds because every thread is joined before the fixture ends.
        runs.emplace_back([&, i] { EXPECT_FALSE(trust_root(projects / ("p" + std::to_string(i)), cfg.path())); });
    }
    for (std::thread& t : runs) t.join();
    for (int i = 0; i < kRuns; ++i) EXPECT_TRUE(is_trusted_root(projects / ("p" + std::to_string(i)), cfg.path())) << i;
    // Exactly kRuns entries remain, so every read-add-write cycle saw the others' roots.
    EXPECT_EQ(json::parse(read_text(store()))["roots"].size(), static_cast<std::size_t>(kRuns));
}

TEST_F(TrustStore, TrustingAKnownRootDoesNotRewrite) {
    ASSERT_FALSE(trust_root(projects / "a", cfg.path()));
    const std::string before = read_text(store());
    const auto mtime = sfs::last_write_time(store());
    // The trailing-slash spelling maps to the same key, so neither the content nor the
    // modification time changes.
    ASSERT_FALSE(trust_root(projects.str() + "/a/", cfg.path()));
    EXPECT_EQ(read_text(store()), before);
    EXPECT_EQ(sfs::last_write_time(store()), mtime);
}

TEST_F(TrustStore, CorruptStoreIsReplacedAndWarnsWhenRead) {
    write_text(store(), "{broken");
    {
        vesko::testing::TraceCapture capture(3);
        // A corrupt store trusts nothing, returns a warning naming the file, and emits one trace
        // record in the "perm" area.
        const TrustCheck check = read_trust_store(projects / "a", cfg.path());
        EXPECT_FALSE(check.trusted);
        ASSERT_TRUE(check.warning.has_value());
        EXPECT_EQ(*check.warning, "trust store " + store().string() + " is corrupt; every project is treated as untrusted");
        EXPECT_EQ(capture.in_area("perm").size(), 1u);
    }
    // Recording over the corrupt store replaces it with a store that holds only the new root.
    ASSERT_FALSE(trust_root(projects / "a", cfg.path()));
    const json doc = json::parse(read_text(store()));
    EXPECT_EQ(doc["roots"].size(), 1u);
    EXPECT_TRUE(is_trusted_root(projects / "a", cfg.path()));
}

TEST_F(TrustStore, UnreadableStoreKeepsItsRoots) {
    // Root reads any file, so the unreadable store is checked as nobody, in a
    // configuration folder nobody may enter but whose store it cannot read.
    TempDir nobody_cfg;
    ASSERT_FALSE(trust_root(projects / "a", nobody_cfg.path()));
    const sfs::path file = trust_store_path(nobody_cfg.path());
    const std::string before = read_text(file);
    // The folder is opened to everyone while the store itself gets no permissions, so as nobody
    // only the file read fails.
    sfs::permissions(nobody_cfg.path(), sfs::perms::all);
    sfs::permissions(file, sfs::perms::none);
    const std::string cfg_dir = nobody_cfg.str();
    const std::string project = (projects / "b").string();
    // The lambda returns a description of its first failed check, or an empty string if all pass.
    // trust_root must refuse rather than write a fresh store over the unreadable one.
    const std::string failure = vesko::testing::as_nobody([&]() -> std::string {
        const TrustCheck check = read_trust_store(project, cfg_dir);
        if (check.trusted) return "trusted";
        if (!check.warning || *check.warning != "trust store " + file.string() +
                                                    " cannot be read; every project is treated as untrusted")
            return "warning: " + check.warning.value_or("(none)");
        if (!trust_root(project, cfg_dir)) return "recorded over an unreadable store";
        return "";
    });
    EXPECT_EQ(failure, "");
    // The store the current user wrote is unchanged.
    EXPECT_EQ(read_text(file), before);
}

TEST_F(TrustStore, NoConfigurationDirectory) {
    // With an empty configuration directory nothing is trusted, and recording fails with
    // invalid_argument.
    EXPECT_FALSE(is_trusted_root(projects / "a", ""));
    EXPECT_EQ(trust_root(projects / "a", ""), std::make_error_code(std::errc::invalid_argument));
}

TEST(TrustTexts, PromptAndNote) {
    const std::vector<std::string> entries = {"allow Bash(npm run:*) (settings.json)", "hooks (settings.json)"};
    // Entries are joined with "; " after the project's .vesko folder, and the note states how many
    // entries were ignored.
    EXPECT_EQ(trust_prompt_text("/work/app", entries),
              "Project settings in /work/app/.vesko want to: allow Bash(npm run:*) (settings.json); hooks "
              "(settings.json). Trust this folder? [y/N]");
    EXPECT_EQ(untrusted_note({"hooks (settings.json)"}),
              "ignored 1 entries from untrusted project settings (hooks (settings.json)); pass --trust-project to "
              "apply them");
}

// ---- Catalogue ----

TEST(Catalog, EmptyTextsListEveryKeyUnsetInKeyOrder) {
    ASSERT_EQ(catalog().size(), 13u);
    // catalog() returns the same object on every call.
    EXPECT_EQ(&catalog(), &catalog());
    // With all texts empty and no environment values, every key is listed as unset with an empty
    // value, in alphabetical order.
    const auto listing = config_listing("", "", "", {});
    std::vector<std::string> keys;
    for (const auto& [k, v] : listing) {
        keys.push_back(k);
        EXPECT_EQ(v.value, "");
        EXPECT_EQ(v.source, "unset");
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"alwaysThinkingEnabled", "autoCompactEnabled", "autoMemoryEnabled",
                                              "editorMode", "fileCheckpointingEnabled", "language", "model",
                                              "permissions.defaultMode", "showTurnDuration",
                                              "terminalProgressBarEnabled", "theme", "todoFeatureEnabled", "verbose"}));
}

TEST(Catalog, LayersAndValueForms) {
    const std::string global = R"J({"verbose":false,"model":"m1","theme":["dark"],"language":"de"})J";
    const std::string project =
        R"J({"verbose":true,"model":null,"permissions":{"defaultMode":"plan"},"permissions.defaultMode":"x"})J";
    // The arguments are global text, project text, a third text that is malformed here and
    // ignored, then environment values. Project true beats global false, but a project null does
    // not hide the global "m1". An array is shown as compact JSON, and the dotted key is read from
    // the nested object, not from the literal "permissions.defaultMode" key. The environment value
    // wins for language.
    const auto listing = config_listing(global, project, "{not json", {{"language", "fr"}});
    EXPECT_EQ(listing.at("verbose").value, "true");
    EXPECT_EQ(listing.at("verbose").source, "project");
    EXPECT_EQ(listing.at("model").value, "m1");
    EXPECT_EQ(listing.at("model").source, "global");
    EXPECT_EQ(listing.at("theme").value, "[\"dark\"]");
    EXPECT_EQ(listing.at("permissions.defaultMode").value, "plan");
    EXPECT_EQ(listing.at("language").value, "fr");
    EXPECT_EQ(listing.at("language").source, "env");
    // A malformed project text is ignored, leaving the global value in force.
    const auto malformed = config_listing(global, "{", "", {});
    EXPECT_EQ(malformed.at("verbose").value, "false");
    // Empty segments are kept, so "a..b" gives three parts.
    EXPECT_EQ(split_dotted_key("a..b"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(split_dotted_key("ab"), (std::vector<std::string>{"ab"}));
}

// ---- Configuration directory and text helpers ----

TEST(ConfigDir, EnvironmentDecides) {
    {
        vesko::testing::ScopedEnv a("VESKO_CONFIG_DIR", "/cfg");
        vesko::testing::ScopedEnv b("HOME", "/home/ann");
        // VESKO_CONFIG_DIR wins over HOME.
        EXPECT_EQ(config_dir(), "/cfg");
    }
    {
        vesko::testing::ScopedEnv a("VESKO_CONFIG_DIR", "");
        // Set but empty gives an empty directory, without falling back to HOME.
        EXPECT_EQ(config_dir(), "");
    }
    {
        vesko::testing::ScopedEnv a("VESKO_CONFIG_DIR", nullptr);
        vesko::testing::ScopedEnv b("HOME", "/home/ann/");
        // When unset, ".vesko" is joined to HOME without doubling its trailing slash. With HOME
        // also unset, the result is the relative ".vesko".
        EXPECT_EQ(config_dir(), "/home/ann/.vesko");
        vesko::testing::ScopedEnv c("HOME", nullptr);
        EXPECT_EQ(config_dir(), ".vesko");
    }
}

TEST(TextHelpers, ReadTrimAndStrip) {
    TempDir dir;
    write_text(dir / "f", std::string("a\r\nb"));
    // The file is read byte for byte, so the carriage return stays. A missing file or a directory
    // gives an empty string.
    EXPECT_EQ(read_text_file(dir / "f"), "a\r\nb");
    EXPECT_EQ(read_text_file(dir / "missing"), "");
    EXPECT_EQ(read_text_file(dir.path()), "");
    EXPECT_EQ(trim_whitespace("\t  word \r\n"), "word");
    EXPECT_EQ(trim_whitespace("   "), "");
    // Only spaces, tabs, carriage returns and line feeds are trimmed, so form feed and vertical
    // tab stay.
    EXPECT_EQ(trim_whitespace("\fx\v"), "\fx\v");
    EXPECT_EQ(strip_quotes("\"v\""), "v");
    EXPECT_EQ(strip_quotes("'v'"), "v");
    EXPECT_EQ(strip_quotes("\"\""), "");
    // One pair of matching outer quotes is removed. Mismatched quotes or a single character are
    // left as they are, and inner quotes survive.
    EXPECT_EQ(strip_quotes("\"v'"), "\"v'");
    EXPECT_EQ(strip_quotes("'"), "'");
    EXPECT_EQ(strip_quotes("\"a\"b\""), "a\"b");
}

}  // namespace
}  // namespace vesko::settings
