#include "retrieval/index_builder.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "diagnostics/trace.hpp"
#include "platform/fs.hpp"
#include "platform/thread_start.hpp"
#include "retrieval/chunkers.hpp"
#include "retrieval/compute_pool.hpp"

namespace vesko::rag {

namespace {

namespace stdfs = std::filesystem;

using vesko::trace::kInfo;
using vesko::trace::kWarn;
constexpr std::uint64_t kMaxFileBytes = 524288;
constexpr std::uint64_t kCodeChunkExtra = 400;
constexpr int kEmbedAttempts = 2;
constexpr std::chrono::milliseconds kFirstPause{25};
constexpr std::chrono::milliseconds kMaxPause{1000};

constexpr std::array<std::string_view, 4> kSkippedDirectories = {".git", "build", "node_modules", "third_party"};

enum class ChunkerKind { c_family, braces, lines, none };

ChunkerKind chunker_for(std::string_view ext) {
    static constexpr std::array<std::string_view, 5> c_family = {".c", ".h", ".cpp", ".hpp", ".cc"};
    static constexpr std::array<std::string_view, 5> braces = {".rs", ".go", ".java", ".ts", ".js"};
    static constexpr std::array<std::string_view, 10> lines = {".md",   ".txt", ".py",  ".json", ".toml",
                                                               ".yaml", ".yml", ".cfg", ".ini",  ".dot"};
    auto in = [&](const auto& set) {
        for (std::string_view e : set) {
            if (e == ext) return true;
        }
        return false;
    };
    if (in(c_family)) return ChunkerKind::c_family;
    if (in(braces)) return ChunkerKind::braces;
    if (in(lines)) return ChunkerKind::lines;
    return ChunkerKind::none;
}

bool is_skipped_directory_name(const std::string& name) {
    for (std::string_view skipped : kSkippedDirectories) {
        if (name == skipped) return true;
    }
    return false;
}

void trace_at(int level, std::string_view area, std::string_view message) {
    if (trace::enabled(level)) trace::log(level, area, message);
}

// The path of `file` below `canonical_root`, "/"-separated; nullopt when it
// lies outside (a link leading out of the root), empty when the canonical
// form cannot be computed.
std::optional<std::string> relative_id(const stdfs::path& file, const std::optional<stdfs::path>& canonical_root) {
    if (!canonical_root) return std::string();
    std::error_code ec;
    const stdfs::path canonical = stdfs::weakly_canonical(file, ec);
    if (ec) return std::string();
    const stdfs::path rel = canonical.lexically_relative(*canonical_root);
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    return rel.generic_string();
}

std::vector<std::string> chunk_by_kind(ChunkerKind kind, std::string_view content, std::uint64_t chunk_size) {
    switch (kind) {
    case ChunkerKind::c_family: return chunk_code_c(content, chunk_size + kCodeChunkExtra);
    case ChunkerKind::braces: return chunk_code_braces(content, chunk_size + kCodeChunkExtra);
    case ChunkerKind::lines: return chunk_lines(content, chunk_size);
    case ChunkerKind::none: break;
    }
    return {};
}

struct PendingChunk {
    std::string id;
    std::string text;
};

// A file read whole by the walk, waiting to be chunked.
struct ReadFile {
    std::string id;
    ChunkerKind kind = ChunkerKind::none;
    std::string content;
};

// Reads one walked entry; false when it is skipped.
bool read_file(const stdfs::directory_entry& entry, const std::optional<stdfs::path>& canonical_root,
               std::vector<ReadFile>& out) {
    std::error_code ec;
    if (!entry.is_regular_file(ec) || ec) return false;  // links followed
    const ChunkerKind kind = chunker_for(text::ascii_lower(entry.path().extension().string()));
    if (kind == ChunkerKind::none) return false;
    const std::uintmax_t size = entry.file_size(ec);
    if (ec || size > kMaxFileBytes) return false;
    std::optional<std::string> id = relative_id(entry.path(), canonical_root);
    if (!id) return false;
    auto content = fs::read_regular_file(entry.path().string(), kMaxFileBytes);
    if (!content) return false;
    if (content->find('\0') != std::string::npos) return false;
    out.push_back({std::move(*id), kind, std::move(*content)});
    return true;
}

// Walks the tree depth first in listing order, not entering links to
// directories nor the skipped directories.
void collect_tree(const stdfs::path& root, std::uint64_t file_limit, std::vector<ReadFile>& out) {
    std::optional<stdfs::path> canonical_root;
    {
        std::error_code ec;
        stdfs::path c = stdfs::weakly_canonical(root, ec);
        if (!ec) canonical_root = std::move(c);
    }
    std::error_code ec;
    stdfs::recursive_directory_iterator it(root, stdfs::directory_options::skip_permission_denied, ec);
    const stdfs::recursive_directory_iterator end;
    while (!ec && it != end) {
        if (out.size() >= file_limit) return;
        const stdfs::directory_entry& entry = *it;
        std::error_code kind_ec;
        if (entry.is_directory(kind_ec)) {
            if (is_skipped_directory_name(entry.path().filename().string())) it.disable_recursion_pending();
        } else {
            read_file(entry, canonical_root, out);
        }
        it.increment(ec);
    }
}

// Chunks every file on the pool (the C outline parses each file, the costly
// step of a build with a local embedder) and lists the chunks in walk order,
// each file's in text order. A file whose chunking throws gives no chunks.
std::vector<PendingChunk> chunk_files(std::vector<ReadFile>& files, std::uint64_t chunk_size, Px1& pool) {
    std::vector<std::vector<std::string>> pieces(files.size());
    // Neighbouring files tend to cost alike (a folder of large headers), so
    // each task takes every slots-th file instead of a contiguous run.
    const std::uint64_t slots = std::min<std::uint64_t>(files.size(), 4 * pool.size());
    pool.parallel_for(slots, [&](std::uint64_t slot) {
        for (std::uint64_t i = slot; i < files.size(); i += slots) {
            run_worker_body("rag.chunk." + std::to_string(i),
                            [&] { pieces[i] = chunk_by_kind(files[i].kind, files[i].content, chunk_size); });
            std::string().swap(files[i].content);
        }
    });
    std::vector<PendingChunk> out;
    for (std::size_t f = 0; f < files.size(); ++f) {
        for (std::size_t i = 0; i < pieces[f].size(); ++i) {
            std::string id = pieces[f].size() == 1 ? files[f].id : files[f].id + "#" + std::to_string(i);
            out.push_back({std::move(id), std::move(pieces[f][i])});
        }
    }
    return out;
}

// One chunk's embedding: two attempts, a throwing one reported like every
// worker body; an empty vector is a result, not a failure.
std::vector<float> embed_chunk(const Embedder& embedder, const std::string& text, std::uint64_t index) {
    const std::string task = "rag.embed." + std::to_string(index);
    std::vector<float> vector;
    std::chrono::milliseconds pause = kFirstPause;
    for (int attempt = 0; attempt < kEmbedAttempts; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, kMaxPause);
        }
        if (run_worker_body(task, [&] { vector = embedder.embed(text); })) return vector;
    }
    return {};
}

std::shared_ptr<Index> build(const std::string& root, std::shared_ptr<const Embedder> embedder,
                             std::uint64_t file_limit, std::uint64_t chunk_size, Px1* pool) {
    if (!embedder) {
        trace_at(kWarn, "rag.index.rejected", "reason=embedder_unavailable");
        return nullptr;
    }
    std::error_code ec;
    const stdfs::file_status status = stdfs::status(root, ec);
    if (ec || !stdfs::is_directory(status)) {
        trace_at(kWarn, "rag.index.rejected", "reason=invalid_directory");
        return nullptr;
    }

    auto index = std::make_shared<Index>(embedder);
    std::vector<ReadFile> files;
    try {
        collect_tree(root, file_limit, files);
    } catch (...) {
        trace_at(kWarn, "rag.index.collection_partial", "reason=filesystem_exception");
    }
    const std::uint64_t file_count = files.size();

    std::vector<PendingChunk> chunks;
    std::vector<std::vector<float>> vectors;
    if (file_count > 0) {
        Px1& workers = pool != nullptr ? *pool : compute_pool();
        chunks = chunk_files(files, chunk_size, workers);
        vectors.resize(chunks.size());
        workers.parallel_for(chunks.size(),
                             [&](std::uint64_t i) { vectors[i] = embed_chunk(*embedder, chunks[i].text, i); });
    }
    const std::uint64_t count = chunks.size();
    if (count > 0) index->reserve(count, static_cast<std::size_t>(std::max(embedder->dim(), 0)));
    for (std::uint64_t i = 0; i < count; ++i) {
        index->add_with_vec(std::move(chunks[i].id), std::move(chunks[i].text), std::move(vectors[i]));
    }
    if (trace::enabled(kInfo)) {
        trace::log(kInfo, "rag.index.completed",
                   "files=" + std::to_string(file_count) + " chunks=" + std::to_string(count));
    }
    return index;
}

}  // namespace

std::shared_ptr<Index> build_index_from_dir(const std::string& root, std::shared_ptr<const Embedder> embedder,
                                            std::uint64_t file_limit, std::uint64_t chunk_size) {
    return build(root, std::move(embedder), file_limit, chunk_size, nullptr);
}

std::shared_ptr<Index> build_index_from_dir(const std::string& root, std::shared_ptr<const Embedder> embedder,
                                            std::uint64_t file_limit, std::uint64_t chunk_size, Px1& pool) {
    return build(root, std::move(embedder), file_limit, chunk_size, &pool);
}

}  // namespace vesko::rag
