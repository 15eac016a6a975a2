/*
 * Holds the running task's context in thread-local pointers and carries it through node execution.
 * save_task_context and restore_task_context copy that context out and put it back. interrupt()
 * uses the scratchpad to replay resume values or to raise a new interrupt. run_node and
 * run_node_async share one shape: check the node's cache, invoke the runnable, retry failures
 * under the node's RetryPolicy with growing and optionally jittered waits, and store a successful
 * output. The async path spawns each attempt on a ContextExecutor, so each piece of work that
 * executor runs has the task's context installed.
 */
#include "trellis/task_context.hpp"

#include <algorithm>
#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "os/thread.hpp"

namespace trellis {

// These are null outside a node, and interrupt() uses the scratchpad pointer to detect that case.
thread_local ToolRuntime* current_runtime = nullptr;
thread_local Scratchpad* current_scratchpad = nullptr;
thread_local StreamBuffer* current_stream_buffer = nullptr;
thread_local StepInfo* current_step_info = nullptr;
struct NamespaceTag;
std::vector<std::string>& current_namespace() { return vesko::os::thread_object<std::vector<std::string>, NamespaceTag>(); }

namespace detail {
// Null leaves apply_writes on the default memory resource.
thread_local std::pmr::memory_resource* current_step_arena = nullptr;
}

TaskContext save_task_context() {
    return TaskContext{current_runtime, current_scratchpad, current_stream_buffer, current_step_info,
                       current_namespace()};
}

void restore_task_context(const TaskContext& context) {
    current_runtime = context.runtime;
    current_scratchpad = context.scratchpad;
    current_stream_buffer = context.stream_buffer;
    current_step_info = context.step_info;
    // The namespace is assigned only when `context.name_space` is not the thread's own namespace
    // object, which avoids assigning it to itself.
    if (&context.name_space != &current_namespace()) current_namespace() = context.name_space;
}

corvane::Awaitable<json> with_task_context(corvane::Awaitable<json> inner) {
    return with_task_context<json>(std::move(inner));
}

// Resume values are replayed in call order, one per call. Once they are used up, the call raises
// instead. Example: with one resume value, the first call returns it and the second records an
// Interrupt with id "<task_id>:<counter>" and throws GraphInterrupt. The counter advances only
// when an interrupt is raised.
json interrupt(json value) {
    Scratchpad* pad = current_scratchpad;
    if (pad == nullptr) throw std::logic_error("trellis: interrupt() called outside a node");
    if (pad->resume_index < pad->resume.size()) return pad->resume[pad->resume_index++];
    Interrupt raised{std::move(value), pad->task_id + ":" + std::to_string(pad->interrupt_counter++)};
    pad->interrupts.push_back(raised);
    throw GraphInterrupt({std::move(raised)});
}

// Equal inputs give equal MessagePack bytes and so the same key. The bytes are folded into 64 bits
// by xor then multiply, and the result is written as a decimal string.
std::string cache_key(const json& input) {
    std::uint64_t hash = 0x14650fb0739d0383ULL;
    for (std::uint8_t byte : json::to_msgpack(input)) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return std::to_string(hash);
}

namespace {

// A uniform double in [0, 1) from 53 random bits of two 32-bit draws.
double unit_interval(std::mt19937& generator) {
    // a keeps 27 bits and b keeps 26. a times 2^26 plus b fills 53 bits, and dividing by 2^53
    // keeps the result below 1.
    const std::uint32_t a = generator() >> 5;
    const std::uint32_t b = generator() >> 6;
    return (a * 67108864.0 + b) * (1.0 / 9007199254740992.0);
}

// The blocking and async retry paths draw from separate per-thread generators, each seeded once
// from std::random_device.
std::mt19937& blocking_jitter_source() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return generator;
}

std::mt19937& async_jitter_source() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return generator;
}

// The wait before the next attempt, in milliseconds.
std::int64_t jittered(std::int64_t interval_ms, bool jitter, std::mt19937& source) {
    if (!jitter) return interval_ms;
    return static_cast<std::int64_t>(static_cast<double>(interval_ms) * (0.5 + unit_interval(source)));
}

// Example: 500 with factor 2 and cap 1500 grows to 1000, then to 1500, and then stays at 1500.
std::int64_t next_interval(std::int64_t interval_ms, const RetryPolicy& policy) {
    const auto grown = static_cast<std::int64_t>(static_cast<double>(interval_ms) * policy.backoff_factor);
    return std::min(policy.max_interval_ms, grown);
}

// A failure of attempt `attempt` (from 1) is retried when attempts remain and
// the policy accepts the exception.
bool should_retry(const std::exception& e, int attempt, int attempts, const RetryPolicy& policy) {
    if (attempt >= attempts) return false;
    // An unset retry_on retries nothing.
    return policy.retry_on && policy.retry_on(e);
}

// Used for nodes run without a spec.
const RetryPolicy& default_policy() {
    static const RetryPolicy policy;
    return policy;
}

// Where a node's results are cached, when they are.
struct CacheSlot {
    BaseCache* cache = nullptr;
    std::string cache_namespace;
    std::string key;
    std::int64_t ttl = 0;
};

CacheSlot cache_slot(const std::string& node, const NodeSpec* spec, const std::shared_ptr<BaseCache>& graph_cache,
                     const json& input) {
    // No spec, no cache policy or no cache gives an empty slot, which turns caching off. The
    // node's own cache wins over the graph's. The namespace defaults to the node name, and the key
    // depends only on the input.
    CacheSlot slot;
    if (spec == nullptr || !spec->cache_policy) return slot;
    slot.cache = spec->cache ? spec->cache.get() : graph_cache.get();
    if (slot.cache == nullptr) return slot;
    slot.cache_namespace = spec->cache_policy->cache_namespace.empty() ? node : spec->cache_policy->cache_namespace;
    slot.key = cache_key(input);
    slot.ttl = spec->cache_policy->ttl;
    return slot;
}

// An executor that puts one task's context in place around every piece of
// work it runs, and restores the thread's previous context afterwards.
class ContextExecutor {
public:
    ContextExecutor(boost::asio::any_io_executor inner, std::shared_ptr<const TaskContext> context)
        : inner_(std::move(inner)), context_(std::move(context)) {}

    template <class F>
    void execute(F&& f) const {
        inner_.execute([context = context_, work = std::decay_t<F>(std::forward<F>(f))]() mutable {
            // When the work ran the awaiting run on to a point where it put its
            // own context in place (its completion, dispatched inline), that
            // context stays; otherwise the thread gets back what it had.
            struct Restore {
                // `saved` is taken before the task's context is installed, so it holds what the
                // thread had before.
                TaskContext saved = save_task_context();
                const TaskContext* installed;
                ~Restore() {
                    if (current_runtime == installed->runtime && current_scratchpad == installed->scratchpad &&
                        current_stream_buffer == installed->stream_buffer && current_step_info == installed->step_info) {
                        restore_task_context(saved);
                    }
                }
            } restore{save_task_context(), context.get()};
            restore_task_context(*context);
            work();
        });
    }

    template <class P>
    auto query(const P& p) const
        -> std::enable_if_t<boost::asio::can_query<const boost::asio::any_io_executor&, const P&>::value,
                            typename boost::asio::query_result<const boost::asio::any_io_executor&, const P&>::type> {
        return boost::asio::query(inner_, p);
    }

    // require and prefer wrap the adapted executor again, so executors derived from this one keep
    // installing the same context.
    template <class P>
    auto require(const P& p) const
        -> std::enable_if_t<boost::asio::can_require<const boost::asio::any_io_executor&, const P&>::value,
                            ContextExecutor> {
        return ContextExecutor(boost::asio::require(inner_, p), context_);
    }

    template <class P>
    auto prefer(const P& p) const
        -> std::enable_if_t<boost::asio::can_prefer<const boost::asio::any_io_executor&, const P&>::value,
                            ContextExecutor> {
        return ContextExecutor(boost::asio::prefer(inner_, p), context_);
    }

    // Two ContextExecutors are equal only when they wrap equal inner executors and share the same
    // context object.
    friend bool operator==(const ContextExecutor& a, const ContextExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.context_ == b.context_;
    }
    friend bool operator!=(const ContextExecutor& a, const ContextExecutor& b) noexcept { return !(a == b); }

private:
    boost::asio::any_io_executor inner_;
    std::shared_ptr<const TaskContext> context_;
};

}  // namespace

// Blocks the calling thread. A wait of zero or less returns at once.
void backoff_sleep(std::int64_t interval_ms, bool jitter) {
    const std::int64_t wait_ms = jittered(interval_ms, jitter, blocking_jitter_source());
    if (wait_ms <= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
}

json run_node(const std::string& node, const NodeSpec* spec, const std::shared_ptr<BaseCache>& graph_cache,
              corvane::Runnable<json, json>& runnable, const json& input, const corvane::RunnableConfig& config) {
    const RetryPolicy& policy = spec ? spec->retry : default_policy();
    const CacheSlot slot = cache_slot(node, spec, graph_cache, input);
    // A cache hit returns before any attempt is made.
    if (slot.cache != nullptr) {
        if (std::optional<json> hit = slot.cache->get(slot.cache_namespace, slot.key)) return std::move(*hit);
    }
    // At least one attempt is made even when max_attempts is zero or negative. Example with jitter
    // off, max_attempts 3, initial 500 ms and factor 2: the failures wait 500 ms, then 1000 ms,
    // and the third failure is rethrown.
    const int attempts = std::max(policy.max_attempts, 1);
    std::int64_t interval = policy.initial_interval_ms;
    for (int attempt = 1;; ++attempt) {
        try {
            json output = runnable.invoke(input, config);
            if (slot.cache != nullptr) slot.cache->set(slot.cache_namespace, slot.key, output, slot.ttl);
            return output;
        } catch (const GraphInterrupt&) {
            throw;
        } catch (const ParentCommand&) {
            throw;
        } catch (const GraphValidationError&) {
            throw;
        } catch (const std::exception& e) {
            if (!should_retry(e, attempt, attempts, policy)) throw;
        }
        backoff_sleep(interval, policy.jitter);
        interval = next_interval(interval, policy);
    }
}

corvane::Awaitable<json> run_node_async(std::string node, const NodeSpec* spec, std::shared_ptr<BaseCache> graph_cache,
                                        std::shared_ptr<corvane::Runnable<json, json>> runnable, json input,
                                        corvane::RunnableConfig config, TaskContext context) {
    // This applies the same cache and retry rules as run_node, but the task's context travels by
    // value and the waits do not block the thread.
    const RetryPolicy& policy = spec ? spec->retry : default_policy();
    const CacheSlot slot = cache_slot(node, spec, graph_cache, input);
    if (slot.cache != nullptr) {
        if (std::optional<json> hit = slot.cache->get(slot.cache_namespace, slot.key)) co_return std::move(*hit);
    }
    auto executor = co_await boost::asio::this_coro::executor;
    auto shared_context = std::make_shared<const TaskContext>(std::move(context));
    // Each attempt is spawned on this executor, so every piece of work it runs for the node
    // coroutine installs `context` again. The awaited call is also wrapped by with_task_context.
    const boost::asio::any_io_executor node_executor = ContextExecutor(executor, shared_context);
    const int attempts = std::max(policy.max_attempts, 1);
    std::int64_t interval = policy.initial_interval_ms;
    for (int attempt = 1;; ++attempt) {
        try {
            auto call = boost::asio::co_spawn(node_executor, runnable->invoke_async(input, config),
                                              boost::asio::use_awaitable);
            auto guarded = with_task_context(std::move(call));
            json output = co_await std::move(guarded);
            if (slot.cache != nullptr) slot.cache->set(slot.cache_namespace, slot.key, output, slot.ttl);
            co_return output;
        } catch (const GraphInterrupt&) {
            throw;
        } catch (const ParentCommand&) {
            throw;
        } catch (const GraphValidationError&) {
            throw;
        } catch (const std::exception& e) {
            if (!should_retry(e, attempt, attempts, policy)) throw;
        }
        // The retry wait uses a steady_timer on the original executor, so the thread can run other
        // work meanwhile.
        const std::int64_t wait_ms = jittered(interval, policy.jitter, async_jitter_source());
        if (wait_ms > 0) {
            boost::asio::steady_timer timer(executor, std::chrono::milliseconds(wait_ms));
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        interval = next_interval(interval, policy);
    }
}

}  // namespace trellis
