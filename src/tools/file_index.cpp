#include "tools/file_index.hpp"

#include <functional>
#include <optional>

#include "platform/fs.hpp"
#include "tools/fuzzy_rank.hpp"
#include "tools/glob.hpp"
#include "tools/tree_walk.hpp"

namespace vesko::fileindex {
namespace {

constexpr std::int32_t kFuzzyMinScore = -1000;

bool ends_with_ascii_nocase(std::string_view text, std::string_view suffix) {
    if (suffix.size() > text.size()) return false;
    text = text.substr(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        auto a = static_cast<unsigned char>(text[i]);
        auto b = static_cast<unsigned char>(suffix[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
        if (a != b) return false;
    }
    return true;
}

}  // namespace

void Index::build(const std::string& root, std::size_t file_limit) {
    entries_.clear();
    std::optional<tool::GitignoreMatcher> rules;
    if (auto text = fs::read_file(tool::join_root(root, ".gitignore")); text && !text->empty())
        rules.emplace(tool::parse_gitignore(*text));
    tool::TreeWalkFilter filter;
    filter.gitignore = rules ? &*rules : nullptr;
    filter.skip_dir_names = {".git", ".hg"};
    struct Nothing {};
    const std::function<void(const tool::WalkEntry&, Nothing&)> work = [](const tool::WalkEntry&, Nothing&) {};
    const std::function<bool(const tool::WalkEntry&, Nothing&)> commit = [&](const tool::WalkEntry& entry, Nothing&) {
        if (entries_.size() >= file_limit) return false;
        Entry e;
        e.path = entry.rel;
        e.name_offset = static_cast<std::uint32_t>(entry.name_offset);
        e.is_dir = entry.kind == fs::Kind::directory;
        entries_.push_back(std::move(e));
        return true;
    };
    tool::walk_ordered<Nothing>(root, filter, 0, work, commit);
}

std::vector<Hit> Index::search(std::string_view query, const SearchOptions& options) const {
    const std::size_t limit = static_cast<std::size_t>(options.max_results < 1 ? 200 : options.max_results);
    std::vector<const Entry*> pool;
    pool.reserve(entries_.size());
    for (const Entry& e : entries_) {
        if (e.is_dir && !options.include_dirs) continue;
        if (!options.ext.empty() && (e.is_dir || !ends_with_ascii_nocase(e.path, options.ext))) continue;
        pool.push_back(&e);
    }
    auto subject = [&](const Entry& e) {
        std::string_view path = e.path;
        return options.names_only ? path.substr(e.name_offset) : path;
    };
    auto hit_of = [](const Entry& e) { return Hit{e.path, e.path.substr(e.name_offset), e.is_dir}; };

    std::vector<Hit> hits;
    if (query.find_first_of("*?[") != std::string_view::npos) {
        tool::CompiledGlob glob(query);
        for (const Entry* e : pool) {
            if (hits.size() >= limit) break;
            if (glob.matches(subject(*e))) hits.push_back(hit_of(*e));
        }
        return hits;
    }
    std::vector<std::string_view> candidates;
    candidates.reserve(pool.size());
    for (const Entry* e : pool) candidates.push_back(subject(*e));
    for (const auto& ranked : tool::fuzzy_rank(query, candidates, kFuzzyMinScore)) {
        if (hits.size() >= limit) break;
        hits.push_back(hit_of(*pool[static_cast<std::size_t>(ranked.index)]));
    }
    return hits;
}

}  // namespace vesko::fileindex
