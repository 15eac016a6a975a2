// The keyword part of the embeddings index against an independent BM25
// (k1 1.5, b 0.75) computed with numpy over the same documents.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "retrieval/hash_embedder.hpp"
#include "retrieval/vector_index.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

namespace vesko::rag {
namespace {

TEST(Bm25Oracle, KeywordScoresMatchNumpy) {
    const std::string python = "/usr/bin/python3";
    // Fails early with a setup hint when numpy is missing, instead of failing later on a Python
    // error.
    ASSERT_EQ(testing::run_command(python + " -c 'import numpy' 2>/dev/null").status, 0)
        << "python3-numpy is missing: run scripts/setup.sh";
    const std::vector<std::string> vocab = {"broker", "circuit", "fusion", "rank", "index", "chunk", "query", "embed"};
    std::vector<std::string> docs;
    for (int d = 0; d < 12; ++d) {
        std::string text;
        // Builds the same 12 documents on every run, each 3 to 13 words long, with a comma after
        // every fourth word. For d=0 it gives "broker, circuit index ".
        for (int w = 0; w < 3 + (d * 7) % 11; ++w) text += vocab[(d * 3 + w * w) % vocab.size()] + (w % 4 ? " " : ", ");
        docs.push_back(text + "x");  // one-letter words are no tokens
    }
    // Python lowercases the query and drops repeated terms, so the index must also count "circuit"
    // once.
    const std::string query = "Circuit broker circuit fusion";

    // Empty embeddings: the entries score by keywords alone, 0.5 x bm25 / best.
    Index index(std::make_shared<HashEmbedder>(64));
    // With empty vectors, each score comes from keywords alone and is scaled to 0.5 times bm25
    // over the best score.
    for (std::size_t i = 0; i < docs.size(); ++i) index.add_with_vec("d" + std::to_string(i), docs[i], {});

    testing::TempDir dir;
    std::ofstream(dir / "docs.json") << nlohmann::json{{"docs", docs}, {"query", query}}.dump();
    std::ofstream(dir / "bm25.py") << R"(import json, re, sys
import numpy as np
spec = json.load(open(sys.argv[1]))
tok = lambda t: re.findall(r'[a-z0-9]{2,}', t.lower())
docs = [tok(d) for d in spec['docs']]
terms = list(dict.fromkeys(tok(spec['query'])))
tf = np.array([[d.count(t) for t in terms] for d in docs], dtype=np.float64)
dl = np.array([len(d) for d in docs], dtype=np.float64)
n = len(docs)
df = (tf > 0).sum(axis=0)
idf = np.log((n - df + 0.5) / (df + 0.5) + 1.0)
k1, b = 1.5, 0.75
denom = tf + k1 * (1 - b + b * dl[:, None] / dl.mean())
bm25 = (tf * (k1 + 1) / denom * idf).sum(axis=1)
print(json.dumps(list(0.5 * bm25 / bm25.max())))
)";
    const auto run = testing::run_command(python + " " + (dir / "bm25.py").string() + " " + (dir / "docs.json").string());
    ASSERT_EQ(run.status, 0) << run.out;
    const auto expected = nlohmann::json::parse(run.out);

    // Asking for 100 hits with minimum score 0 returns every match. The count must equal the
    // number of documents whose expected score is positive, so documents scoring zero are left
    // out.
    const auto hits = index.search(query, 100, 0.0f);
    std::size_t scored = 0;
    for (std::size_t i = 0; i < docs.size(); ++i) scored += expected[i].get<double>() > 0 ? 1 : 0;
    ASSERT_GT(scored, 3u);
    ASSERT_EQ(hits.size(), scored);
    for (const Hit& h : hits) {
        // Ids are "d" plus the document's position, so the number after "d" indexes both docs and
        // expected.
        const std::size_t i = std::stoul(h.id.substr(1));
        EXPECT_NEAR(h.score, expected[i].get<double>(), 1e-5) << h.id << ": " << docs[i];
    }
}

}  // namespace
}  // namespace vesko::rag
