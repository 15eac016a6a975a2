// The search tools beside the programs users reach for, on one real tree:
// grep against ripgrep (literal, ASCII-folded, regex), glob_search against
// fd, and find_files' first call (index build and search) against
// fd | fzf --filter. Ours run through the tool handlers as the dispatcher
// calls them (the reply text built, no result cap); the peers run as
// processes whose output is captured.
//
// Each case first checks that the results are the same: grep's lines equal
// ripgrep's, in our walk order (breadth first, by name); glob_search's paths
// equal fd's, newest first; find_files' index holds fd's listing in walk
// order and its fuzzy matches are fzf's. Then ours and the peer run
// interleaved (ABAB, the first of each pair alternating) for several rounds;
// the report gives the median and spread of each and the ratio of medians.
//
// Wall times decide the ratio; the CPU times (median, ms) show the work
// done, which a machine shared with other jobs disturbs less.
//
//   bench_search_tools [--one-thread] [--grep-only] [--rounds N]
// --one-thread: ours on one thread (VESKO_SEARCH_THREADS=1) against the
// peers' -j1. --grep-only: the grep cases alone. The tree: VESKO_BENCH_TREE, else the unpacked Linux sources
// that bench/search_tools.sh prepares, else /usr/include.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include "base/text.hpp"
#include "platform/fs.hpp"
#include "platform/subprocess.hpp"
#include "tools/builtin_handlers.hpp"
#include "tools/file_index.hpp"

namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

std::string tree() {
    if (const char* t = std::getenv("VESKO_BENCH_TREE"); t && *t) return t;
    for (const char* candidate : {"/var/tmp/vesko-bench/linux", "/usr/include"})
        if (stdfs::is_directory(candidate)) return candidate;
    return ".";
}

const std::string& bench_tree() {
    static const std::string t = tree();
    return t;
}

// Where a peer's output goes: a file in memory when /dev/shm exists, which
// costs the peer what building the reply costs ours.
std::string peer_output_file() {
    const std::string dir = stdfs::is_directory("/dev/shm") ? "/dev/shm" : stdfs::temp_directory_path().string();
    return dir + "/vesko-bench-search-" + std::to_string(::getpid()) + ".out";
}

// A peer command line run in the tree; its standard output.
std::string run_peer(const std::string& command) {
    static const std::string out = peer_output_file();
    vesko::subprocess::Options options;
    options.executable = vesko::subprocess::cmd_exe_path();
    options.command_line = "{ " + command + "; } > '" + out + "'";
    options.argv = {options.executable, "-c", options.command_line};
    options.cwd = bench_tree();
    options.timeout_ms = 600000;
    auto r = vesko::subprocess::run(options);
    if (!r || r->timed_out || (r->exit_code != 0 && r->exit_code != 1)) {
        std::fprintf(stderr, "peer failed: %s\n%s\n", command.c_str(), r ? r->err.c_str() : "");
        std::exit(2);
    }
    auto text = vesko::fs::read_file(out);
    return text ? vesko::text::sanitize_utf8(*text).text : std::string();
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        lines.emplace_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

std::string strip_dot_slash(std::string path) { return path.rfind("./", 0) == 0 ? path.substr(2) : path; }

// The key of a path in our walk order: directories breadth first in name
// order, so a file comes after every file of a shallower directory, and
// within one depth its directory's components, then its name, decide.
std::vector<std::string> walk_key(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (true) {
        std::size_t slash = path.find('/', pos);
        parts.emplace_back(path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    std::vector<std::string> key;
    key.push_back(std::string(1, static_cast<char>(parts.size())));
    key.insert(key.end(), parts.begin(), parts.end());
    return key;
}

// ---- The cases ----

struct Case {
    std::string label;
    std::string peer_name;
    std::function<std::string()> ours;  // the reply text
    std::string peer;                   // the timed peer command
    // Compares the results; empty when equal, else what differs.
    std::function<std::string(const std::string& ours, const std::string& peer)> check;
    std::string check_peer;  // the peer command of the check (the timed one when empty)
};

std::string first_difference(const std::vector<std::string>& ours, const std::vector<std::string>& peer) {
    std::size_t i = 0;
    while (i < ours.size() && i < peer.size() && ours[i] == peer[i]) ++i;
    if (i == ours.size() && i == peer.size()) return {};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%zu vs %zu lines; first difference at %zu:\n", ours.size(), peer.size(), i);
    return std::string(buf) + "  ours: " + (i < ours.size() ? ours[i].substr(0, 200) : "(end)") +
           "\n  peer: " + (i < peer.size() ? peer[i].substr(0, 200) : "(end)");
}

// Symbolic links to files outside hidden folders: grep reads them, ripgrep
// only when named.
std::string file_link_arguments() {
    std::string args;
    for (const auto& line : split_lines(run_peer("find . -path '*/.*' -prune -o -type l -xtype f -print"))) args += " '" + line + "'";
    return args;
}

Case grep_case(const std::string& label, const std::string& pattern, bool regex, bool fold, bool one_thread) {
    const std::string rg_flags = std::string("rg --no-ignore --no-heading --no-messages -n -E none ") +
                                 (one_thread ? "-j1 " : "") + (regex ? "" : "-F ") + (fold ? "-i " : "");
    const std::string quoted = "'" + pattern + "'";
    Case c;
    c.label = label;
    c.peer_name = one_thread ? "rg -j1" : "rg";
    c.ours = [=] {
        json input = {{"pattern", pattern}, {"isRegex", regex}, {"ignoreCase", fold}, {"maxResults", 0},
                      {"maxFileBytes", 0}, {"maxCharsPerLine", 0}};
        return vesko_agent::handle_grep(input, bench_tree(), {}, false).content;
    };
    c.peer = rg_flags + "-e " + quoted;
    const std::string links = file_link_arguments();
    c.check_peer = links.empty() ? c.peer : c.peer + "; " + rg_flags + "-H -e " + quoted + links;
    c.check = [](const std::string& ours, const std::string& peer) {
        struct Hit {
            std::vector<std::string> key;
            long line;
            std::string text;
        };
        std::vector<Hit> hits;
        for (auto& line : split_lines(peer)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::size_t a = line.find(':');
            std::size_t b = line.find(':', a + 1);
            if (a == std::string::npos || b == std::string::npos) continue;
            std::string path = strip_dot_slash(line.substr(0, a));
            std::string text = line.substr(b + 1);
            if (!text.empty() && text.back() == '\r') text.pop_back();
            hits.push_back({walk_key(path), std::stol(line.substr(a + 1, b - a - 1)), path + ":" + line.substr(a + 1, b - a) + text});
        }
        std::stable_sort(hits.begin(), hits.end(), [](const Hit& x, const Hit& y) {
            return x.key != y.key ? x.key < y.key : x.line < y.line;
        });
        std::vector<std::string> expected;
        for (auto& h : hits) expected.push_back(std::move(h.text));
        if (expected.empty() && ours.rfind("(no matches", 0) == 0) return std::string();  // both found nothing
        return first_difference(split_lines(ours), expected);
    };
    return c;
}

Case glob_case(bool one_thread) {
    Case c;
    c.label = "glob_search **/*.c";
    c.peer_name = one_thread ? "fd -j1" : "fd";
    c.ours = [] {
        json input = {{"patterns", json::array({"**/*.c"})}, {"maxResults", 0}};
        return vesko_agent::handle_glob_search(input, bench_tree(), {}, false).content;
    };
    c.peer = std::string("fdfind --no-ignore -t f -t l ") + (one_thread ? "-j1 " : "") + "-g '*.c'";
    c.check = [](const std::string& ours, const std::string& peer) {
        // Newest first, equal times in walk order.
        struct Found {
            std::vector<std::string> key;
            std::int64_t mtime;
            std::string path;
        };
        std::vector<Found> found;
        for (auto& line : split_lines(peer)) {
            std::string path = strip_dot_slash(line);
            auto st = vesko::fs::stat(bench_tree() + "/" + path);
            found.push_back({walk_key(path), st ? st->mtime_ns : 0, path});
        }
        std::sort(found.begin(), found.end(), [](const Found& x, const Found& y) { return x.key < y.key; });
        std::stable_sort(found.begin(), found.end(), [](const Found& x, const Found& y) { return x.mtime > y.mtime; });
        std::vector<std::string> expected;
        for (auto& f : found) expected.push_back(f.path);
        return first_difference(split_lines(ours), expected);
    };
    return c;
}

// The file index's walk, as fd lists it: the top .gitignore, and none of the
// skipped directory names entered (a trailing "/" keeps files of those names).
const char* kIndexListing =
    "fdfind --no-ignore -H -E '.git/' -E '.hg/' -E '.svn/' -E 'node_modules/' -E 'build/' -E 'out/' "
    "-E 'dist/' -E 'target/' -E '.venv/' -E 'venv/' -E '__pycache__/' -E '.cache/' -E '.idea/' -E '.vs/' "
    "-E 'vcpkg_installed/' -E '.gradle/' "
    "--ignore-file .gitignore -t f -t l";

Case find_files_case() {
    Case c;
    c.label = "find_files kmalloc, first call";
    c.peer_name = "fd | fzf";
    c.ours = [] {
        std::shared_ptr<vesko::fileindex::Index> index;  // a fresh session: the first call builds
        stdfs::path index_root;
        return vesko_agent::handle_find_files(json{{"query", "kmalloc"}}, bench_tree(), index, index_root, {}, false)
            .content;
    };
    c.peer = std::string(kIndexListing) + " | fzf --filter kmalloc";
    c.check = [](const std::string&, const std::string& peer) {
        // The index in walk order against fd's listing ordered so; then every
        // fuzzy match against fzf's matches (fzf ranks by its own score, so
        // as sets).
        std::shared_ptr<vesko::fileindex::Index> index;
        stdfs::path index_root;
        const std::string all = vesko_agent::handle_find_files(json{{"query", ""}, {"maxResults", 1 << 30}},
                                                               bench_tree(), index, index_root, {}, false)
                                    .content;
        std::vector<std::pair<std::vector<std::string>, std::string>> listed;
        for (auto& line : split_lines(run_peer(kIndexListing))) {
            std::string path = strip_dot_slash(line);
            listed.emplace_back(walk_key(path), path);
        }
        std::sort(listed.begin(), listed.end());
        std::vector<std::string> expected;
        for (auto& [key, path] : listed) expected.push_back(path);
        if (auto d = first_difference(split_lines(all), expected); !d.empty()) return "index listing: " + d;
        const std::string matched = vesko_agent::handle_find_files(json{{"query", "kmalloc"}, {"maxResults", 1 << 30}},
                                                                   bench_tree(), index, index_root, {}, false)
                                        .content;
        auto ours_set = split_lines(matched);
        auto peer_set = split_lines(peer);
        for (auto& p : peer_set) p = strip_dot_slash(p);
        std::sort(ours_set.begin(), ours_set.end());
        std::sort(peer_set.begin(), peer_set.end());
        if (auto d = first_difference(ours_set, peer_set); !d.empty()) return "fuzzy matches: " + d;
        return std::string();
    };
    return c;
}

// ---- Timing ----

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double cpu_ms(int who) {
    struct rusage usage {};
    ::getrusage(who, &usage);
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct Timing {
    double wall_ms = 0;
    double cpu_ms = 0;
};

// Wall time, and the CPU time of this process (`who` RUSAGE_SELF) or of
// its finished children (RUSAGE_CHILDREN).
template <typename F>
Timing time_it(int who, F&& f) {
    const double cpu = cpu_ms(who);
    const auto start = std::chrono::steady_clock::now();
    f();
    return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
            cpu_ms(who) - cpu};
}

}  // namespace

int main(int argc, char** argv) {
    bool one_thread = false;
    bool grep_only = false;
    int rounds = 7;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--one-thread") == 0) one_thread = true;
        else if (std::strcmp(argv[i], "--grep-only") == 0) grep_only = true;
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    }
    if (one_thread) setenv("VESKO_SEARCH_THREADS", "1", 1);  // before the first search reads it
    std::printf("tree: %s   mode: %s   rounds: %d\n", bench_tree().c_str(),
                one_thread ? "one thread (ours VESKO_SEARCH_THREADS=1, peers -j1)" : "all cores", rounds);

    std::vector<Case> cases;
    cases.push_back(grep_case("grep literal EXPORT_SYMBOL_GPL", "EXPORT_SYMBOL_GPL", false, false, one_thread));
    cases.push_back(grep_case("grep folded mutex_lock", "mutex_lock", false, true, one_thread));
    cases.push_back(grep_case("grep regex ^static int .._init(", "^static int [a-z_]+_init\\(", true, false, one_thread));
    if (!grep_only) {
        cases.push_back(glob_case(one_thread));
        if (!one_thread) cases.push_back(find_files_case());  // fzf has no one-thread mode
    }

    int failures = 0;
    for (Case& c : cases) {
        const std::string ours = c.ours();
        const std::string peer = run_peer(c.check_peer.empty() ? c.peer : c.check_peer);
        const std::string diff = c.check(ours, peer);
        std::printf("check %-34s %s\n", c.label.c_str(), diff.empty() ? "results equal" : "DIFFERENT");
        if (!diff.empty()) {
            std::printf("%s\n", diff.c_str());
            ++failures;
        }
        std::fflush(stdout);
    }

    std::printf("\n%-34s %-9s %21s %21s %7s %11s %9s %9s\n", "case", "peer", "ours ms (min-max)",
                "peer ms (min-max)", "ratio", "per round", "ours cpu", "peer cpu");
    for (Case& c : cases) {
        std::vector<double> ours_ms, peer_ms, ratios, ours_cpu, peer_cpu;
        for (int r = 0; r < rounds; ++r) {
            Timing a, b;
            auto run_ours = [&] { a = time_it(RUSAGE_SELF, [&] { (void)c.ours(); }); };
            auto run_theirs = [&] { b = time_it(RUSAGE_CHILDREN, [&] { (void)run_peer(c.peer); }); };
            if (r % 2 == 0) {
                run_ours();
                run_theirs();
            } else {
                run_theirs();
                run_ours();
            }
            ours_ms.push_back(a.wall_ms);
            peer_ms.push_back(b.wall_ms);
            ours_cpu.push_back(a.cpu_ms);
            peer_cpu.push_back(b.cpu_ms);
            ratios.push_back(a.wall_ms / b.wall_ms);
        }
        auto [omin, omax] = std::minmax_element(ours_ms.begin(), ours_ms.end());
        auto [pmin, pmax] = std::minmax_element(peer_ms.begin(), peer_ms.end());
        auto [rmin, rmax] = std::minmax_element(ratios.begin(), ratios.end());
        char ours_text[64], peer_text[64], round_text[32];
        std::snprintf(ours_text, sizeof ours_text, "%.1f (%.1f-%.1f)", median(ours_ms), *omin, *omax);
        std::snprintf(peer_text, sizeof peer_text, "%.1f (%.1f-%.1f)", median(peer_ms), *pmin, *pmax);
        std::snprintf(round_text, sizeof round_text, "%.2f-%.2f", *rmin, *rmax);
        std::printf("%-34s %-9s %21s %21s %6.2fx %11s %9.0f %9.0f\n", c.label.c_str(), c.peer_name.c_str(), ours_text,
                    peer_text, median(ours_ms) / median(peer_ms), round_text, median(ours_cpu), median(peer_cpu));
        std::fflush(stdout);
    }
    std::error_code ec;
    stdfs::remove(peer_output_file(), ec);
    return failures == 0 ? 0 : 1;
}
