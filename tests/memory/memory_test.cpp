// Long-term memory: the shared hashed term vectors (checked against xxhsum),
// the store's ids, scoring, recall block and trimming, entries of the wrong
// shape, capture's tables, and secrets that must never reach the store
// (checked with RocksDB's ldb).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "diagnostics/redaction.hpp"
#include "kv/store.hpp"
#include "memory/capture.hpp"
#include "memory/store.hpp"
#include "memory/term_vector.hpp"
#include "memory/turn_memory.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

namespace mem = vesko::memory;
namespace vt = vesko::testing;
using json = nlohmann::json;

namespace {

class MemoryStore : public ::testing::Test {
protected:
    vt::TempDir dir;
    std::unique_ptr<vesko::kv::Store> kv = std::make_unique<vesko::kv::Store>((dir / "store.rocksdb").string());
    std::string db_path() const { return (dir / "store.rocksdb").string(); }
};

TEST(TermVector, TokensHashesAndWeightsFollowTheSharedRule) {
    std::vector<std::string> tokens;
    vesko::rag::for_each_token("Hello, HELLO world a b na\xc3\xafve x1", [&](std::string_view t) { tokens.emplace_back(t); });
    EXPECT_EQ(tokens, (std::vector<std::string>{"hello", "hello", "world", "na", "ve", "x1"}));

    ASSERT_TRUE(vt::have_program("xxhsum")) << "xxhsum is missing: run scripts/setup.sh (xxhash)";
    const auto out = vt::run_command("printf %s hello | xxhsum -H3");
    char expected[17] = {};
    std::snprintf(expected, sizeof expected, "%016llx", static_cast<unsigned long long>(vesko::rag::term_hash("hello")));
    EXPECT_NE(out.out.find(std::string("= ") + expected), std::string::npos) << out.out;

    const auto v = vesko::rag::hashed_term_vector("Hello, HELLO world", 0);
    const auto hello = static_cast<std::uint32_t>(vesko::rag::term_hash("hello") % 512);
    const auto world = static_cast<std::uint32_t>(vesko::rag::term_hash("world") % 512);
    ASSERT_NE(hello, world);
    EXPECT_EQ(v.size(), 2u);
    EXPECT_NEAR(v.at(hello), 2 / std::sqrt(5.0), 1e-6);
    EXPECT_NEAR(v.at(world), 1 / std::sqrt(5.0), 1e-6);
    EXPECT_TRUE(vesko::rag::hashed_term_vector("a b c ! 中文", 512).empty());
}

TEST_F(MemoryStore, SameTextIsOneEntryAndItsLatestMetaWins) {
    mem::Store store(kv.get(), 512, 1000);
    const std::string a = store.add("ns", "the build uses ninja", "{\"n\":1}", "");
    const std::string b = store.add("ns", "the build uses ninja", "{\"n\":2}", "");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, mem::derived_id("the build uses ninja"));
    ASSERT_EQ(a.size(), 17u);
    EXPECT_EQ(a[0], 'm');
    const auto all = store.list("ns");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].meta, "{\"n\":2}");
    auto find = [&](const std::string& id) {
        for (const auto& h : store.list("ns")) {
            if (h.id == id) return h;
        }
        return mem::Hit{};
    };
    EXPECT_EQ(store.add("ns", "given", "", "my-id"), "my-id");
    EXPECT_EQ(find("my-id").meta, "{}");
    // Text that is not UTF-8 is kept repaired rather than failing the add.
    std::string bad_id;
    EXPECT_NO_THROW(bad_id = store.add("ns", "bad \xff byte", "", ""));
    EXPECT_EQ(find(bad_id).text, "bad \xef\xbf\xbd byte");
}

TEST_F(MemoryStore, SearchScoresTermsAndCoverageAndOrdersTies) {
    mem::Store store(kv.get(), 512, 1000);
    store.add("ns", "deployment uses blue-green", "", "");
    store.add("ns", "unrelated words here", "", "");
    auto hits = store.search("ns", "Deploy", 5);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_GE(hits[0].score, 0.25);

    EXPECT_TRUE(store.search("ns", "?!,.", 5).empty());
    EXPECT_TRUE(store.search("ns", "部署", 5).empty());
    EXPECT_TRUE(store.search("empty", "deploy", 5).empty());
    EXPECT_EQ(store.recall("empty", "deploy", 5, 2000), "");

    for (int i = 0; i < 8; ++i) store.add("many", "same fact", "", "id" + std::to_string(i));
    EXPECT_EQ(store.search("many", "same fact", 0).size(), 5u);
    EXPECT_EQ(store.search("many", "same fact", -3).size(), 5u);
    // Equal scores: newest first (ts are milliseconds; ids written in order).
    const auto listed = store.list("many");
    const auto ranked = store.search("many", "same fact", 8);
    for (std::size_t i = 1; i < ranked.size(); ++i) EXPECT_GE(ranked[i - 1].ts, ranked[i].ts);
    EXPECT_EQ(ranked.front().ts, listed.front().ts);
}

TEST_F(MemoryStore, RecallBlockKeepsWholeLinesWithinTheBudget) {
    mem::Store store(kv.get(), 512, 1000);
    store.add("ns", "postgres is the database", "{}", "a");
    store.add("ns", "postgres version 16", "{ }", "b");
    const std::string block = store.recall("ns", "postgres", 5, 2000);
    EXPECT_EQ(block.rfind("## Relevant memory\n", 0), 0u) << block;
    EXPECT_NE(block.find("- [memory:a] score="), std::string::npos);
    EXPECT_EQ(block.find("] score=0.") != std::string::npos || block.find("] score=1.") != std::string::npos, true);
    EXPECT_NE(block.find("postgres version 16 meta={ }\n"), std::string::npos) << block;
    EXPECT_EQ(block.find("database meta="), std::string::npos);
    EXPECT_EQ(store.recall("ns", "postgres", 5, 19), "");
    const std::size_t first_line = block.find('\n', 19) + 1;
    EXPECT_EQ(store.recall("ns", "postgres", 5, first_line - 1), "");
    EXPECT_EQ(store.recall("ns", "postgres", 5, first_line).size(), first_line);
}

TEST_F(MemoryStore, TheOldestEntriesPastTheLimitGo) {
    mem::Store store(kv.get(), 512, 3);
    for (int i = 0; i < 5; ++i) {
        store.add("ns", "entry " + std::to_string(i), "", "e" + std::to_string(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // distinct ts
    }
    std::vector<std::string> ids;
    for (const auto& h : store.list("ns")) ids.push_back(h.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"e4", "e3", "e2"}));
    EXPECT_EQ(kv->scan("mem:ns").size(), 3u);
}

// One wrongly typed stored entry is skipped; the rest of the namespace stays.
TEST_F(MemoryStore, EntriesOfTheWrongShapeAreSkippedOneByOne) {
    mem::Store writer(kv.get(), 512, 1000);
    writer.add("ns", "redis holds the sessions", "", "good");
    const std::pair<const char*, const char*> bad[] = {
        {"not-json", "{oops"},
        {"array", "[1,2]"},
        {"text-number", R"({"text":5,"ts":1})"},
        {"ts-text", R"({"text":"redis cache","ts":"yesterday"})"},
        {"nz-text-index", R"({"text":"redis queue","nz":[["x",0.5]],"ts":1})"},
        {"meta-object", R"({"text":"redis meta","meta":{},"ts":1})"},
    };
    for (const auto& [key, value] : bad) kv->put("mem:ns", key, value);
    mem::Store reader(kv.get(), 512, 1000);
    ASSERT_NO_THROW(reader.search("ns", "redis", 5));
    const auto hits = reader.search("ns", "redis", 5);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, "good");
    EXPECT_EQ(reader.list("ns").size(), 1u);
    EXPECT_NE(reader.recall("ns", "redis", 5, 2000).find("redis holds the sessions"), std::string::npos);
}

TEST(Capture, SentencesAreClassifiedAndWeighed) {
    struct Row { const char* text; std::vector<std::string> sentences; std::vector<double> importance; };
    const Row rows[] = {
        {"Q: Which database?\nA: We decided to use PostgreSQL 16.", {"Q: Which database", "A: We decided to use PostgreSQL 16"}, {0.3, 0.85}},
        {"ok.", {}, {}},
        {"yes!", {"yes"}, {0.1}},
        {"Config lives in src/app/settings", {"Config lives in src/app/settings"}, {0.4}},
        {"see config.yaml now", {"see config", "yaml now"}, {0.1, 0.1}},
        {"paths a/b and c\\d here", {"paths a/b and c\\d here"}, {0.35}},
    };
    for (const Row& r : rows) {
        const auto got = mem::extract_candidates(r.text, "agent_turn:t");
        ASSERT_EQ(got.size(), r.sentences.size()) << r.text;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].text, r.sentences[i]) << r.text;
            EXPECT_NEAR(got[i].importance, r.importance[i], 1e-9) << r.text;
            EXPECT_EQ(got[i].source, "agent_turn:t");
        }
    }
    EXPECT_EQ(mem::extract_candidates("We decided to use PostgreSQL 16", "s")[0].kind, mem::MemoryKind::decision);
    EXPECT_EQ(mem::extract_candidates("I prefer tabs over spaces", "s")[0].kind, mem::MemoryKind::preference);
    EXPECT_EQ(mem::extract_candidates("the server runs on port eighty", "s")[0].kind, mem::MemoryKind::fact);
}

TEST(Capture, ScreeningRedactsRejectsAndFindsConflicts) {
    const mem::CapturePolicy defaults;
    auto screen = [](const std::string& text, mem::CapturePolicy p, std::vector<std::string> existing = {}) {
        return mem::screen_candidates(mem::extract_candidates(text, "s"), existing, p, 1234);
    };
    auto r = screen("the admin password=hunter2 is set", defaults);
    ASSERT_EQ(r.accepted.size(), 1u);
    EXPECT_EQ(r.accepted[0].text, "the admin [REDACTED:credential_assignment] is set");
    EXPECT_EQ(r.accepted[0].redactions, std::vector<std::string>{"credential_assignment"});
    EXPECT_EQ(screen("the apitoken=abc stays", defaults).accepted[0].text, "the api[REDACTED:credential_assignment] stays");
    auto statement = screen("the admin password is hunter2 for now", defaults);
    EXPECT_EQ(statement.accepted[0].text, "the admin password is [REDACTED:credential_statement] for now");
    EXPECT_EQ(statement.accepted[0].redactions, std::vector<std::string>{"credential_statement"});
    EXPECT_EQ(screen("the password reset flow is slow", defaults).accepted[0].text, "the password reset flow is slow");
    auto mail = screen("write to ops@example.com for access", defaults);
    EXPECT_EQ(mail.accepted[0].redactions, std::vector<std::string>{"email"});
    EXPECT_TRUE(mail.accepted[0].sensitive);

    mem::CapturePolicy drop;
    drop.drop_sensitive = true;
    EXPECT_EQ(screen("the admin password=hunter2 is set", drop).rejected.size(), 1u);

    mem::CapturePolicy approval;
    approval.require_approval = true;
    EXPECT_EQ(screen("We decided to use PostgreSQL 16", approval).accepted[0].status, mem::MemoryStatus::pending_approval);
    EXPECT_EQ(screen("Q: Which database", defaults).accepted.size(), 1u);  // 0.3 equals the minimum

    auto c = screen("We use tabs not spaces", defaults, {"we use tabs and spaces"});
    EXPECT_TRUE(mem::conflicts_with("we use tabs not spaces", "we use tabs and spaces"));
    EXPECT_FALSE(mem::conflicts_with("we use tabs not spaces", "we never use spaces"));
    ASSERT_EQ(c.conflicts.size(), 1u);
    EXPECT_EQ(c.conflicts[0].first, "we use tabs and spaces");
    EXPECT_TRUE(screen("We use tabs not spaces", defaults).conflicts.empty());

    const auto pairs = mem::capture_to_json(screen("We decided to use PostgreSQL 16", defaults));
    ASSERT_EQ(pairs.size(), 1u);
    const json meta = json::parse(pairs[0].second);
    EXPECT_EQ(meta["kind"], "decision");
    EXPECT_EQ(meta["status"], "approved");
    EXPECT_EQ(meta["created_unix_ms"], 1234);
    EXPECT_FALSE(meta.contains("redactions"));
    EXPECT_EQ(pairs[0].second.find(' '), std::string::npos) << "compact";
}

// A private key, a bearer token and a dotted token in one turn: none of their
// pieces reaches the store, though they cross line and sentence ends.
TEST_F(MemoryStore, SecretsSplitAcrossSentencesNeverReachTheStore) {
    const std::string pem_body = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC.qoZ2bm9xyz";
    const std::string answer =
        "We decided to use the deploy key below.\n-----BEGIN RSA PRIVATE KEY-----\n" + pem_body +
        "\nAnotherLineOfKey0123456789\n-----END RSA PRIVATE KEY-----\n"
        "The API is called with Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.SflKxwRJSMeKKF2QT4\n"
        "The CI config has token=abc123.def456.ghi789 set. The build uses ninja.";
    const std::string prompt = "How do we deploy? My key -----BEGIN PRIVATE KEY-----\nPromptKeyBody42 was cut";
    vesko::redaction::SecretScope session_secrets;
    session_secrets.add("SessionApiKeyZ9");  // the running session's own key
    EXPECT_GT(mem::capture_turn(*kv, "proj", prompt, answer + " The mirror needs SessionApiKeyZ9 and ghp_0123456789abcdefghijABCDEFGHIJ012345.", "t1"), 0u);
    kv.reset();

    ASSERT_TRUE(vt::have_program("ldb")) << "RocksDB's ldb tool is missing: run scripts/setup.sh (rocksdb-tools)";
    const auto scan = vt::run_command("ldb --db=" + vt::sh_quote(db_path()) + " scan 2>&1");
    ASSERT_EQ(scan.status, 0) << scan.out;
    EXPECT_NE(scan.out.find("The build uses ninja"), std::string::npos) << scan.out;
    for (const char* piece : {"MIIEvQ", "qoZ2bm9", "AnotherLineOfKey", "eyJhbGci", "eyJzdWIi", "SflKxw", "abc123",
                              "def456", "ghi789", "PromptKeyBody", "SessionApiKeyZ9", "ghp_0123"}) {
        EXPECT_EQ(scan.out.find(piece), std::string::npos) << piece << " reached the store:\n" << scan.out;
    }
    EXPECT_NE(scan.out.find("[REDACTED:"), std::string::npos);
}

// Only a window past the budget is redacted. A key the window's end cuts in
// two is no longer recognised; when a long PEM block before it shrank to its
// marker, that piece would land inside the budget unless the window grows.
TEST(Capture, AKeyCutByTheRedactionWindowIsNeverKept) {
    const std::string key = "sk_live_51PLANTEDaBcDeFgHiJkLmNoPq";
    const std::size_t window = mem::kCapturePromptBytes + mem::kRedactSlack;
    const std::string head = "-----BEGIN PRIVATE KEY-----\n";
    const std::string tail = "\n-----END PRIVATE KEY-----\n";
    for (std::size_t inside = 1; inside < key.size(); inside += 3) {
        const std::size_t body = window - inside - head.size() - tail.size();
        const std::string prompt = head + std::string(body, 'M') + tail + key + " and more" + std::string(20000, '.');
        const std::string text = mem::capture_text(prompt, "ok");
        EXPECT_EQ(text.find("PLANTED"), std::string::npos) << inside << ": " << text;
        EXPECT_EQ(text.find("sk_live"), std::string::npos) << inside << ": " << text;
        EXPECT_NE(text.find("[REDACTED:stripe_key] and more"), std::string::npos) << inside << ": " << text;
    }
}

TEST_F(MemoryStore, CaptureCutsOnCharacterBoundariesAndRecallsNextTurn) {
    std::string prompt = "a";
    for (int i = 0; i < 100; ++i) prompt += "\xe2\x82\xac";  // €
    const std::string text = mem::capture_text(prompt, "short");
    const std::string q = text.substr(3, text.find("\nA: ") - 3);
    EXPECT_EQ(q.size(), 1u + 79 * 3 + 3) << "79 whole characters and the ellipsis";
    EXPECT_TRUE(vesko::text::is_valid_utf8(text));
    EXPECT_EQ(mem::capture_text(std::string(240, 'x'), "y"), "Q: " + std::string(240, 'x') + "\nA: y");

    std::string answer = "The staging server runs on Debian 12 with PostgreSQL 16.";
    while (answer.size() < 700) answer += " Überprüfung läuft";
    EXPECT_GT(mem::capture_turn(*kv, "proj", prompt, answer, "t1"), 0u);
    const std::string next = mem::prompt_with_recall(*kv, "proj", "Which PostgreSQL version does staging run?");
    EXPECT_EQ(next.rfind("## Relevant memory\n", 0), 0u) << next;
    EXPECT_NE(next.find("PostgreSQL 16"), std::string::npos);
    EXPECT_NE(next.find("\n\nWhich PostgreSQL version does staging run?"), std::string::npos);
    EXPECT_EQ(mem::prompt_with_recall(*kv, "", "q"), "q");
    EXPECT_EQ(mem::prompt_with_recall(*kv, "other", "q"), "q");
}

}  // namespace
