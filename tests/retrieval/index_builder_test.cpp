// Building the embeddings index over a directory tree.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "retrieval/compute_pool.hpp"
#include "retrieval/embed_budget.hpp"
#include "retrieval/hash_embedder.hpp"
#include "retrieval/index_builder.hpp"
#include "temp_dir.hpp"
#include "trace_capture.hpp"
#include "test_util.hpp"

namespace {

namespace stdfs = std::filesystem;
using vesko::rag::build_index_from_dir;
using vesko::testing::TempDir;
using vesko::testing::TraceCapture;
using vesko::testing::write_text;

// Collects entry ids into a set, so a duplicate id would collapse and not show in the counts.
std::set<std::string> ids_of(const vesko::rag::Index& index) {
    std::set<std::string> out;
    for (const auto& e : index.entries()) out.insert(e.id);
    return out;
}

using vesko::testing::repeat;

class IndexBuilder : public ::testing::Test {
protected:
    std::shared_ptr<const vesko::rag::Embedder> hashing_ = std::make_shared<vesko::rag::HashEmbedder>(64);
    vesko::Px1 pool_{3};
    TempDir tmp_;
};

// File selection rules. Extensions match regardless of case (data.JSON is kept), but PNG and
// extensionless files are not text kinds. A file of exactly 524288 bytes is kept, while 600 KiB is
// not. A NUL byte excludes a file. The empty file is counted as read but gives no chunks.
TEST_F(IndexBuilder, KeepsTextKindsOnlyAndCountsTheFilesItRead) {
    const stdfs::path root = tmp_ / "proj";
    write_text(root / "Makefile", "all:\n\techo hi\n");
    write_text(root / "image.PNG", "not really a picture\n");
    write_text(root / "data.JSON", "{\"key\": \"value\"}\n");
    write_text(root / "big.txt", std::string(600 * 1024, 'a'));
    write_text(root / "exact.md", std::string(524288, 'b'));
    write_text(root / "nul.txt", std::string("text\0more", 9));
    write_text(root / "empty.txt", "");
    TraceCapture trace(2);
    // Arguments: root, embedder, file limit (400), chunk size in bytes (1200) and pool.
    const auto index = build_index_from_dir(root.string(), hashing_, 400, 1200, pool_);
    ASSERT_NE(index, nullptr);
    std::set<std::string> files;
    // Ids of a split file end in `#n`; cutting at `#` leaves the file path. An unsplit file's id
    // is its bare path, which has no `#`.
    for (const std::string& id : ids_of(*index)) files.insert(id.substr(0, id.find('#')));
    EXPECT_EQ(files, (std::set<std::string>{"data.JSON", "exact.md"}));
    const auto done = trace.in_area("rag.index.completed");
    ASSERT_EQ(done.size(), 1u);
    // data.JSON, exact.md (437 chunks of 1200 bytes and one of 448) and the empty file.
    EXPECT_NE(done[0].find("files=3 chunks=438"), std::string::npos) << done[0];
}

// Skipped directory names (build, node_modules, third_party, .git) are compared with whole path
// components below the root. The root's own `build` ancestor does not count, and rebuild.md or
// buildinfo.md survive. `src/build` is skipped at any depth.
TEST_F(IndexBuilder, SkippedDirectoriesAreJudgedBelowTheRootByWholeName) {
    // The project itself lies under a folder named "build": its files count.
    const stdfs::path root = tmp_ / "build" / "rebuild" / "proj";
    write_text(root / "src" / "a.py", "print('a')\n");
    write_text(root / "docs" / "rebuild.md", "# Rebuilding\n");
    write_text(root / "docs" / "buildinfo.md", "# Info\n");
    write_text(root / "build" / "gen.py", "x = 1\n");
    write_text(root / "src" / "build" / "deep.py", "x = 2\n");
    write_text(root / "node_modules" / "m" / "index.js", "function f() {}\n");
    write_text(root / "third_party" / "lib.c", "int f(void) { return 0; }\n");
    write_text(root / ".git" / "notes.md", "# not project text\n");
    const auto index = build_index_from_dir(root.string(), hashing_, 400, 1200, pool_);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(ids_of(*index), (std::set<std::string>{"src/a.py", "docs/rebuild.md", "docs/buildinfo.md"}));
}

// No symbolic link is indexed. A link to an outside file, a linked directory and even a link to a
// file inside the root all leave `inside.md` as the only id.
TEST_F(IndexBuilder, LinksNeverLeadOutOfTheRoot) {
    const stdfs::path root = tmp_ / "proj";
    const stdfs::path outside = tmp_ / "outside";
    write_text(outside / "secret.md", "private notes outside the project\n");
    write_text(root / "inside.md", "project notes\n");
    stdfs::create_symlink(outside / "secret.md", root / "leak.md");
    stdfs::create_directory_symlink(outside, root / "linked_dir");
    stdfs::create_symlink("inside.md", root / "alias.md");
    const auto index = build_index_from_dir(root.string(), hashing_, 400, 1200, pool_);
    ASSERT_NE(index, nullptr);
    for (const auto& e : index->entries()) {
        EXPECT_EQ(e.text.find("private"), std::string::npos) << e.id;
        EXPECT_EQ(e.id, "inside.md");
    }
    EXPECT_FALSE(index->entries().empty());
}

// notes.txt has 300 lines of 10 bytes. Chunks of 1200 bytes hold 120 lines each, placed at 1-120,
// 121-240 and 241-300 (600 bytes). x.py is a single unsplit entry with place 0-0. app.js is only
// 59 bytes yet is cut at its blank line into 29 and 30 bytes.
TEST_F(IndexBuilder, NamesChunksByRelativePathAndNumberAndPlacesThemByLine) {
    const stdfs::path root = tmp_ / "proj";
    write_text(root / "notes.txt", repeat("123456789\n", 300));
    write_text(root / "src" / "x.py", "a = 1\nb = 2\nc = 3\n");
    write_text(root / "app.js", "function a() {\n  return 1;\n}\n\nfunction b() {\n  return 2;\n}\n");
    const auto index = build_index_from_dir(root.string(), hashing_, 400, 1200, pool_);
    ASSERT_NE(index, nullptr);
    std::map<std::string, std::size_t> sizes;
    for (const auto& e : index->entries()) {
        sizes[e.id] = e.text.size();
        // Each entry gets a 64-float vector from the fixture's hash embedder.
        EXPECT_EQ(index->embedding_of(e).size(), 64u) << e.id;
    }
    EXPECT_EQ(sizes, (std::map<std::string, std::size_t>{{"notes.txt#0", 1200},
                                                          {"notes.txt#1", 1200},
                                                          {"notes.txt#2", 600},
                                                          {"src/x.py", 18},
                                                          {"app.js#0", 29},
                                                          {"app.js#1", 30}}));
    // The file each came from, and the lines of a piece of a longer file (the
    // blank line between the two blocks of app.js starts the second one).
    std::map<std::string, std::string> places;
    for (const auto& e : index->entries()) {
        places[e.id] = e.place.file + ":" + std::to_string(e.place.line_start) + "-" + std::to_string(e.place.line_end);
    }
    EXPECT_EQ(places, (std::map<std::string, std::string>{{"notes.txt#0", "notes.txt:1-120"},
                                                           {"notes.txt#1", "notes.txt:121-240"},
                                                           {"notes.txt#2", "notes.txt:241-300"},
                                                           {"src/x.py", "src/x.py:0-0"},
                                                           {"app.js#0", "app.js:1-3"},
                                                           {"app.js#1", "app.js:4-7"}}));
}

// 30 one-chunk .md files spread over d0 to d2, plus 5 .bin files. With a limit of 10, exactly 10
// files are read, each giving one chunk.
TEST_F(IndexBuilder, StopsAtTheFileLimit) {
    const stdfs::path root = tmp_ / "proj";
    for (int i = 0; i < 30; ++i) write_text(root / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i) + ".md"), "x\n");
    for (int i = 0; i < 5; ++i) write_text(root / ("skip" + std::to_string(i) + ".bin"), "y\n");
    TraceCapture trace(2);
    const auto index = build_index_from_dir(root.string(), hashing_, 10, 1200, pool_);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(ids_of(*index).size(), 10u);
    const auto done = trace.in_area("rag.index.completed");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_NE(done[0].find("files=10 chunks=10"), std::string::npos) << done[0];
}

// Throws on the first `failures` calls for one text, then embeds it.
class FlakyEmbedder : public vesko::rag::Embedder {
public:
    // `failures` is how many calls for `flaky_text` throw before it starts embedding.
    FlakyEmbedder(std::string flaky_text, int failures) : flaky_(std::move(flaky_text)), failures_(failures) {}
    std::vector<float> embed(std::string_view text) const override {
        // `calls_++` is evaluated only for the flaky text, because `&&` short-circuits. Other
        // texts never use up the failures.
        if (text == flaky_ && calls_++ < failures_) throw std::runtime_error("endpoint hiccup");
        return {1.0f, 0.0f};
    }
    std::int32_t dim() const override { return 2; }

private:
    std::string flaky_;
    int failures_;
    mutable std::atomic<int> calls_{0};
};

// With 1 failure the single retry succeeds, so the chunk has a 2-float embedding and one error
// event is logged. With 5 failures both attempts throw, so the chunk stays with an empty embedding
// and two events. Every event carries the exception message, and the first names a `rag.embed.`
// area.
TEST_F(IndexBuilder, RetriesAThrowingEmbeddingOnceThenKeepsTheChunkWithoutOne) {
    const stdfs::path root = tmp_ / "proj";
    write_text(root / "flaky.md", "flaky text\n");
    write_text(root / "steady.md", "steady text\n");
    struct Case {
        int failures;
        std::size_t embedding_size;
        std::size_t error_events;
    };
    for (const Case& c : {Case{1, 2, 1}, Case{5, 0, 2}}) {
        TraceCapture trace(4);
        const auto index =
            build_index_from_dir(root.string(), std::make_shared<FlakyEmbedder>("flaky text\n", c.failures), 400, 1200);
        ASSERT_NE(index, nullptr);
        ASSERT_EQ(index->size(), 2u);
        for (const auto& e : index->entries()) {
            EXPECT_EQ(index->embedding_of(e).size(), e.id == "flaky.md" ? c.embedding_size : 2u) << e.id;
        }
        const auto errors = trace.in_area("worker");
        ASSERT_EQ(errors.size(), c.error_events);
        for (const std::string& e : errors) EXPECT_NE(e.find(": endpoint hiccup"), std::string::npos) << e;
        EXPECT_NE(errors[0].find("rag.embed."), std::string::npos) << errors[0];
        // Found by keywords still.
        EXPECT_FALSE(index->search("flaky", 1, 0.0f).empty());
    }
}

// An endpoint that never answers in time: every call times out.
class TimingOutEmbedder : public vesko::rag::Embedder {
public:
    // Goes through `embed_within` with default limits, so both entry points count calls and time
    // out alike.
    std::vector<float> embed(std::string_view text) const override { return embed_within(text, {}).vector; }
    vesko::rag::EmbedOutcome embed_within(std::string_view, const vesko::rag::EmbedLimits&) const override {
        ++calls;
        // Reports a time-out at once with no vector, so the test never actually waits.
        return {{}, vesko::rag::EmbedStatus::timed_out};
    }
    std::int32_t dim() const override { return 2; }
    mutable std::atomic<int> calls{0};
};

// After three time-outs in a row the breaker stops the step: the rest of
// the chunks are not sent (a call or so already under way on the other
// thread may still end), every chunk stays found by keywords, and queries
// no longer wait on the embedder.
TEST_F(IndexBuilder, TheBreakerStopsCallingAnEmbedderThatTimesOut) {
    const stdfs::path root = tmp_ / "proj";
    for (int i = 0; i < 20; ++i) write_text(root / ("f" + std::to_string(i) + ".md"), "word" + std::to_string(i) + "\n");
    auto embedder = std::make_shared<TimingOutEmbedder>();
    vesko::Px1 two{1};  // the calling thread and one worker
    // A 0 ms deadline means no deadline here; only three time-outs in a row can stop the budget.
    vesko::rag::EmbedBudget budget(std::chrono::milliseconds(0), 3);
    vesko::rag::IndexReport report;
    const auto index = build_index_from_dir(root.string(), embedder, 400, 1200, budget, report, &two);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(budget.stop(), vesko::rag::EmbedBudget::Stop::breaker);
    // The breaker opens at the third time-out. At most one more call may already be running on the
    // other thread.
    EXPECT_GE(embedder->calls.load(), 3);
    EXPECT_LE(embedder->calls.load(), 4);
    EXPECT_EQ(report.files, 20u);
    EXPECT_EQ(report.chunks, 20u);
    // The breaker stopped embedding before any vector was made, so every chunk and every file
    // counts as unembedded.
    EXPECT_EQ(report.unembedded_chunks, 20u);
    EXPECT_EQ(report.unembedded_files, 20u);
    const int before = embedder->calls.load();
    const auto hits = index->search("word7", 1, 0.0f);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, "f7.md");
    // The call count is unchanged, so the keyword search never called the stopped embedder.
    EXPECT_EQ(embedder->calls.load(), before);
}

// The budget's rules, one sequence of outcomes per row.
TEST(EmbedBudget, OpensTheBreakerOnlyOnTimeOutsInARow) {
    using vesko::rag::EmbedStatus;
    using Stop = vesko::rag::EmbedBudget::Stop;
    constexpr EmbedStatus T = EmbedStatus::timed_out, A = EmbedStatus::answered, F = EmbedStatus::failed;
    struct Case {
        const char* name;
        std::vector<EmbedStatus> outcomes;
        Stop stop;
    };
    // An answer resets the run of time-outs, so T T A T T ends with a run of only 2. A failure
    // neither counts nor resets it, so T F T T still reaches 3.
    const Case cases[] = {
        {"three in a row", {T, T, T}, Stop::breaker},
        {"an answer ends the run", {T, T, A, T, T}, Stop::none},
        {"another failure does not", {T, F, T, T}, Stop::breaker},
        {"answers only", {A, A, A, A}, Stop::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vesko::rag::EmbedBudget budget(std::chrono::milliseconds(0), 3);
        for (const EmbedStatus s : c.outcomes) budget.record(s);
        EXPECT_EQ(budget.stop(), c.stop);
        EXPECT_EQ(budget.open(), c.stop == Stop::none);
        const auto limits = budget.limits();
        // The limits share a cancel flag that is set once the budget stops, so calls still in
        // flight can see the stop.
        EXPECT_EQ(limits.cancel->load(), c.stop != Stop::none);
    }
    // Past the deadline the budget is closed, and says why.
    vesko::rag::EmbedBudget brief(std::chrono::milliseconds(1), 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(brief.open());
    EXPECT_EQ(brief.stop(), Stop::deadline);
    // No breaker at all when asked for none.
    vesko::rag::EmbedBudget unbounded;
    // A default budget has no breaker, so ten time-outs leave it open.
    for (int i = 0; i < 10; ++i) unbounded.record(T);
    EXPECT_TRUE(unbounded.open());
}

// A null embedder is rejected even for a valid directory. A regular file or a missing path is
// rejected as an invalid directory. Each rejection returns null and emits exactly one
// `rag.index.rejected` event. An empty directory with an embedder is not rejected: it yields an
// empty index and a completed event with zero files and chunks.
TEST_F(IndexBuilder, RejectsAMissingEmbedderOrARootThatIsNoDirectory) {
    write_text(tmp_ / "file.md", "x\n");
    stdfs::create_directory(tmp_ / "empty");
    struct Case {
        std::string root;
        bool with_embedder;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {(tmp_ / "empty").string(), false, "reason=embedder_unavailable"},
        {(tmp_ / "file.md").string(), true, "reason=invalid_directory"},
        {(tmp_ / "missing").string(), true, "reason=invalid_directory"},
    };
    for (const Case& c : cases) {
        TraceCapture trace(3);
        EXPECT_EQ(build_index_from_dir(c.root, c.with_embedder ? hashing_ : nullptr, 400, 1200, pool_), nullptr);
        const auto events = trace.in_area("rag.index.rejected");
        ASSERT_EQ(events.size(), 1u) << c.root;
        EXPECT_NE(events[0].find(c.reason), std::string::npos) << events[0];
    }
    TraceCapture trace(2);
    const auto empty = build_index_from_dir((tmp_ / "empty").string(), hashing_, 400, 1200, pool_);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->size(), 0u);
    const auto done = trace.in_area("rag.index.completed");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_NE(done[0].find("files=0 chunks=0"), std::string::npos);
}

}  // namespace
