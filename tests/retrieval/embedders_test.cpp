// The two embedders: the hashing embedder and the embeddings index's scores
// held against numpy and xxhsum; the remote embedder against a loopback
// OpenAI-compatible endpoint written in python3.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "memory/term_vector.hpp"
#include "python_peer.hpp"
#include "retrieval/embedder_factory.hpp"
#include "retrieval/hash_embedder.hpp"
#include "retrieval/openai_embedder.hpp"
#include "retrieval/vector_index.hpp"
#include "trace_capture.hpp"

namespace {

using vesko::rag::HashEmbedder;
using vesko::rag::Index;
using vesko::rag::OpenAIEmbedder;
using vesko::testing::EmbeddingsServer;
using vesko::testing::TraceCapture;

// Sixteen lowercase, zero-padded hex digits, the form the oracle's digests use.
std::string hex16(std::uint64_t v) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

// A small dimension makes buckets collide, which must simply add up.
TEST(HashingOracle, TermHashesVectorsAndHybridScoresMatchNumpyAndXxhsum) {
    // Lists the external programs that were not found; the test fails rather than skips when any
    // are missing.
    const std::string missing = vesko::testing::missing_oracle_programs();
    ASSERT_TRUE(missing.empty()) << "this test needs " << missing;

    constexpr int kDim = 16;
    const std::vector<std::string> texts = {
        "Hello, HELLO world",
        "a b c",                                        // no tokens at all
        "na\xc3\xafve world of words and more words",   // bytes above 0x7F split words
        "parse_json reads JSON; parse json again",
        "x1 y22 z333 hello hello hello hello hello",
        "The index ranks chunks by embeddings and keywords",
        "unrelated text about gardening tomatoes",
        "world world world world",
    };
    const std::string query = "hello world json words";
    // The oracle returns per-token hashes, per-text vectors and per-text hybrid scores for the
    // query.
    const nlohmann::json oracle = vesko::testing::run_score_oracle({{"dim", kDim}, {"texts", texts}, {"query", query}});
    ASSERT_TRUE(oracle.is_object());

    for (const auto& [token, digest] : oracle["hashes"].items()) {
        EXPECT_EQ(hex16(vesko::rag::term_hash(token)), digest.get<std::string>()) << token;
    }

    auto embedder = std::make_shared<HashEmbedder>(kDim);
    Index index(embedder);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Each vector is checked bucket by bucket within 1e-6 and then added as given, so the
        // search scores the same vectors the oracle saw.
        const std::vector<float> v = embedder->embed(texts[i]);
        const auto& expected = oracle["vectors"][i];
        ASSERT_EQ(v.size(), expected.size());
        for (std::size_t d = 0; d < v.size(); ++d) {
            EXPECT_NEAR(v[d], expected[d].get<double>(), 1e-6) << "text " << i << " bucket " << d;
        }
        index.add_with_vec(std::to_string(i), texts[i], v);
    }

    // k is above the text count and the floor of -1.0 lets every text through, so all eight come
    // back, including those that share no token with the query.
    const auto hits = index.search(query, 100, -1.0f);
    ASSERT_EQ(hits.size(), texts.size());
    for (std::size_t r = 0; r < hits.size(); ++r) {
        if (r > 0) {
            EXPECT_GE(hits[r - 1].score, hits[r].score);
        }
        // Ids are the text indexes, used to find each text's expected score.
        const std::size_t i = std::stoul(hits[r].id);
        EXPECT_NEAR(hits[r].score, oracle["scores"][i].get<double>(), 1e-5) << "text " << i;
    }
}

// dim() reports the value as given, but embedding with a non-positive dimension gives 512 buckets;
// even empty text fills the set dimension.
TEST(HashEmbedder, KeepsItsDimensionAndTreatsNonPositiveAs512) {
    const HashEmbedder zero(0), negative(-3), small(7);
    EXPECT_EQ(zero.dim(), 0);
    EXPECT_EQ(zero.embed("hello").size(), 512u);
    EXPECT_EQ(negative.embed("hello").size(), 512u);
    EXPECT_EQ(small.embed("").size(), 7u);
}

// One loopback server serves the whole suite, created in SetUpTestSuite and deleted in
// TearDownTestSuite; SetUp clears its recorded requests so each test sees only its own.
class RemoteEmbedder : public ::testing::Test {
protected:
    static constexpr int kDim = 4;
    static void SetUpTestSuite() { server_ = new EmbeddingsServer(kDim); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(server_, nullptr);
        server_->clear();
    }
    static EmbeddingsServer* server_;
};

EmbeddingsServer* RemoteEmbedder::server_ = nullptr;

TEST_F(RemoteEmbedder, SendsTheWireRequestAndReturnsTheUnitVector) {
    const std::string secret = "sk-test-0123456789-SECRET";
    TraceCapture trace(0);
    struct Case {
        std::string base_suffix;
        std::string path;
    };
    // Trailing slashes are trimmed, an existing /v1 is not doubled, and any other base path gets
    // /v1/embeddings appended.
    const std::vector<Case> cases = {
        {"", "/v1/embeddings"},
        {"/", "/v1/embeddings"},
        {"/v1", "/v1/embeddings"},
        {"/v1///", "/v1/embeddings"},
        {"/api", "/api/v1/embeddings"},
    };
    for (const Case& c : cases) {
        server_->clear();
        const OpenAIEmbedder embedder(server_->base() + c.base_suffix, secret, "embed-small", kDim);
        const std::vector<float> v = embedder.embed("hello \xc3\xa9t\xc3\xa9");
        ASSERT_EQ(v.size(), 4u) << c.base_suffix;
        // 0.6 and 0.8 already give unit length (0.36 + 0.64 = 1), so the remaining components are
        // 0.
        EXPECT_FLOAT_EQ(v[0], 0.6f);
        EXPECT_FLOAT_EQ(v[1], 0.8f);
        EXPECT_FLOAT_EQ(v[2], 0.0f);

        const auto requests = server_->requests();
        ASSERT_EQ(requests.size(), 1u) << c.base_suffix;
        const auto& r = requests[0];
        EXPECT_EQ(r["path"], c.path) << c.base_suffix;
        EXPECT_EQ(r["headers"]["content-type"], "application/json");
        EXPECT_EQ(r["headers"]["authorization"], "Bearer " + secret);
        // The body puts input before model, and the text's bytes appear unescaped.
        EXPECT_EQ(r["body"], "{\"input\":\"hello \xc3\xa9t\xc3\xa9\",\"model\":\"embed-small\"}");
    }
    // No trace record may contain the API key.
    for (const std::string& record : trace.taken()) {
        EXPECT_EQ(record.find(secret), std::string::npos) << record;
    }

    server_->clear();
    // With an empty key the request carries no authorization header.
    const OpenAIEmbedder keyless(server_->base(), "", "embed-small", kDim);
    EXPECT_EQ(keyless.embed("hello").size(), 4u);
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0]["headers"].contains("authorization"));
}

// Each text makes the test server answer in a particular broken way; every failure must return an
// empty vector and exactly one trace event naming its stage or reason, and the request count shows
// whether the server was reached.
TEST_F(RemoteEmbedder, EveryFailureIsAnEmptyVectorWithItsStage) {
    struct Case {
        std::string base;
        std::string text;
        std::string area;
        std::string message;
        std::size_t requests;
    };
    const std::string base = server_->base();
    const std::vector<Case> cases = {
        {base, "status-500", "rag.embedding.failed", "stage=http_status", 1},
        {base, "not-json", "rag.embedding.failed", "stage=response_shape", 1},
        {base, "data-empty", "rag.embedding.failed", "stage=response_shape", 1},
        {base, "data-string", "rag.embedding.failed", "stage=response_shape", 1},
        {base, "data-object", "rag.embedding.failed", "stage=response_shape", 1},
        {base, "bad-number", "rag.embedding.failed", "stage=decode_vector", 1},
        {base, "short", "rag.embedding.failed", "stage=dimension_check", 1},
        // Nothing listens on port 1 of loopback here.
        {"http://127.0.0.1:1", "hello", "rag.embedding.failed", "stage=transport", 0},
        {"http://169.254.169.254/latest", "hello", "rag.embedding.rejected", "reason=url_policy", 0},
        {"file:///etc", "hello", "rag.embedding.rejected", "reason=url_policy", 0},
    };
    for (const Case& c : cases) {
        server_->clear();
        TraceCapture trace(3);
        const OpenAIEmbedder embedder(c.base, "k", "m", kDim);
        EXPECT_TRUE(embedder.embed(c.text).empty()) << c.text;
        const auto events = trace.in_area(c.area);
        ASSERT_EQ(events.size(), 1u) << c.text << " " << c.base;
        EXPECT_NE(events[0].find(c.message), std::string::npos) << events[0];
        EXPECT_EQ(server_->requests().size(), c.requests) << c.text;
    }
}

// Empty input, an empty model or an empty base URL each return an empty vector without a request,
// while invalid UTF-8 throws instead.
TEST_F(RemoteEmbedder, SendsNothingForEmptyInputsAndThrowsOnInvalidUtf8) {
    EXPECT_TRUE(OpenAIEmbedder(server_->base(), "", "m", kDim).embed("").empty());
    EXPECT_TRUE(OpenAIEmbedder(server_->base(), "", "", kDim).embed("hello").empty());
    EXPECT_TRUE(OpenAIEmbedder("", "", "m", kDim).embed("hello").empty());
    EXPECT_ANY_THROW(OpenAIEmbedder(server_->base(), "", "m", kDim).embed("bad \xff byte"));
    // None of these calls reached the server, including the one that threw.
    EXPECT_TRUE(server_->requests().empty());
    // A dimension of 0 falls back to 1536.
    EXPECT_EQ(OpenAIEmbedder(server_->base(), "", "m", 0).dim(), 1536);
}

// The environment's settings win over the argument: the dimension is 4, not 16.
TEST_F(RemoteEmbedder, TheEnvironmentsEmbedderAsksTheEndpointOncePerText) {
    vesko::testing::ScopedEnv base("VESKO_EMBED_BASE_URL", (server_->base() + "/v1").c_str());
    vesko::testing::ScopedEnv model("VESKO_EMBED_MODEL", "embed-env");
    vesko::testing::ScopedEnv dim("VESKO_EMBED_DIM", "4");
    vesko::testing::ScopedEnv key("VESKO_EMBED_API_KEY", "sk-env-key");
    const auto embedder = vesko::embedding::make_default_embedder(16);
    EXPECT_EQ(embedder->dim(), 4);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(embedder->embed("same text").size(), 4u);
    EXPECT_TRUE(embedder->embed("status-500").empty());
    EXPECT_TRUE(embedder->embed("status-500").empty());  // failures are asked again
    const auto requests = server_->requests();
    // Three identical texts send one request and each failure sends its own, so 1 + 2 = 3.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["path"], "/v1/embeddings");
    EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer sk-env-key");
    EXPECT_EQ(requests[0]["body"], "{\"input\":\"same text\",\"model\":\"embed-env\"}");
}

}  // namespace
