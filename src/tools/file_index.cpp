/*
 * Lists the relative paths under a root with one ordered tree walk and keeps them in memory, then
 * answers queries by plain listing, glob or fuzzy rank. Index::build fills entries_ through the
 * walk's commit callback, and that callback's return value stops the walk at the entry limit.
 * Index::search first narrows the entries to a pool using the directory and extension options. It
 * then picks one of its three modes from the shape of the query. find_files runs a build and a
 * search for a one-off query.
 */
#include "tools/file_index.hpp"

#include <functional>
#include <optional>

#include "platform/fs.hpp"
#include "tools/fuzzy_rank.hpp"
#include "tools/glob.hpp"
#include "tools/tree_walk.hpp"

namespace vesko::fileindex {
namespace {

// The score floor passed to fuzzy_rank; candidates scoring below it are dropped.
constexpr std::int32_t kFuzzyMinScore = -1000;
constexpr std::size_t kDefaultResults = 200;

// Folds only ASCII capitals; every other byte passes through unchanged.
unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// `text` ends with `lowered_suffix` (already lower-cased), ASCII case ignored.
bool ends_with_ascii_nocase(std::string_view text, std::string_view lowered_suffix) {
    if (lowered_suffix.size() > text.size()) return false;
    // Compares only the trailing lowered_suffix.size() bytes of text.
    text = text.substr(text.size() - lowered_suffix.size());
    for (std::size_t i = 0; i < lowered_suffix.size(); ++i) {
        if (lower(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(lowered_suffix[i])) return false;
    }
    return true;
}

// The size is whatever the entry holds, which build leaves at 0.
Match match_of(const Index::Entry& e, std::int32_t score) {
    return Match{e.path, std::string(e.name()), e.is_dir, e.size, score};
}

}  // namespace

bool has_glob_chars(std::string_view query) noexcept { return query.find_first_of("*?[") != std::string_view::npos; }

std::string normalize_ext(std::string_view ext) {
    if (ext.empty()) return {};
    std::string out;
    out.reserve(ext.size() + 1);
    // A dot is added only when the extension lacks one, so "..cpp" keeps both of its dots.
    if (ext.front() != '.') out.push_back('.');
    for (char c : ext) out.push_back(static_cast<char>(lower(static_cast<unsigned char>(c))));
    return out;
}

// One walk through the walker shared with glob_search and grep: breadth
// first, each directory in name order, skipped and ignored directories never
// entered. The kinds come from the directory records, so no file is opened
// or examined; sizes are therefore not known here and stay 0.
std::uint64_t Index::build(const std::string& root, std::uint64_t entry_limit) {
    root_ = root;
    entries_.clear();
    // A zero limit clears the index and skips the walk, so it returns 0.
    if (entry_limit == 0) return 0;
    std::optional<tool::GitignoreMatcher> rules;
    // Only a readable, non-empty root .gitignore yields rules; otherwise the filter gets a null
    // matcher.
    if (auto text = fs::read_file(tool::join_root(root, ".gitignore")); text && !text->empty())
        rules.emplace(tool::parse_gitignore(*text));
    tool::TreeWalkFilter filter;
    filter.gitignore = rules ? &*rules : nullptr;
    filter.skip_dir_names.assign(kSkippedDirNames.begin(), kSkippedDirNames.end());
    struct Nothing {};
    // The walker's work stage does nothing here; every entry is recorded in commit.
    const std::function<void(const tool::WalkEntry&, Nothing&)> work = [](const tool::WalkEntry&, Nothing&) {};
    const std::function<bool(const tool::WalkEntry&, Nothing&)> commit = [&](const tool::WalkEntry& entry, Nothing&) {
        Entry e;
        e.path = entry.rel;
        e.name_offset = static_cast<std::uint32_t>(entry.name_offset);
        e.is_dir = entry.kind == fs::Kind::directory;
        entries_.push_back(std::move(e));
        // Returning false once entries_ reaches entry_limit is the only limit check in this walk,
        // so the count never exceeds entry_limit.
        return entries_.size() < entry_limit;
    };
    tool::walk_ordered<Nothing>(root, filter, 0, work, commit);
    return entries_.size();
}

std::vector<Match> Index::search(std::string_view query, const SearchOptions& options) const {
    const std::size_t limit =
        options.max_results < 1 ? kDefaultResults : static_cast<std::size_t>(options.max_results);
    const std::string ext = normalize_ext(options.ext);
    std::vector<const Entry*> pool;
    pool.reserve(entries_.size());
    for (const Entry& e : entries_) {
        if (e.is_dir && !options.include_dirs) continue;
        // Directories pass the extension filter, so with include_dirs every directory stays in the
        // pool.
        if (!ext.empty() && !e.is_dir && !ends_with_ascii_nocase(e.name(), ext)) continue;
        pool.push_back(&e);
    }
    auto subject = [&](const Entry& e) { return options.names_only ? e.name() : std::string_view(e.path); };

    std::vector<Match> matches;
    // An empty query lists the pool in walk order with a score of 0, up to the limit.
    if (query.empty()) {
        for (const Entry* e : pool) {
            if (matches.size() >= limit) break;
            matches.push_back(match_of(*e, 0));
        }
        return matches;
    }
    // Glob results keep walk order, are scored 0 and stop at the limit.
    if (has_glob_chars(query)) {
        tool::CompiledGlob glob(query);
        for (const Entry* e : pool) {
            if (matches.size() >= limit) break;
            if (glob.matches(subject(*e))) matches.push_back(match_of(*e, 0));
        }
        return matches;
    }
    std::vector<std::string_view> candidates;
    candidates.reserve(pool.size());
    for (const Entry* e : pool) candidates.push_back(subject(*e));
    // The indices fuzzy_rank returns refer to candidates, which line up one-to-one with pool, so
    // pool[index] recovers the entry; results arrive best score first.
    for (const auto& ranked : tool::fuzzy_rank(query, candidates, kFuzzyMinScore)) {
        if (matches.size() >= limit) break;
        matches.push_back(match_of(*pool[static_cast<std::size_t>(ranked.index)], ranked.score));
    }
    return matches;
}

std::vector<Match> find_files(const std::string& root, std::string_view query, const SearchOptions& options) {
    Index index;
    index.build(root, kEntryLimit);
    return index.search(query, options);
}

}  // namespace vesko::fileindex
