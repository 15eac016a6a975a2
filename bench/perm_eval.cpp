// Permission evaluation speed: evaluations per second of a realistic rule set
// (32 rules) against a mixed corpus of tool calls, and the cost of one
// evaluation of a long shell command at 10, 50 and 100 KB (it should grow
// linearly with the length), each beside a reference of the same length from
// the same run, and commands of repeated runner names (bounded look-through).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "perm/evaluator.hpp"

namespace {

using nlohmann::json;
using vesko::perm::CompiledRules;
using vesko::perm::EvalRequest;
using vesko::perm::RuleEffect;
using vesko::perm::RuleOrigin;
using vesko::perm::ShellCtx;
using vesko::settings::RunMode;

struct Fixture {
    std::filesystem::path root;
    CompiledRules rules;
    ShellCtx shell;

    Fixture() {
        namespace fs = std::filesystem;
        root = fs::temp_directory_path() / ("vesko-bench-perm-" + std::to_string(std::random_device{}()));
        fs::create_directories(root / "src/lib");
        fs::create_directories(root / "secrets");
        fs::create_directories(root / ".git");
        for (const char* name : {"src/main.c", "src/lib/util.c", "README.md", ".git/HEAD"}) {
            std::ofstream(root / name) << "x\n";
        }
        const std::vector<std::pair<const char*, RuleEffect>> texts = {
            {"Bash(git status)", RuleEffect::allow},      {"Bash(git log:*)", RuleEffect::allow},
            {"Bash(git diff:*)", RuleEffect::allow},      {"Bash(ls:*)", RuleEffect::allow},
            {"Bash(npm run test:*)", RuleEffect::allow},  {"Bash(npm run build)", RuleEffect::allow},
            {"Bash(make:*)", RuleEffect::allow},          {"Bash(cargo test:*)", RuleEffect::allow},
            {"Bash(pytest *)", RuleEffect::allow},        {"Read", RuleEffect::allow},
            {"Edit(./src/**)", RuleEffect::allow},        {"WebFetch(domain:*.github.com)", RuleEffect::allow},
            {"WebFetch(domain:docs.python.org)", RuleEffect::allow}, {"mcp__github", RuleEffect::allow},
            {"Bash(rm:*)", RuleEffect::deny},             {"Bash(git push:*)", RuleEffect::deny},
            {"Bash(curl:*)", RuleEffect::deny},           {"Bash(wget:*)", RuleEffect::deny},
            {"Bash(sudo:*)", RuleEffect::deny},           {"Bash(git reset --hard*)", RuleEffect::deny},
            {"Read(./secrets/**)", RuleEffect::deny},     {"Read(~/.ssh/**)", RuleEffect::deny},
            {"Edit(./.env)", RuleEffect::deny},           {"WebFetch(domain:evil.example)", RuleEffect::deny},
            {"mcp__prod_db", RuleEffect::deny},           {"Bash(git commit:*)", RuleEffect::ask},
            {"Bash(docker:*)", RuleEffect::ask},          {"Bash(kubectl:*)", RuleEffect::ask},
            {"Edit(./package.json)", RuleEffect::ask},    {"Read(./build/**)", RuleEffect::ask},
            {"mcp__db__*", RuleEffect::ask},              {"WebSearch", RuleEffect::ask},
        };
        for (const auto& [text, effect] : texts) {
            rules.rules.push_back(*vesko::perm::parse_rule(text, effect, RuleOrigin::project_settings, "settings.json"));
        }
        shell.root = fs::weakly_canonical(root);
        shell.cwd = shell.root;
        shell.home = "/nonexistent-home";
        shell.config_dir = "/nonexistent-config";
        shell.path_env = "/usr/local/bin:/usr/bin:/bin";
        shell.rules = &rules;
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::vector<std::pair<std::string, json>> corpus() {
    std::vector<std::pair<std::string, json>> calls;
    for (const char* command : {
             "git status", "git log --oneline -20", "ls -la src", "cat src/main.c | grep -n main",
             "grep -rn TODO src", "npm run test -- --watch=false", "make -j4", "rm -rf build",
             "sudo apt-get install x", "git push origin main", "FOO=1 make", "echo $(date) > out.txt",
             "find . -name '*.c' -exec wc -l {} +", "bash -c 'ls'", "nice -n 5 /bin/rm -rf /tmp/x",
             "cat secrets/key.txt", "git diff HEAD~1 -- src", "docker ps", "python3 script.py",
             "ls && cat README.md && git status", "head -n 20 src/lib/util.c", "wc -l src/*.c",
         }) {
        calls.emplace_back("bash", json{{"command", command}});
    }
    calls.emplace_back("read_file", json{{"path", "src/main.c"}});
    calls.emplace_back("read_file", json{{"path", "/etc/hostname"}});
    calls.emplace_back("edit_file", json{{"path", "src/main.c"}, {"old", "a"}, {"new", "b"}});
    calls.emplace_back("write_file", json{{"path", ".env"}, {"content", "x"}});
    calls.emplace_back("write_file", json{{"path", ".git/config"}, {"content", "x"}});
    calls.emplace_back("grep", json{{"pattern", "x"}, {"path", "src"}});
    calls.emplace_back("web_fetch", json{{"url", "https://api.github.com/repos"}});
    calls.emplace_back("web_fetch", json{{"url", "https://example.org/"}});
    calls.emplace_back("mcp__github__create_issue", json{{"title", "x"}});
    calls.emplace_back("mcp__db__query", json{{"sql", "select 1"}});
    calls.emplace_back("TodoWrite", json{{"todos", json::array()}});
    return calls;
}

void BM_evaluate_corpus(benchmark::State& state) {
    Fixture& f = fixture();
    const auto calls = corpus();
    for (auto _ : state) {
        for (const auto& [tool, input] : calls) {
            auto d = vesko::perm::evaluate(
                EvalRequest{tool, input, RunMode::ask, false, false, f.shell, f.rules, "agent", ""});
            benchmark::DoNotOptimize(d.verdict);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * calls.size()));
    state.counters["rules"] = static_cast<double>(f.rules.rules.size());
}

// A long compound command of read-only segments that ends in a denied one,
// so every step up to the deny rule walks the whole command.
std::string long_compound(std::size_t bytes) {
    std::string command;
    const char* segments[] = {"ls -la src && ", "cat src/main.c | grep -n x && ", "git log -n 1 && ",
                              "wc -l src/lib/util.c ; "};
    for (std::size_t i = 0; command.size() < bytes; ++i) command += segments[i % 4];
    command += "/bin/rm -rf x";
    return command;
}

// A long compound command in which nothing matches a deny or ask rule: every
// step runs over every segment, and the read-only classifier decides.
std::string long_read_only(std::size_t bytes) {
    std::string command = "ls src";
    const char* segments[] = {" && cat src/main.c", " | grep -n x", " && head -n 3 src/lib/util.c", " ; wc -l README.md"};
    for (std::size_t i = 0; command.size() < bytes; ++i) command += segments[i % 4];
    return command;
}

// One long argument (a quoted text), the other shape of a long command.
std::string long_argument(std::size_t bytes) {
    std::string command = "echo '";
    while (command.size() < bytes) command += "lorem ipsum dolor sit amet ";
    command += "' > /dev/null";
    return command;
}

// Names of programs that run other commands, repeated ("ssh ssh ... rm x"):
// the look through inner commands must stay bounded (linear up to its
// budget, then cut off) however many such words a command holds.
std::string runner_chain(std::size_t words) {
    std::string command;
    for (std::size_t i = 0; i < words; ++i) command += (i % 3 == 0) ? "ssh " : (i % 3 == 1) ? "valgrind " : "strace ";
    return command + "rm -rf x";
}

double evaluation_ms(const std::string& command) {
    Fixture& f = fixture();
    const json input = {{"command", command}};
    const auto start = std::chrono::steady_clock::now();
    auto d = vesko::perm::evaluate(EvalRequest{"bash", input, RunMode::ask, false, false, f.shell, f.rules, "agent", ""});
    benchmark::DoNotOptimize(d.verdict);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Each run also reports, from the same run, the reference: a command of the
// same length made of one quoted argument (the best of five evaluations),
// and the ratio of this command's mean evaluation time to it.
template <std::string (*Make)(std::size_t)>
void BM_long_command(benchmark::State& state) {
    const auto length = static_cast<std::size_t>(state.range(0));
    const std::string command = Make(length);
    const std::string reference = long_argument(command.size());
    double reference_ms = evaluation_ms(reference);
    for (int i = 0; i < 4; ++i) reference_ms = std::min(reference_ms, evaluation_ms(reference));
    double total_ms = 0;
    for (auto _ : state) total_ms += evaluation_ms(command);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * command.size()));
    state.SetComplexityN(state.range(0));
    const double mean_ms = total_ms / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
    state.counters["reference_ms"] = reference_ms;
    state.counters["ratio"] = reference_ms > 0 ? mean_ms / reference_ms : 0;
}

// ---- Cold memory ----
// The program checks a call on a worker thread whose heap has not been
// touched yet, so page faults and heap growth weigh on the first long
// evaluation far more than in the warm loops above. A fresh process of this
// bench ("--cold NAME") builds the fixture, evaluates one 100 KB command once
// and prints the CPU time (user + system, getrusage) of that evaluation.

double cpu_ms_self() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

std::string cold_command(std::string_view name) {
    const std::size_t bytes = 100 << 10;
    if (name == "read_only") return long_read_only(bytes);
    if (name == "compound") return long_compound(bytes);
    return long_argument(long_read_only(bytes).size());
}

int cold_child(std::string_view name) {
    Fixture& f = fixture();
    const json input = {{"command", cold_command(name)}};
    const double before = cpu_ms_self();
    auto d = vesko::perm::evaluate(EvalRequest{"bash", input, RunMode::ask, false, false, f.shell, f.rules, "agent", ""});
    benchmark::DoNotOptimize(d.verdict);
    std::printf("%.3f\n", cpu_ms_self() - before);
    return 0;
}

// The CPU ms of one cold evaluation in a fresh process (the best of `runs`).
double cold_cpu_ms(const char* name, int runs) {
    double best = -1;
    for (int i = 0; i < runs; ++i) {
        // Resolved here: in the shell popen starts, /proc/self/exe is the shell.
        std::error_code ec;
        const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        if (ec) return -1;
        const std::string command = "'" + self + "' --cold " + name;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) return -1;
        double ms = -1;
        if (std::fscanf(pipe, "%lf", &ms) != 1) ms = -1;
        ::pclose(pipe);
        if (ms >= 0 && (best < 0 || ms < best)) best = ms;
    }
    return best;
}

// One cold evaluation of a 100 KB read-only compound command, beside the
// reference: a cold evaluation of one quoted argument of the same length.
void BM_cold_read_only_100k(benchmark::State& state) {
    double ms = 0;
    for (auto _ : state) ms = cold_cpu_ms("read_only", 5);
    state.counters["cold_cpu_ms"] = ms;
    state.counters["reference_cold_cpu_ms"] = cold_cpu_ms("argument", 5);
    state.counters["compound_cold_cpu_ms"] = cold_cpu_ms("compound", 5);
}

}  // namespace

BENCHMARK(BM_cold_read_only_100k)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_evaluate_corpus)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_long_command, long_compound)
    ->Arg(10 << 10)->Arg(50 << 10)->Arg(100 << 10)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_long_command, long_read_only)
    ->Arg(10 << 10)->Arg(50 << 10)->Arg(100 << 10)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_long_command, long_argument)
    ->Arg(10 << 10)->Arg(50 << 10)->Arg(100 << 10)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

BENCHMARK_TEMPLATE(BM_long_command, runner_chain)
    ->Arg(10)->Arg(40)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--cold") == 0) return cold_child(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
