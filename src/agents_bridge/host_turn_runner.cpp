/*
 * Runs one host turn end to end. It settles the task contract, picks the engine and builds the
 * chat model and tools. The compiled graph comes from a process-wide cache keyed by everything
 * that shapes it, and runs through run_agent_turn with recalled memory. The result then passes the
 * deadline rule, the quality gate, memory capture and the acceptance check. In the cache, the
 * first caller of a key builds while later callers wait on the entry, and a failed build is
 * dropped so a later turn retries.
 */
#include "agents_bridge/host_turn_runner.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "agents_bridge/agent_factory.hpp"
#include "agents_bridge/agent_turn.hpp"
#include "agents_bridge/chat_model_factory.hpp"
#include "agents_bridge/framework_tools.hpp"
#include "agents_bridge/turn_memory.hpp"
#include "base/env_int.hpp"
#include "base/text.hpp"
#include "contract/acceptance.hpp"
#include "diagnostics/trace.hpp"
#include "query/cancellation_token.hpp"
#include "query/run_budget.hpp"
#include "trellis/compiled_graph.hpp"

namespace vesko::agents_bridge {
namespace {

using nlohmann::json;

// Wall-clock milliseconds since the Unix epoch, the same scale as deadline_unix_ms and the value
// handed to RunBudget::exhausted.
std::int64_t now_unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void warn(std::string_view area, std::string_view text) {
    if (vesko::trace::enabled(3)) vesko::trace::log(3, area, text);
}

// ---- the graph cache ----------------------------------------------------------

struct GraphCacheEntry {
    std::mutex mutex;
    std::condition_variable built;
    std::shared_ptr<trellis::CompiledGraph> graph;  // empty until built, and after a failed build
    // Starts true, so a caller that finds the entry before its build ends waits on `built`. The
    // builder sets it false under `mutex` and then notifies.
    bool building = true;
    std::uint64_t last_use = 0;  // changed under the cache mutex only
};

struct GraphCache {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<GraphCacheEntry>> entries;
    // Logical time, bumped once per graph_for call under the cache mutex. Entries stamp it as
    // last_use, so the smallest stamp marks the least recently used entry.
    std::uint64_t clock = 0;
};

GraphCache& cache() {
    static GraphCache* instance = new GraphCache();  // lives until exit, destroyed never
    return *instance;
}

std::size_t cache_capacity() {
    // Read once from VESKO_GRAPH_CACHE_MAX, defaulting to 64 and clamped to 1..4096; later changes
    // to the variable are ignored.
    static const std::size_t capacity =
        static_cast<std::size_t>(vesko::env_int_clamped("VESKO_GRAPH_CACHE_MAX", 64, 1, 4096));
    return capacity;
}

// FNV-1a, 64 bits, as an unsigned decimal number.
std::string fnv1a(std::string_view bytes) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return std::to_string(h);
}

// Evicts least recently used, finished entries other than `keep` while the
// cache is above capacity. Called under the cache mutex.
void evict_locked(GraphCache& c, const std::string& keep) {
    // Example: with capacity 2 and entries A (last_use 3), B (5) and the new C as `keep`, A goes.
    // Entries still building are skipped, so when only they and `keep` remain the loop stops with
    // the cache above capacity.
    while (c.entries.size() > cache_capacity()) {
        auto victim = c.entries.end();
        for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
            if (it->first == keep) continue;
            bool building = false;
            {
                // The entry mutex is taken while the cache mutex is held. graph_for never holds an
                // entry mutex while taking the cache mutex, so this lock order never inverts.
                std::lock_guard entry_lock(it->second->mutex);
                building = it->second->building;
            }
            if (building) continue;
            if (victim == c.entries.end() || it->second->last_use < victim->second->last_use) victim = it;
        }
        if (victim == c.entries.end()) return;
        c.entries.erase(victim);
    }
}

// The cached graph of `key`, built by `build` when absent; empty when the
// build (ours or the one waited for) failed.
std::shared_ptr<trellis::CompiledGraph> graph_for(const std::string& key,
                                                  const std::function<std::shared_ptr<trellis::CompiledGraph>()>& build) {
    GraphCache& c = cache();
    std::shared_ptr<GraphCacheEntry> entry;
    bool builder = false;
    {
        std::lock_guard lock(c.mutex);
        ++c.clock;
        auto it = c.entries.find(key);
        if (it != c.entries.end()) {
            entry = it->second;
        } else {
            entry = std::make_shared<GraphCacheEntry>();
            c.entries.emplace(key, entry);
            builder = true;
        }
        entry->last_use = c.clock;
    }
    // Another caller created the entry, so wait without the cache mutex until its build ends, then
    // share its graph or its failure.
    if (!builder) {
        std::unique_lock entry_lock(entry->mutex);
        entry->built.wait(entry_lock, [&] { return !entry->building; });
        return entry->graph;
    }
    std::shared_ptr<trellis::CompiledGraph> graph;
    try {
        // The build runs outside every lock, so builds of other keys and lookups of finished ones
        // are not held up. An exception becomes an empty graph.
        graph = build();
    } catch (const std::exception& e) {
        warn("turn", std::string("host turn: agent build threw: ") + e.what());
    } catch (...) {
        warn("turn", "host turn: agent build threw an unknown exception");
    }
    {
        std::lock_guard entry_lock(entry->mutex);
        entry->graph = graph;
        entry->building = false;
    }
    entry->built.notify_all();
    std::lock_guard lock(c.mutex);
    if (!graph) {
        auto it = c.entries.find(key);
        // An entry is erased only while the map still holds this very entry; after
        // clear_graph_cache, a new entry under the same key may belong to another build.
        if (it != c.entries.end() && it->second == entry) c.entries.erase(it);
    } else {
        evict_locked(c, key);
    }
    return graph;
}

// ---- the turn's steps ---------------------------------------------------------

vesko::contract::TaskEnvelope settle_contract(const HostTurnSpec& spec, const std::string& prompt) {
    vesko::contract::TaskEnvelope envelope;
    if (spec.envelope) {
        envelope = *spec.envelope;
    } else {
        envelope.input = json::object();
        envelope.budget = vesko::contract::Budget{};
    }
    // Missing fields are filled in, not replaced: the id falls back to the thread id and then to
    // "host-turn", and the goal falls back to the prompt.
    if (envelope.id.empty()) envelope.id = spec.thread_id.empty() ? std::string("host-turn") : spec.thread_id;
    if (envelope.goal.empty()) envelope.goal = prompt;
    if (envelope.acceptance.empty()) {
        vesko::contract::AcceptanceCriterion execution;
        execution.id = "execution";
        execution.kind = "execution_ok";
        execution.required = true;
        envelope.acceptance.push_back(std::move(execution));
    }
    return envelope;
}

struct EngineChoice {
    bool deep = false;
    std::int32_t recursion_limit = 0;
    std::string strategy_description;
};

EngineChoice choose_engine(const HostTurnSpec& spec) {
    EngineChoice choice;
    choice.deep = spec.engine == 1;
    choice.recursion_limit = spec.recursion_limit;
    if (spec.strategy) {
        const vesko::strategy::StrategyProfile profile = vesko::strategy::profile_for(*spec.strategy);
        choice.deep = profile.planner || profile.todo || profile.subagents || profile.ltm;
        if (choice.recursion_limit == 0) choice.recursion_limit = profile.recursion_limit;
        choice.strategy_description = vesko::strategy::fingerprint(
            profile, "tools=" + std::to_string(spec.tool_schemas.size()), spec.model_config.model);
    }
    return choice;
}

std::shared_ptr<corvane::BaseChatModel> build_model(const HostTurnSpec& spec) {
    // A set model wins over the factory, and the factory over make_chat_model. A null from either,
    // or a thrown error, becomes the turn's build failure.
    if (spec.model) return spec.model;
    // A model that refuses its configuration (an empty key) throws from its
    // constructor: the turn fails with its own error instead.
    try {
        if (spec.model_factory) return spec.model_factory(spec.model_config, spec.tool_schemas);
        return make_chat_model(spec.model_config);
    } catch (const std::exception& e) {
        warn("turn", std::string("host turn: chat model refused its configuration: ") + e.what());
    } catch (...) {
    }
    return nullptr;
}

void check_acceptance(const vesko::contract::TaskEnvelope& envelope, TurnResult& result) {
    vesko::contract::TaskResult task;
    task.task_id = envelope.id;
    task.ok = result.ok;
    // The text is made valid UTF-8 first, because nlohmann's dump throws on invalid UTF-8 by
    // default.
    task.output = json(vesko::text::sanitize_utf8(result.text).text);
    task.error = result.error;
    task.acceptance = vesko::contract::evaluate_acceptance(envelope, task.output, result.ok, json::object(),
                                                           json::object());
    // A run that succeeded but misses a required criterion becomes a failure; an error already set
    // is kept.
    if (result.ok && !task.acceptance.all_required_passed()) {
        result.ok = false;
        task.ok = false;
        if (result.error.empty()) result.error = "acceptance failed: required criteria not met";
    }
    result.certificate = vesko::runtime::certify_execution(envelope, task, std::string());
    result.task_result = std::move(task);
}

}  // namespace

std::function<bool()> make_stop_check(const HostTurnSpec& spec) {
    // The closure holds copies of the spec's members, so it stays valid after the spec is gone.
    // Checks run in the order token, should_cancel, budget, deadline, and the first true one stops
    // the turn.
    return [should_cancel = spec.should_cancel, token = spec.cancel_token, budget = spec.budget,
            deadline = spec.deadline_unix_ms] {
        if (token && token->is_cancelled()) return true;
        if (should_cancel && should_cancel()) return true;
        if (budget && budget->exhausted(now_unix_ms())) return true;
        if (deadline >= 1 && now_unix_ms() >= deadline) return true;
        return false;
    };
}

std::string graph_cache_key(const HostTurnSpec& spec, bool deep, const std::string& strategy_description) {
    std::string tools;
    // Schemas are joined with a 0x1f separator before hashing, so ["ab","c"] and ["a","bc"] give
    // different texts.
    for (const std::string& schema : spec.tool_schemas) {
        tools += schema;
        tools.push_back('\x1f');
    }
    // Example: engine graph, thread t1, model m, two tools and no strategy give
    // "graph|t1|m|<prompt hash>|2|<tools hash>|", followed by provider, base URL, repo root,
    // checkpoint db and history root.
    std::string key = deep ? "deep|" : "graph|";
    key += spec.thread_id + "|" + spec.model_config.model + "|" + fnv1a(spec.system_prompt) + "|" +
           std::to_string(spec.tool_schemas.size());
    if (!strategy_description.empty()) key += "|" + strategy_description;
    // What else shapes a cached graph: its tools, its connection, its files
    // and its checkpoints.
    key += "|" + fnv1a(tools) + "|" + spec.model_config.provider + "|" + spec.model_config.base_url + "|" +
           spec.repo_root + "|" + spec.checkpoint_db + "|" + spec.history_root;
    return key;
}

std::size_t graph_cache_size() {
    std::lock_guard lock(cache().mutex);
    return cache().entries.size();
}

void clear_graph_cache() {
    std::lock_guard lock(cache().mutex);
    // Entries still being built lose their map slot. Their builders still return the graph but,
    // finding no entry, cache nothing.
    cache().entries.clear();
}

TurnResult run_host_turn(const HostTurnSpec& spec, const std::string& prompt, const StreamCallback& stream) {
    TurnResult result;
    // 1-2. Contract, engine and superstep limit.
    const vesko::contract::TaskEnvelope envelope = settle_contract(spec, prompt);
    const EngineChoice engine = choose_engine(spec);
    const std::function<bool()> stop_check = make_stop_check(spec);

    // 3-4. Chat model.
    std::shared_ptr<corvane::BaseChatModel> model = build_model(spec);
    if (!model) {
        warn("turn", "host turn: failed to build chat model");
        result.error = "failed to build chat model from config";
        // Early failures still pass through the acceptance check, which records them as failed
        // task results.
        check_acceptance(envelope, result);
        return result;
    }

    // 5-9. Tools, then the graph from the cache or a new build.
    corvane::ToolList tools = make_corvane_tools(spec.tool_schemas, spec.dispatch);
    AgentBuildOptions options;
    options.system_prompt = spec.system_prompt;
    options.interrupt_before_tools = false;
    options.use_memory_saver = spec.checkpoint_db.empty();
    options.checkpoint_db = spec.checkpoint_db;
    options.history_root = spec.history_root;
    options.filesystem_tools = false;
    const std::string key = graph_cache_key(spec, engine.deep, engine.strategy_description);
    auto graph = graph_for(key, [&]() -> std::shared_ptr<trellis::CompiledGraph> {
        if (engine.deep) {
            auto backend = make_turn_backend(spec);
            return build_deep_agent(model, std::move(tools), std::move(backend), options);
        }
        return build_react_agent(model, std::move(tools), options);
    });
    if (!graph) {
        warn("turn", "host turn: failed to build agent");
        result.error = "failed to build agent";
        check_acceptance(envelope, result);
        return result;
    }

    // 10. Memory recall.
    TurnMemory memory(spec);
    // The recalled prompt goes to the model only; the quality gate and memory capture below get
    // the caller's original prompt.
    const std::string run_prompt = memory.recall_into(prompt);

    // 11. Run.
    result = run_agent_turn(graph, run_prompt, stream, spec.thread_id, engine.recursion_limit, stop_check,
                            spec.prior_conversation);

    // 12.1 Deadline rule.
    if (!result.ok && spec.deadline_unix_ms >= 1 && stop_check() && (!spec.should_cancel || !spec.should_cancel())) {
        result.error = "deadline exceeded";
    }
    // 12.2 Quality gate (fails open: a throwing gate keeps the answer).
    if (result.ok && spec.quality_gate) {
        try {
            // The gate's result replaces the turn's, so a gate can fail an answer or rewrite its
            // text.
            result = spec.quality_gate(prompt, result);
        } catch (...) {
            warn("critic", "quality gate threw (fail-open, keeping the answer)");
        }
    }
    // 12.3-12.4 Memory capture, then the store is let go.
    if (result.ok && !result.text.empty()) memory.capture(prompt, result.text);
    memory.close();

    // 13. Acceptance.
    check_acceptance(envelope, result);
    return result;
}

}  // namespace vesko::agents_bridge
