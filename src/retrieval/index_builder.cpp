#include "retrieval/index_builder.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/path_text.hpp"
#include "base/text.hpp"
#include "diagnostics/trace.hpp"
#include "platform/fs.hpp"
#include "platform/thread_start.hpp"
#include "retrieval/chunkers.hpp"
#include "retrieval/compute_pool.hpp"
#include "retrieval/embed_budget.hpp"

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
    return vesko::generic_path_utf8(rel);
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
    ChunkPlace place;
    std::size_t file = 0;  // its file's position in the walk
};

// One piece of a file and the lines it spans there.
struct Piece {
    std::string text;
    std::int32_t line_start = 0;
    std::int32_t line_end = 0;
};

std::int32_t line_number(std::int64_t n) {
    return static_cast<std::int32_t>(std::min<std::int64_t>(n, INT32_MAX));
}

// The chunkers cut their pieces from the content in order, with at most
// blank text between two: each is found from where the one before ended,
// and its lines counted on the way. A piece not found keeps line 0.
std::vector<Piece> placed_pieces(std::string_view content, std::vector<std::string> texts) {
    std::vector<Piece> out;
    out.reserve(texts.size());
    std::size_t cursor = 0;
    std::int64_t line = 1;  // the line `cursor` lies on
    for (std::string& text : texts) {
        Piece piece;
        const std::size_t at = text.empty() ? std::string_view::npos : content.find(text, cursor);
        if (at != std::string_view::npos) {
            line += std::count(content.begin() + cursor, content.begin() + at, '\n');
            const auto newlines = std::count(text.begin(), text.end(), '\n');
            piece.line_start = line_number(line);
            piece.line_end = line_number(line + newlines - (text.back() == '\n' ? 1 : 0));
            line += newlines;
            cursor = at + text.size();
        }
        piece.text = std::move(text);
        out.push_back(std::move(piece));
    }
    return out;
}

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
    const ChunkerKind kind = chunker_for(text::ascii_lower(vesko::path_utf8(entry.path().extension())));
    if (kind == ChunkerKind::none) return false;
    const std::uintmax_t size = entry.file_size(ec);
    if (ec || size > kMaxFileBytes) return false;
    std::optional<std::string> id = relative_id(entry.path(), canonical_root);
    if (!id) return false;
    auto content = fs::read_regular_file(vesko::path_utf8(entry.path()), kMaxFileBytes);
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
            if (is_skipped_directory_name(vesko::path_utf8(entry.path().filename()))) it.disable_recursion_pending();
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
    std::vector<std::vector<Piece>> pieces(files.size());
    // Neighbouring files tend to cost alike (a folder of large headers), so
    // each task takes every slots-th file instead of a contiguous run.
    const std::uint64_t slots = std::min<std::uint64_t>(files.size(), 4 * pool.size());
    pool.parallel_for(slots, [&](std::uint64_t slot) {
        for (std::uint64_t i = slot; i < files.size(); i += slots) {
            run_worker_body("rag.chunk." + std::to_string(i), [&] {
                pieces[i] = placed_pieces(files[i].content, chunk_by_kind(files[i].kind, files[i].content, chunk_size));
            });
            std::string().swap(files[i].content);
        }
    });
    std::vector<PendingChunk> out;
    for (std::size_t f = 0; f < files.size(); ++f) {
        const bool whole = pieces[f].size() == 1;
        for (std::size_t i = 0; i < pieces[f].size(); ++i) {
            Piece& piece = pieces[f][i];
            std::string id = whole ? files[f].id : files[f].id + "#" + std::to_string(i);
            ChunkPlace place{files[f].id, whole ? 0 : piece.line_start, whole ? 0 : piece.line_end};
            out.push_back({std::move(id), std::move(piece.text), std::move(place), f});
        }
    }
    return out;
}

// Stands in for an embedder the step stopped calling: queries rank by
// keywords alone instead of waiting on it again.
class KeywordsOnly : public Embedder {
public:
    explicit KeywordsOnly(std::int32_t dim) : dim_(dim) {}
    std::vector<float> embed(std::string_view) const override { return {}; }
    std::int32_t dim() const override { return dim_; }

private:
    std::int32_t dim_;
};

// One chunk's embedding within the budget: two attempts, a throwing one
// reported like every worker body; an empty vector is a result, not a
// failure. `out_of_time` is set when the budget left the chunk out or its
// call ran out of time.
std::vector<float> embed_chunk(const Embedder& embedder, const std::string& text, std::uint64_t index,
                               EmbedBudget& budget, char& out_of_time) {
    const std::string task = "rag.embed." + std::to_string(index);
    std::chrono::milliseconds pause = kFirstPause;
    for (int attempt = 0; attempt < kEmbedAttempts; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, kMaxPause);
        }
        if (!budget.open()) {
            out_of_time = 1;
            return {};
        }
        EmbedOutcome outcome;
        if (run_worker_body(task, [&] { outcome = embedder.embed_within(text, budget.limits()); })) {
            budget.record(outcome.status);
            if (outcome.status == EmbedStatus::timed_out) out_of_time = 1;
            return std::move(outcome.vector);
        }
    }
    return {};
}

std::shared_ptr<Index> build(const std::string& root, std::shared_ptr<const Embedder> embedder,
                             std::uint64_t file_limit, std::uint64_t chunk_size, Px1* pool, EmbedBudget& budget,
                             IndexReport& report) {
    report = {};
    if (!embedder) {
        trace_at(kWarn, "rag.index.rejected", "reason=embedder_unavailable");
        return nullptr;
    }
    std::error_code ec;
    const stdfs::path folder = vesko::utf8_path(root);
    const stdfs::file_status status = stdfs::status(folder, ec);
    if (ec || !stdfs::is_directory(status)) {
        trace_at(kWarn, "rag.index.rejected", "reason=invalid_directory");
        return nullptr;
    }

    std::vector<ReadFile> files;
    try {
        collect_tree(folder, file_limit, files);
    } catch (...) {
        trace_at(kWarn, "rag.index.collection_partial", "reason=filesystem_exception");
    }
    report.files = files.size();

    std::vector<PendingChunk> chunks;
    std::vector<std::vector<float>> vectors;
    std::vector<char> out_of_time;  // not vector<bool>: each thread writes its own element
    if (report.files > 0) {
        Px1& workers = pool != nullptr ? *pool : compute_pool();
        chunks = chunk_files(files, chunk_size, workers);
        vectors.resize(chunks.size());
        out_of_time.assign(chunks.size(), 0);
        workers.parallel_for(chunks.size(), [&](std::uint64_t i) {
            vectors[i] = embed_chunk(*embedder, chunks[i].text, i, budget, out_of_time[i]);
        });
    }
    report.chunks = chunks.size();
    std::size_t last_file = SIZE_MAX;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (!out_of_time[i]) continue;
        ++report.unembedded_chunks;
        if (chunks[i].file != last_file) ++report.unembedded_files;
        last_file = chunks[i].file;
    }

    // A step the budget stopped does not wait on its embedder again for queries.
    auto index = budget.stop() == EmbedBudget::Stop::none ? std::make_shared<Index>(embedder)
                                                          : std::make_shared<Index>(std::make_shared<KeywordsOnly>(embedder->dim()));
    if (report.chunks > 0) index->reserve(report.chunks, static_cast<std::size_t>(std::max(embedder->dim(), 0)));
    for (std::uint64_t i = 0; i < report.chunks; ++i) {
        index->add_with_vec(std::move(chunks[i].id), std::move(chunks[i].text), std::move(vectors[i]),
                            std::move(chunks[i].place));
    }
    if (trace::enabled(kInfo)) {
        std::string message = "files=" + std::to_string(report.files) + " chunks=" + std::to_string(report.chunks);
        if (report.unembedded_chunks > 0) message += " out_of_time=" + std::to_string(report.unembedded_chunks);
        trace::log(kInfo, "rag.index.completed", message);
    }
    return index;
}

}  // namespace

std::shared_ptr<Index> build_index_from_dir(const std::string& root, std::shared_ptr<const Embedder> embedder,
                                            std::uint64_t file_limit, std::uint64_t chunk_size) {
    EmbedBudget unbounded;
    IndexReport report;
    return build(root, std::move(embedder), file_limit, chunk_size, nullptr, unbounded, report);
}

std::shared_ptr<Index> build_index_from_dir(const std::string& root, std::shared_ptr<const Embedder> embedder,
                                            std::uint64_t file_limit, std::uint64_t chunk_size, Px1& pool) {
    EmbedBudget unbounded;
    IndexReport report;
    return build(root, std::move(embedder), file_limit, chunk_size, &pool, unbounded, report);
}

std::shared_ptr<Index> build_index_from_dir(const std::string& root, std::shared_ptr<const Embedder> embedder,
                                            std::uint64_t file_limit, std::uint64_t chunk_size, EmbedBudget& budget,
                                            IndexReport& report, Px1* pool) {
    return build(root, std::move(embedder), file_limit, chunk_size, pool, budget, report);
}

}  // namespace vesko::rag
