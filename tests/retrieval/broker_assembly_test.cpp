/*
 * Tests build_broker: which providers it assembles from BuildOptions, in what order and with what
 * weights, and how the RAG index cache, keyed by the ordered directory list, counts builds and
 * evicts entries. The helpers read provider names in order and run a single named provider's
 * search. The cache size limit is overridden by writing straight into env_int_cache under its
 * lock, and the override is erased at the end of the test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/env_int.hpp"
#include "kv/store.hpp"
#include "memory/store.hpp"
#include "retrieval/broker_assembly.hpp"
#include "retrieval/evidence.hpp"
#include "retrieval/lexical_index.hpp"
#include "temp_dir.hpp"
#include "tools/file_index.hpp"

namespace vesko::retrieval {
namespace {

using vesko::testing::TempDir;
using vesko::testing::write_text;

// Keeps registration order, so a comparison checks both which providers exist and their order.
std::vector<std::string> names(const Broker& b) {
    std::vector<std::string> out;
    for (const auto& p : b.providers()) out.push_back(p.name);
    return out;
}

// Searches through the first provider with that name; an unknown name records a non-fatal failure
// and returns no hits, so later assertions fail instead of indexing an empty result.
std::vector<Hit> ask(const Broker& b, const std::string& provider, const std::string& query, int k) {
    for (const auto& p : b.providers())
        if (p.name == provider) return p.search(query, k);
    ADD_FAILURE() << "no provider " << provider;
    return {};
}

// Both directories are indexed, which costs two builds, but only the non-empty index becomes a
// provider, so the numbering starts at "rag:0".
TEST(BuildBroker, RagIndexesAreCachedByDirectoryListAndEmptyOnesDropped) {
    TempDir empty, docs, more;
    // A subfolder with no files in it, so this index reports 0 files and 0 chunks.
    std::filesystem::create_directories(empty / "nothing");
    write_text(docs / "guide.md", "The circuit breaker opens after repeated provider failures.\n");
    write_text(more / "notes.txt", "Reciprocal rank fusion merges ranked lists.\n");

    BuildOptions options;
    options.rag_dirs = {empty.str(), docs.str()};
    // Each folder built is reported, in order; a cached one is not.
    std::vector<std::string> built;
    options.on_folder_indexed = [&built](const vesko::retrieval::FolderIndexed& f) {
        built.push_back(f.dir + " " + std::to_string(f.report.files) + "/" + std::to_string(f.report.chunks));
    };
    // The build counter is process-wide, so the test checks deltas from this baseline.
    const std::uint64_t before = rag_index_builds();
    const Broker first = build_broker(options);
    EXPECT_EQ(names(first), std::vector<std::string>{"rag:0"});  // numbered among the kept indexes
    EXPECT_EQ(rag_index_builds(), before + 2);
    // Each report reads "dir files/chunks": the empty folder gives 0/0, and the one short guide
    // gives 1 file and 1 chunk.
    EXPECT_EQ(built, (std::vector<std::string>{empty.str() + " 0/0", docs.str() + " 1/1"}));
    // Located for the project: relative inside it, absolute without one.
    const auto hits = ask(first, "rag:0", "circuit breaker failures", 5);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].id, "guide.md");
    // With no project root the locator holds the directory's canonical absolute path.
    EXPECT_EQ(hit_locator(hits[0]), "[file:" + std::filesystem::canonical(docs.path()).string() + "/guide.md]");
    // The project root changes only how hits are located, not the cache key, as the unchanged
    // build count below shows.
    options.project_root = docs.str();
    const auto inside = ask(build_broker(options), "rag:0", "circuit breaker failures", 5);
    ASSERT_FALSE(inside.empty());
    EXPECT_EQ(hit_locator(inside[0]), "[file:guide.md]");
    EXPECT_EQ(rag_index_builds(), before + 2);  // the same key: no second build
    // A cache hit also fires no folder callback.
    EXPECT_EQ(built.size(), 2u);
    // The same two directories in reverse order form a new key, so both are built again (+2).
    options.rag_dirs = {docs.str(), empty.str()};
    EXPECT_EQ(names(build_broker(options)), std::vector<std::string>{"rag:0"});
    EXPECT_EQ(rag_index_builds(), before + 4);  // another order is another key

    // With room for one key, storing a key evicts every other, smaller or not.
    // The limit is read once per process, so the test sets the read value.
    auto& env = env_int_cache();
    {
        // Taken under the exclusive lock, because the cache's readers hold the shared side.
        std::unique_lock<std::shared_mutex> lock(env.lock);
        env.values["VESKO_RAG_CACHE_MAX_ENTRIES"] = 1;
    }
    // The sequence more, docs, more: with room for one key, each build leaves only its own key,
    // including the return to a key that was evicted.
    for (const auto& dirs : {std::vector<std::string>{more.str()}, std::vector<std::string>{docs.str()},
                             std::vector<std::string>{more.str()}}) {
        options.rag_dirs = dirs;
        EXPECT_EQ(names(build_broker(options)), std::vector<std::string>{"rag:0"});
        const auto keys = rag_index_cache_keys();
        ASSERT_EQ(keys.size(), 1u);
        // rfind with position 0 is a starts-with test: the key begins with the first directory
        // followed by the separator byte.
        EXPECT_EQ(keys[0].rfind(dirs[0] + "\x1F", 0), 0u) << keys[0];
    }
    // Erased so the one-entry limit does not outlive this test.
    std::unique_lock<std::shared_mutex> lock(env.lock);
    env.values.erase("VESKO_RAG_CACHE_MAX_ENTRIES");
}

// Checks that memory, lexical and file-index sources give the providers memory, codebase and
// fileindex in that order, with their weights and hit locators.
TEST(BuildBroker, MemoryCodebaseAndFileIndexProviders) {
    TempDir dir;
    kv::Store kv((dir / "kv").string());
    ASSERT_TRUE(kv.is_open());
    memory::Store memories(&kv, 512, 1000);
    // One memory in namespace "notes" with a fixed id, which reappears in the locator below.
    memories.add("notes", "the deploy script lives in tools", "{}", "m0000000000000001");
    // Twelve files, more than the eight returned when k is 0, so that default cap shows.
    for (int i = 0; i < 12; ++i) write_text(dir / "tree" / ("file" + std::to_string(i) + ".c"), "x");
    auto files = std::make_shared<fileindex::Index>();
    files->build((dir / "tree").string(), fileindex::kEntryLimit);
    LexicalIndex lexical = LexicalIndex::build({{"src/a.c", 12, 20, "int parse_json(void);"}});

    BuildOptions options;
    options.memory_store = &memories;
    // An empty namespace leaves out the memory provider even though a store is given.
    options.memory_namespace = "";
    options.file_index = files;
    options.lexical_index = &lexical;
    EXPECT_EQ(names(build_broker(options)), (std::vector<std::string>{"codebase", "fileindex"}));

    options.memory_namespace = "notes";
    const Broker broker = build_broker(options);
    EXPECT_EQ(names(broker), (std::vector<std::string>{"memory", "codebase", "fileindex"}));
    // Weights follow provider order: memory 0.8, codebase 1.1, fileindex 0.6.
    EXPECT_DOUBLE_EQ(broker.providers()[0].weight, 0.8);
    EXPECT_DOUBLE_EQ(broker.providers()[1].weight, 1.1);
    EXPECT_DOUBLE_EQ(broker.providers()[2].weight, 0.6);

    const auto memory_hits = ask(broker, "memory", "deploy script", 5);
    ASSERT_EQ(memory_hits.size(), 1u);
    EXPECT_EQ(hit_locator(memory_hits[0]), "[kb:notes/m0000000000000001]");
    EXPECT_EQ(memory_hits[0].provider, "memory");

    // The query's two words find the entry that spells them joined by an underscore; the id
    // carries the start line, and the locator carries the line range 12 to 20.
    const auto code_hits = ask(broker, "codebase", "parse json", 5);
    ASSERT_EQ(code_hits.size(), 1u);
    EXPECT_EQ(code_hits[0].id, "src/a.c:12");
    EXPECT_EQ(hit_locator(code_hits[0]), "[file:src/a.c:L12-L20]");

    EXPECT_EQ(ask(broker, "fileindex", "file", 0).size(), 8u);  // k 0 asks for 8
    EXPECT_EQ(ask(broker, "fileindex", "file", 3).size(), 3u);
    // File-index hits carry their path both as text and as span source.
    EXPECT_EQ(ask(broker, "fileindex", "file", 3)[0].text, ask(broker, "fileindex", "file", 3)[0].span.source);

    // Nothing to search: no provider at all.
    EXPECT_TRUE(build_broker(BuildOptions{}).providers().empty());
    // An empty file index, with no lexical index and no memory store, also yields no providers, so
    // empty sources are dropped rather than registered.
    options.file_index = std::make_shared<fileindex::Index>();
    options.lexical_index = nullptr;
    options.memory_store = nullptr;
    EXPECT_TRUE(build_broker(options).providers().empty());
}

}  // namespace
}  // namespace vesko::retrieval
