// Cost of the agent files that are read again at every use: collecting the
// custom commands (every slash line of the REPL and every SlashCommand call
// walks both folders), loading one skill, the registry load, and the keyword
// scan of a prompt.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent_defs/custom_commands.hpp"
#include "agent_defs/registry.hpp"
#include "agent_defs/skills.hpp"
#include "agent_defs/thinking_effort.hpp"

namespace fs = std::filesystem;

namespace {

// A project with `n` commands in folders of ten, `n` skills and `n` agents.
fs::path make_project(int n) {
    // Each process and each size gets its own tree: with n = 100 the folder ends in -<pid>-100, so
    // the runs for 10 and for 100 never share files.
    const fs::path root = fs::temp_directory_path() / ("vesko-bench-agent-files-" + std::to_string(::getpid()) + "-" +
                                                       std::to_string(n));
    // The done marker is written only after every file, so a finished tree from an earlier
    // benchmark in this process is reused as it is, while a half-written one is built again over
    // itself.
    if (fs::exists(root / "done")) return root;
    for (int i = 0; i < n; ++i) {
        const std::string id = std::to_string(i);
        // Integer division puts ten commands in each folder: cmd0 to cmd9 in group0, cmd10 to
        // cmd19 in group1, so even n = 10 yields group0/cmd5.md.
        const fs::path cmd = root / ".vesko/commands" / ("group" + std::to_string(i / 10)) / ("cmd" + id + ".md");
        const fs::path skill = root / ".vesko/skills" / ("skill" + id) / "SKILL.md";
        const fs::path agent = root / ".vesko/agents" / ("agent" + id + ".md");
        for (const fs::path& p : {cmd, skill, agent}) fs::create_directories(p.parent_path());
        std::ofstream(cmd) << "---\ndescription: command " << id << "\nargument-hint: <x>\n---\nDo $1 with $ARGUMENTS\n";
        std::ofstream(skill) << "---\ndescription: skill " << id << "\n---\nInstructions of skill " << id << "\n";
        std::ofstream(agent) << "---\nname: agent" << id << "\ndescription: d\ntools: Read, Grep\n---\nPrompt " << id
                             << "\n";
    }
    std::ofstream(root / "done") << "";
    return root;
}

void BM_FindCommand(benchmark::State& state) {
    const fs::path root = make_project(static_cast<int>(state.range(0)));
    ::setenv("VESKO_CONFIG_DIR", (root / "no-config").c_str(), 1);
    // group0:cmd5 names the folder and the file; it exists for every Arg, since each is at least
    // 10.
    for (auto _ : state) benchmark::DoNotOptimize(vesko::custom_commands::find_command("group0:cmd5", root.string()));
    // Items are the n commands per call, so the reported rate counts commands per second.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FindCommand)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_LoadSkill(benchmark::State& state) {
    const fs::path root = make_project(static_cast<int>(state.range(0)));
    ::setenv("VESKO_CONFIG_DIR", (root / "no-config").c_str(), 1);
    for (auto _ : state) benchmark::DoNotOptimize(vesko::skills::load_skills("skill5", root.string(), {}, ""));
}
BENCHMARK(BM_LoadSkill)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_LoadAgentRegistry(benchmark::State& state) {
    const fs::path root = make_project(static_cast<int>(state.range(0)));
    ::setenv("VESKO_CONFIG_DIR", (root / "no-config").c_str(), 1);
    for (auto _ : state) benchmark::DoNotOptimize(vesko::agent_defs::load_agent_definitions(root.string(), {}));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadAgentRegistry)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_PromptKeywords(benchmark::State& state) {
    std::string prompt;
    while (prompt.size() < static_cast<std::size_t>(state.range(0))) prompt += "Rethinking the thinker's plan; ";
    for (auto _ : state) benchmark::DoNotOptimize(vesko::thinking_effort::prompt_keyword_budget(prompt));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(prompt.size()));
}
BENCHMARK(BM_PromptKeywords)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
