// Whole-process costs of inputs that once ran away, each a run of the built
// program against a zero-delay scripted model server, with the wall time and
// the child's peak resident memory (from wait4) as counters:
//   - BM_BraceHeavyAgentFiles: a cloned project whose agent files carry
//     thousands of brace groups in their lists (refused at start now);
//   - BM_McpHundredThousandTools: a trusted project's MCP server (the SDK's
//     own Server, tests/support/many_tools_server.mjs) offering 100,000 tools,
//     the last of which the prompt names and the model calls.
// VESKO_BENCH_BINARY picks another vesko binary (an older build, for a
// before-and-after figure).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model_server.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string vesko_path() {
    const char* path = std::getenv("VESKO_BENCH_BINARY");
    // VESKO_BENCH_BINARY, when set, replaces the default path in the build folder, so the same
    // benchmarks can time another binary.
    return path != nullptr ? path : std::string(VESKO_BENCH_BINARY_DIR) + "/vesko";
}

struct Measured {
    // Stays -1 when the spawn fails or the child does not exit normally; after a failed spawn both
    // figures below stay 0 as well.
    int exit_code = -1;
    double wall_ms = 0;
    double peak_rss_mb = 0;
};

// Runs the program in `cwd` with output to /dev/null and waits for it.
Measured run_measured(const std::vector<std::string>& args, const std::vector<std::string>& env_text,
                      const fs::path& cwd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The child changes to cwd before exec, so the program sees the project as its working folder;
    // the _np suffix marks this call as a non-portable extension.
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> argv, envp;
    // argv and envp point into the caller's strings, which live until run_measured returns; the
    // const_cast only fits posix_spawn's char* signature.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    Measured m;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // posix_spawn does no PATH search, so argv[0] must be a path, and envp is the child's whole
    // environment.
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return m;
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    m.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // ru_maxrss is in kilobytes on Linux: 204800 becomes 200 MB.
    m.peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    m.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return m;
}

// The child gets no other variable of this process: PATH is passed on, falling back to
// /usr/bin:/bin when unset, while the config folder and the model's base URL point at the given
// home and the scripted server.
std::vector<std::string> base_env(const vesko::testing::ScriptedModelServer& server, const fs::path& home) {
    const char* path = std::getenv("PATH");
    return {std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
            "HOME=" + home.string(),
            "VESKO_CONFIG_DIR=" + (home / ".vesko").string(),
            "VESKO_TRACE_OFF=1",
            "VESKO_DUMP_OFF=1",
            "ANTHROPIC_API_KEY=bench",
            "ANTHROPIC_BASE_URL=" + server.base_url(),
            "ANTHROPIC_MODEL=scripted-model"};
}

fs::path fresh_dir(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("vesko-bench-" + name + "-" + std::to_string(::getpid()));
    // Clears anything left under the same name by an earlier run with the same process id.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void report(benchmark::State& state, const std::vector<Measured>& runs) {
    double wall = 0, rss = 0;
    for (const Measured& m : runs) {
        wall += m.wall_ms;
        rss = std::max(rss, m.peak_rss_mb);
    }
    // With no runs no counter is set; otherwise wall_ms is the mean and peak_rss_mb the largest
    // peak over all runs.
    if (runs.empty()) return;
    state.counters["wall_ms"] = wall / static_cast<double>(runs.size());
    state.counters["peak_rss_mb"] = rss;
}

// Three agent files, each with two lists of 3,000 brace groups.
void BM_BraceHeavyAgentFiles(benchmark::State& state) {
    vesko::testing::ScriptedModelServer server(json{{"repeat", true}, {"replies", {{{"text", "ok"}}}}});
    server.start();
    const fs::path root = fresh_dir("brace"), home = root / "home", project = root / "project";
    fs::create_directories(project / ".vesko" / "agents");
    std::string groups;
    // 3,000 groups of five characters make each list 15,000 characters long.
    for (int i = 0; i < 3000; ++i) groups += "{a,b}";
    for (int f = 0; f < 3; ++f) {
        std::ofstream(project / ".vesko" / "agents" / ("wide" + std::to_string(f) + ".md"))
            << "---\nname: wide" << f << "\ndescription: d\ntools: Read, " << groups
            << "\ndisallowedTools: " << groups << "\n---\nprompt\n";
    }
    std::vector<Measured> runs;
    for (auto _ : state) {
        // The child runs in project, the folder that holds .vesko/agents.
        runs.push_back(run_measured({vesko_path(), "--quiet", "hi"}, base_env(server, home), project));
        // A failed run still stays in runs and counts in the report.
        if (runs.back().exit_code != 0) state.SkipWithError("the run failed");
    }
    report(state, runs);
    fs::remove_all(root);
}
BENCHMARK(BM_BraceHeavyAgentFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_McpHundredThousandTools(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    // Tools are numbered from 0, so the last of 30000 is mcp__many__t29999.
    const std::string last = "mcp__many__t" + std::to_string(count - 1);
    const json call = {{"content", {{{"type", "tool_use"}, {"name", last}, {"input", json::object()}}}}};
    // The script answers first with a call of that tool and then with the text ok, with repeat set
    // for the iterations that follow.
    vesko::testing::ScriptedModelServer server(json{{"repeat", true}, {"replies", {call, {{"text", "ok"}}}}});
    server.start();
    const fs::path root = fresh_dir("mcp"), home = root / "home", project = root / "project";
    fs::create_directories(project);
    const fs::path script = fs::path(VESKO_BENCH_SOURCE_DIR) / "tests" / "support" / "many_tools_server.mjs";
    // The project's .mcp.json starts the server with node, passing the script and the tool count
    // as its arguments.
    std::ofstream(project / ".mcp.json")
        << json{{"mcpServers", {{"many", {{"command", "node"}, {"args", {script.string(), std::to_string(count)}}}}}}}
               .dump();
    std::vector<Measured> runs;
    for (auto _ : state) {
        // Requests from before this run are skipped, so an earlier iteration's answer cannot count
        // for this one.
        const std::size_t before = server.request_count();
        runs.push_back(run_measured({vesko_path(), "--quiet", "--trust-project", "--run-mode", "everything",
                                     "call " + last},
                                    base_env(server, home), project));
        bool answered = false;
        for (std::size_t i = before; i < server.request_count(); ++i)
            answered = answered || server.requests()[i].body.find("called t" + std::to_string(count - 1)) != std::string::npos;
        if (runs.back().exit_code != 0 || !answered) state.SkipWithError("the MCP tool was not called");
    }
    report(state, runs);
    fs::remove_all(root);
}
BENCHMARK(BM_McpHundredThousandTools)->Arg(30000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
