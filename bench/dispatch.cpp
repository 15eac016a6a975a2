// Dispatch overhead: the cost of one tool call through the whole dispatcher
// pipeline (tool lock, parse, permission resolution with compiled rules and
// shell context, tracing, telemetry events, UTF-8 repair) with a handler that
// does nothing, beside the bare permission evaluation of the same call in the
// same run. The difference is what the tool layer adds around a verdict.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/shell_context.hpp"
#include "agent/tool_dispatcher.hpp"
#include "perm/evaluator.hpp"

namespace {

using nlohmann::json;

struct Fixture {
    std::filesystem::path root;
    vesko_agent::ToolDispatcher d;
    std::string input = R"({"path":"src/main.c"})";

    Fixture() {
        namespace fs = std::filesystem;
        root = fs::temp_directory_path() / ("vesko-bench-dispatch-" + std::to_string(std::random_device{}()));
        fs::create_directories(root / "src");
        std::ofstream(root / "src/main.c") << "int main() { return 0; }\n";
        root = fs::canonical(root);
        d.root = root;
        d.shell_cwd = root.string();
        for (const char* text : {"Bash(rm:*)", "Bash(git push:*)", "Read(./secrets/**)", "Edit(./.env)"}) {
            d.base_rules.push_back(vesko::perm::parse_rule(text, vesko::perm::RuleEffect::deny,
                                                           vesko::perm::RuleOrigin::project_settings, "bench")
                                       .value());
        }
        auto table = std::make_shared<vesko_agent::ToolHandlerTable>();
        table->add("read_file", [](vesko_agent::ToolDispatcher&, const vesko_agent::ToolCall&) {
            return vesko_agent::tool_ok("");
        });
        d.handlers = table;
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

// The evaluator alone, with the context the dispatcher would build.
void BM_BarePermissionEvaluation(benchmark::State& state) {
    Fixture& f = fixture();
    const auto rules = f.d.compiled_rules();
    const json input = json::parse(f.input);
    const auto shell = vesko_agent::make_shell_ctx("read_file", *rules, f.root, f.d.shell_cwd, {});
    for (auto _ : state) {
        const vesko::perm::EvalRequest request{"read_file", input, f.d.run_mode, false, false, shell, *rules,
                                               "agent", "ask"};
        auto decision = vesko::perm::evaluate(request);
        benchmark::DoNotOptimize(decision);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BarePermissionEvaluation)->Unit(benchmark::kMicrosecond);

// The whole pipeline with a no-op handler. The runaway guard is off here: a
// stream of identical calls would be halted by it by design.
void BM_DispatchNoOpHandler(benchmark::State& state) {
    Fixture& f = fixture();
    f.d.runaway_guard_enabled = false;
    for (auto _ : state) {
        auto r = f.d.dispatch("read_file", f.input, "toolu_bench");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchNoOpHandler)->Unit(benchmark::kMicrosecond);

// The same with the runaway guard on; each call differs (a new line offset),
// so the guard hashes every call and never halts.
void BM_DispatchNoOpHandlerWithGuard(benchmark::State& state) {
    Fixture& f = fixture();
    f.d.runaway_guard_enabled = true;
    f.d.runaway_guard.calls_halt = 0;
    f.d.runaway_guard.calls_warn = 0;
    std::uint64_t n = 0;
    for (auto _ : state) {
        const std::string input = R"({"path":"src/main.c","lineOffset":)" + std::to_string(n++) + "}";
        auto r = f.d.dispatch("read_file", input, "toolu_bench");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchNoOpHandlerWithGuard)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
