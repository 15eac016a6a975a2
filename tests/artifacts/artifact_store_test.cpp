// The artifact store on a real folder: thresholds and preview sizes, stored
// bytes and digests, deduplication, the session/project layout, manifests read
// back, and the failure paths (blob or manifest not writable).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "artifacts/artifact_store.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "temp_dir.hpp"

namespace va = vesko::artifacts;
namespace fs = std::filesystem;

namespace {

// Builds n bytes cycling through 'a'..'z', so the content is plain ASCII and any cut lands on a
// character boundary; n = 28 gives the alphabet followed by "ab".
std::string bytes_of(std::size_t n) {
    std::string s;
    s.reserve(n);
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
}

// Returns the text between the head marker and the tail marker; with no tail marker it returns
// everything after the head marker.
std::string preview_head(const std::string& notice) {
    const std::string open = "--- preview head ---\n";
    const std::string mid = "\n--- preview tail ---\n";
    const auto a = notice.find(open) + open.size();
    const auto b = notice.find(mid, a);
    return notice.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// Returns what follows the tail marker, or an empty string when the notice has no tail, which the
// tests read as a zero-length tail.
std::string preview_tail(const std::string& notice) {
    const std::string mid = "\n--- preview tail ---\n";
    const auto b = notice.find(mid);
    return b == std::string::npos ? std::string() : notice.substr(b + mid.size());
}

}  // namespace

// Exactly the threshold (65536 bytes) stays inline and one byte more (65537) is offloaded; the
// 4096-byte preview budget is split into a 2048-byte head and a 2048-byte tail.
TEST(ArtifactStore, ThresholdKeepsSmallTextInlineAndStoresTheRestWithHeadAndTail) {
    vesko::testing::TempDir root;
    const std::string at_limit = bytes_of(65536);
    auto inline_ref = va::offload_or_truncate(root.path(), "bash", at_limit, 65536, 4096);
    EXPECT_FALSE(inline_ref.offloaded);
    EXPECT_EQ(inline_ref.context_text, at_limit);
    // Content kept inline must not create the artifacts folder at all.
    EXPECT_FALSE(fs::exists(root.path() / ".vesko" / "artifacts"));

    const std::string over = bytes_of(65537);
    auto ref = va::offload_or_truncate(root.path(), "bash", over, 65536, 4096);
    ASSERT_TRUE(ref.offloaded);
    // The artifact id and the blob file name both come from the hex SHA-256 of the content, which
    // is what lets equal content share one blob.
    const std::string digest = vesko::crypto::to_hex(vesko::crypto::sha256(over));
    EXPECT_EQ(ref.sha256, digest);
    EXPECT_EQ(ref.artifact_id, digest);
    EXPECT_EQ(ref.relative_path, ".vesko/artifacts/blobs/" + digest + ".txt");
    // The manifest name joins kind and digest, so the same content stored under two kinds gets two
    // manifests but one blob.
    EXPECT_EQ(ref.manifest_path, ".vesko/artifacts/manifests/bash-" + digest + ".artifact.json");
    EXPECT_EQ(va::read_artifact_text(root.path(), ref), over);
    EXPECT_EQ(preview_head(ref.context_text), over.substr(0, 2048));
    EXPECT_EQ(preview_tail(ref.context_text), over.substr(over.size() - 2048));
    // rfind(prefix, 0) == 0 is a starts-with check: the notice opens with exactly this header,
    // including the byte count, before the previews.
    EXPECT_EQ(ref.context_text.rfind("[Large tool output offloaded]\nartifact: " + ref.relative_path +
                                         "\nartifact_locator: " + ref.manifest_path + "\nsha256: " + digest +
                                         "\nbytes: 65537\nUse read_file on the artifact for targeted ranges.\n\n",
                                     0),
              0u);

    // Empty content with a threshold of 0 stays inline, since 0 bytes is not over a 0-byte
    // threshold.
    auto empty = va::offload_or_truncate(root.path(), "x", "", 0, 256);
    EXPECT_FALSE(empty.offloaded);
    EXPECT_TRUE(empty.context_text.empty());
}

// offload stores whatever the size. The rows show head = min(size, budget/2) and tail = min(bytes
// left after the head, budget/2): with budget 512, 300 bytes give head 256 and tail 44, and 100
// bytes give head 100 and no tail.
TEST(ArtifactStore, PreviewSizesFollowTheBudget) {
    vesko::testing::TempDir root;
    struct Row {
        std::size_t size, head, tail;
    };
    for (const Row& row : {Row{100, 100, 0}, Row{256, 256, 0}, Row{300, 256, 44}, Row{512, 256, 256},
                           Row{5000, 256, 256}}) {
        const std::string content = bytes_of(row.size);
        auto ref = va::offload(root.path(), "doc-section", content, "text/markdown", 512);
        ASSERT_TRUE(ref.offloaded);
        EXPECT_EQ(preview_head(ref.context_text).size(), row.head) << row.size;
        EXPECT_EQ(preview_tail(ref.context_text).size(), row.tail) << row.size;
    }
}

// A cut in the middle of a character would make the notice invalid UTF-8 and
// the next request unserialisable: the previews and the failure cut end on
// character boundaries.
TEST(ArtifactStore, PreviewsAndTruncationNeverSplitACharacter) {
    // The content repeats a 2-byte and a 3-byte character, so byte offsets often fall inside a
    // character.
    vesko::testing::TempDir root;
    std::string content;
    while (content.size() < 70000) content += "\xC3\xA9\xE4\xB8\xAD";  // é 中
    // Odd budgets put budget/2 inside a character; the head must then shrink to the last boundary,
    // which is why its size is checked with <= rather than ==.
    for (const std::size_t budget : {4096u, 4097u, 4099u, 511u}) {
        auto ref = va::offload_or_truncate(root.path(), "bash", content, 65536, budget);
        ASSERT_TRUE(ref.offloaded);
        EXPECT_TRUE(vesko::text::is_valid_utf8(ref.context_text)) << budget;
        EXPECT_LE(preview_head(ref.context_text).size(), budget / 2);
    }
    // A blob that cannot be written: the content cut at the threshold.
    vesko::testing::TempDir other;
    const fs::path blocked = other.path() / "blocked";
    // A plain file named .vesko stops the artifacts folder from being created, forcing the path
    // where the blob cannot be written.
    ASSERT_TRUE(va::write_file_atomic(blocked / ".vesko", "a file where the folder must go"));
    auto failed = va::offload_or_truncate(blocked, "bash", content, 65535, 4096);
    EXPECT_FALSE(failed.offloaded);
    EXPECT_TRUE(failed.relative_path.empty());
    // The digest is still reported even though nothing was stored.
    EXPECT_EQ(failed.sha256, vesko::crypto::to_hex(vesko::crypto::sha256(content)));
    const std::string line = "\n[artifact offload failed; output truncated in context]";
    ASSERT_GE(failed.context_text.size(), line.size());
    EXPECT_EQ(failed.context_text.substr(failed.context_text.size() - line.size()), line);
    EXPECT_TRUE(vesko::text::is_valid_utf8(failed.context_text));
    // Before the appended failure line, the kept text is at most the threshold in bytes and still
    // valid UTF-8.
    EXPECT_LE(failed.context_text.size() - line.size(), 65535u);
}

TEST(ArtifactStore, SameContentIsStoredOncePerKindAndSharesItsBlob) {
    vesko::testing::TempDir root;
    const std::string content = bytes_of(1000);
    auto first = va::offload(root.path(), "read_file", content, "text/plain", 256);
    const fs::path blob = root.path() / first.relative_path;
    // The blob's write time is recorded so the second offload can be shown not to rewrite it.
    const auto written = fs::last_write_time(blob);
    auto again = va::offload(root.path(), "read_file", content, "text/plain", 256);
    EXPECT_EQ(again.relative_path, first.relative_path);
    EXPECT_EQ(again.manifest_path, first.manifest_path);
    EXPECT_EQ(fs::last_write_time(blob), written);
    // The kind is made into a slug: colons and dots are dropped, while letters, digits and
    // underscores stay.
    auto other_kind = va::offload(root.path(), "mcp__srv::tool.x", content, "text/plain", 256);
    EXPECT_EQ(other_kind.kind, "mcp__srvtoolx");
    EXPECT_EQ(other_kind.relative_path, first.relative_path);
    EXPECT_NE(other_kind.manifest_path, first.manifest_path);
    std::size_t manifests = 0;
    // Three offloads of one content under two kinds leave exactly two manifests.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(root.path() / ".vesko/artifacts/manifests")) ++manifests;
    EXPECT_EQ(manifests, 2u);
    // A kind that slugs to nothing falls back to "artifact" for offload and to "tool" for
    // offload_or_truncate, even when the content ("x" under threshold 10) stays inline.
    EXPECT_EQ(va::offload(root.path(), "!!..", content, "text/plain", 256).kind, "artifact");
    EXPECT_EQ(va::offload_or_truncate(root.path(), "!!..", "x", 10, 256).kind, "tool");
}

TEST(ArtifactStore, SessionFoldersStoreBesideTheSessionAndManifestsReadBack) {
    vesko::testing::TempDir root;
    const fs::path session = root.path() / "sessions" / "s1";
    fs::create_directories(session);
    // As tested, a session folder and a folder under .trash get the named subfolder directly,
    // while a project root gets it under .vesko.
    EXPECT_EQ(va::storage_dir(session, "artifacts"), session / "artifacts");
    EXPECT_EQ(va::storage_dir(root.path() / ".trash" / "x" / "s2", "canvases"), root.path() / ".trash/x/s2/canvases");
    EXPECT_EQ(va::storage_dir(root.path(), "artifacts"), root.path() / ".vesko" / "artifacts");

    auto ref = va::offload(session, "bash", "hello ünïcode", "text/plain", 4096);
    ASSERT_TRUE(ref.offloaded);
    // For a session, relative_path is relative to the session folder and has no .vesko prefix.
    EXPECT_EQ(ref.relative_path.rfind("artifacts/blobs/", 0), 0u);
    auto manifest = va::read_json_file(session / ref.manifest_path);
    ASSERT_TRUE(manifest);
    // The manifest on disk equals to_json of the returned ref, so from_json on it restores the
    // same locator.
    EXPECT_EQ(manifest->dump(), ref.to_json().dump());
    auto back = va::ArtifactRef::from_json(*manifest);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sha256, ref.sha256);
    EXPECT_EQ(va::read_artifact_text(session, *back), "hello ünïcode");

    // from_json needs only a non-empty relative_path: offloaded defaults to true and media_type to
    // text/plain. An empty path or a non-object gives no value, and a field of the wrong type
    // throws type_error instead of being ignored.
    nlohmann::json partial = {{"relative_path", "a/b.txt"}};
    auto p = va::ArtifactRef::from_json(partial);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->offloaded);
    EXPECT_EQ(p->media_type, "text/plain");
    EXPECT_FALSE(va::ArtifactRef::from_json(nlohmann::json{{"relative_path", ""}}));
    EXPECT_FALSE(va::ArtifactRef::from_json(nlohmann::json::array()));
    EXPECT_THROW(va::ArtifactRef::from_json(nlohmann::json{{"relative_path", "x"}, {"bytes", "many"}}),
                 nlohmann::json::type_error);
    // read_json_file gives no value both for a missing file and for text that does not parse.
    EXPECT_FALSE(va::read_json_file(session / "missing.json"));
    ASSERT_TRUE(va::write_file_atomic(session / "bad.json", "{not json"));
    EXPECT_FALSE(va::read_json_file(session / "bad.json"));
}

// A plain file where the manifests folder should be: the blob is still stored and offloaded,
// manifest_path stays empty, and the locator line names the blob path instead.
TEST(ArtifactStore, AManifestThatCannotBeWrittenLeavesTheBlobAsLocator) {
    const std::string content = bytes_of(300);
    vesko::testing::TempDir second;
    fs::create_directories(second.path() / ".vesko/artifacts");
    ASSERT_TRUE(va::write_file_atomic(second.path() / ".vesko/artifacts/manifests", "a file, not a folder"));
    auto no_manifest = va::offload(second.path(), "bash", content, "text/plain", 256);
    ASSERT_TRUE(no_manifest.offloaded);
    EXPECT_TRUE(no_manifest.manifest_path.empty());
    EXPECT_NE(no_manifest.context_text.find("\nartifact_locator: " + no_manifest.relative_path + "\n"),
              std::string::npos);
}

TEST(ArtifactStore, PathHelpers) {
    vesko::testing::TempDir root;
    // Absolute paths are kept as they are and relative ones are joined onto the root; relative_to
    // gives forward slashes and "." for the root itself.
    EXPECT_EQ(va::resolve_path("/r", "/abs/x"), fs::path("/abs/x"));
    EXPECT_EQ(va::resolve_path("/r", "rel/x"), fs::path("/r/rel/x"));
    EXPECT_EQ(va::relative_to(root.path() / "a" / "b.txt", root.path()), "a/b.txt");
    EXPECT_EQ(va::relative_to(root.path(), root.path()), ".");
    EXPECT_EQ(va::safe_slug("a.b:c_d-e", "f"), "abc_d-e");
}

// offload_tool_output returns no value under the threshold and the notice text above it. Under a
// project root the notice paths start at .vesko; under a session folder the artifact and locator
// lines carry the session's full path.
TEST(ArtifactStore, TheDispatcherNoticeNamesSessionFilesWhole) {
    vesko::testing::TempDir root;
    const std::string content = bytes_of(70000);
    EXPECT_FALSE(va::offload_tool_output(root.path(), "bash", bytes_of(100), 65536, 4096));
    auto project_notice = va::offload_tool_output(root.path(), "bash", content, 65536, 4096);
    ASSERT_TRUE(project_notice);
    EXPECT_EQ(project_notice->rfind("[Large tool output offloaded]\nartifact: .vesko/artifacts/blobs/", 0), 0u);
    const fs::path session = root.path() / "sessions" / "s1";
    fs::create_directories(session);
    auto session_notice = va::offload_tool_output(session, "bash", content, 65536, 4096);
    ASSERT_TRUE(session_notice);
    const std::string prefix = "[Large tool output offloaded]\nartifact: " + session.generic_string() + "/artifacts/blobs/";
    EXPECT_EQ(session_notice->rfind(prefix, 0), 0u) << session_notice->substr(0, 200);
    EXPECT_NE(session_notice->find("\nartifact_locator: " + session.generic_string() + "/artifacts/manifests/bash-"),
              std::string::npos);
}
