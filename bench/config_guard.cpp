// What the configuration guard adds to every model-run command: one window
// (the snapshot before, the comparison after) over a realistic set of
// configuration files that the command leaves alone, beside the cost of
// starting the shell that runs the command at all (/bin/bash -c true).
//
// The fixture: a project .vesko with settings, local settings, agents,
// commands and skills, plus a sessions folder of vesko's own state (left out
// of the walk); a configuration folder with settings, the trust store, model
// profiles, three plugins and a projects folder of sessions (left out too).
// A second fixture fills .vesko to the walk's entry bound, the worst case of
// a command that touches nothing.
//
//   bench_config_guard [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/subprocess.hpp"
#include "tools/config_guard.hpp"

namespace {

namespace fs = std::filesystem;
using vesko::tool::ConfigGuard;
using vesko::tool::ConfigPlaces;

void write(const fs::path& path, std::size_t bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << std::string(bytes, 'x');
}

struct Fixture {
    fs::path base;
    ConfigPlaces places;

    explicit Fixture(bool full) {
        base = fs::temp_directory_path() / ("vesko-bench-guard-" + std::to_string(std::random_device{}()));
        const fs::path project = base / "project";
        const fs::path config = base / "config";
        write(project / ".vesko" / "settings.json", 900);
        write(project / ".vesko" / "settings.local.json", 300);
        for (int i = 0; i < 10; ++i) write(project / ".vesko" / "agents" / ("agent" + std::to_string(i) + ".md"), 2000);
        for (int i = 0; i < 10; ++i) write(project / ".vesko" / "commands" / ("cmd" + std::to_string(i) + ".md"), 800);
        for (int i = 0; i < 5; ++i) {
            const fs::path skill = project / ".vesko" / "skills" / ("skill" + std::to_string(i));
            write(skill / "SKILL.md", 3000);
            write(skill / "scripts" / "run.sh", 500);
            write(skill / "reference.md", 6000);
        }
        for (int i = 0; i < 200; ++i) write(project / ".vesko" / "sessions" / ("s" + std::to_string(i)) / "log.jsonl", 4000);
        if (full) {
            for (int i = 0; i < 2000; ++i) write(project / ".vesko" / "agents" / "many" / ("a" + std::to_string(i) + ".md"), 400);
        }
        write(project / ".mcp.json", 400);
        write(project / "tools" / "on-start.sh", 200);
        write(config / "settings.json", 1200);
        write(config / "trusted_roots.json", 500);
        write(config / "model-profiles.json", 2000);
        for (int p = 0; p < 3; ++p) {
            for (int i = 0; i < 20; ++i) {
                write(config / "plugins" / ("plugin" + std::to_string(p)) / ("file" + std::to_string(i) + ".js"), 5000);
            }
        }
        for (int i = 0; i < 300; ++i) write(config / "projects" / "p" / ("s" + std::to_string(i)) / "session.json", 2000);

        places.folders = {project / ".vesko", config};
        places.files = {project / ".mcp.json", project / ".env.local", project / "tools" / "on-start.sh"};
        places.display_root = project;
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
};

// One command's window that finds nothing: begin (the snapshot, content
// lent by the previous window) and end (the comparison).
void window(benchmark::State& state, bool full) {
    Fixture fixture(full);
    ConfigGuard guard;
    std::size_t entries = 0;
    for (auto _ : state) {
        ConfigGuard::Ticket ticket;
        auto before = guard.begin(fixture.places, false, ticket);
        auto after = guard.end(ticket);
        benchmark::DoNotOptimize(before);
        benchmark::DoNotOptimize(after);
        if (!after.empty()) state.SkipWithError("a change was found where none was made");
    }
    entries = vesko::tool::take_config_snapshot(fixture.places, {}, nullptr).entries.size();
    state.counters["entries"] = static_cast<double>(entries);
}

void BM_GuardWindowUntouched(benchmark::State& state) { window(state, false); }
void BM_GuardWindowAtTheEntryBound(benchmark::State& state) { window(state, true); }

// The first snapshot of a session, which reads every small file.
void BM_ColdSnapshot(benchmark::State& state) {
    Fixture fixture(false);
    for (auto _ : state) {
        auto snapshot = vesko::tool::take_config_snapshot(fixture.places, {}, nullptr);
        benchmark::DoNotOptimize(snapshot);
    }
}

// The reference: what starting the command's shell costs anyway.
void BM_ShellTrue(benchmark::State& state) {
    vesko::subprocess::Options options;
    options.argv = {"/bin/bash", "-c", "true"};
    for (auto _ : state) {
        auto run = vesko::subprocess::run(options);
        benchmark::DoNotOptimize(run);
    }
}

BENCHMARK(BM_GuardWindowUntouched)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GuardWindowAtTheEntryBound)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ColdSnapshot)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShellTrue)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
