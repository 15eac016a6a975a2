#include <atomic>
#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/env_int.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"
#include "contract/acceptance.hpp"
#include "diagnostics/span.hpp"
#include "diagnostics/trace.hpp"
#include "diagnostics/trace_context.hpp"
#include "hooks/chains.hpp"
#include "platform/resource_ledger.hpp"
#include "query/completion_certificate.hpp"
#include "query/execution_context.hpp"
#include "query/offload.hpp"
#include "query/recovery_policy.hpp"
#include "subagents/agent_run.hpp"
#include "subagents/agent_tools.hpp"
#include "subagents/child_context.hpp"
#include "subagents/supervisor.hpp"

namespace vesko_agent {

using json = nlohmann::json;
using vesko::query::Session;

namespace {

void info(const std::string& area, const std::string& message) {
    if (vesko::trace::enabled(2)) vesko::trace::log(2, area, message);
}

std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void set_error_if_empty(BgAgentState& state, const std::string& error) {
    std::lock_guard lock(state.mutex);
    if (state.error.empty()) state.error = error;
}

// Wakes the worker early: the session's notifier marks `pending` and posts a
// cancel of the timer to the worker's strand. The worker checks `pending`
// before it waits and both run on the strand, so no wake-up is lost.
struct Wakeup {
    explicit Wakeup(boost::asio::any_io_executor ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    std::atomic<bool> pending{false};
};

}  // namespace

void append_capped_output(BgAgentState& state, const std::string& text) {
    static const auto cap = static_cast<std::size_t>(
        vesko::env_int_clamped("VESKO_SUBAGENT_MAX_OUTPUT_CHARS", 33554432, 65536, 1073741824));
    std::lock_guard lock(state.mutex);
    const std::size_t room = state.output.size() < cap ? cap - state.output.size() : 0;
    std::size_t keep = std::min(text.size(), room);
    if (keep < text.size()) keep = vesko::text::utf8_prefix_length(text, keep);
    state.output.append(text, 0, keep);
    if (keep < text.size()) {
        state.output_truncated = true;
        state.output_dropped += text.size() - keep;
    }
}

void restart_capped_output(BgAgentState& state, std::size_t retract, const std::string& text) {
    {
        std::lock_guard lock(state.mutex);
        // What the cap dropped is the newest text: it is taken back first.
        const std::size_t from_dropped = std::min(retract, state.output_dropped);
        state.output_dropped -= from_dropped;
        retract -= from_dropped;
        state.output.resize(state.output.size() - std::min(retract, state.output.size()));
        if (state.output_dropped == 0) state.output_truncated = false;
    }
    append_capped_output(state, text);
}

bool reads_as_blocked_report(const std::string& text) {
    if (text.size() >= 4000) return false;
    const std::string lower = vesko::text::ascii_lower(text);
    for (const char* marker : {"blocker", "cannot access", "unable to access", "blocked on",
                               "\xE6\x97\xA0\xE6\xB3\x95\xE8\xAE\xBF\xE9\x97\xAE"}) {
        if (lower.find(marker) != std::string::npos) return true;
    }
    return false;
}

void run_stop_hooks(const StopHookContext& hooks, const std::string& agent_id, const std::string& agent_type,
                    const std::string& text) {
    if (!hooks.enabled || hooks.groups.empty()) return;
    try {
        vesko::hooks::run_subagent_stop_chain(hooks.groups, hooks.session_id, hooks.cwd, hooks.permission_mode,
                                              agent_id, agent_type, text);
    } catch (...) {
    }
}

namespace {

// The agent's outcome in the session's resource ledger: succeeded for done,
// cancelled (code 3) for cancelled, failed with the status code otherwise.
void record_outcome(const SubagentWorkerContext& ctx, std::int32_t code, const std::string& error) {
    if (!ctx.ledger || ctx.state->resource_id.empty()) return;
    namespace res = vesko::resources;
    const int state = code == kAgentDone ? res::succeeded : code == kAgentCancelled ? res::cancelled : res::failed;
    ctx.ledger->set_state(ctx.state->resource_id, state, code == kAgentDone ? 0 : code, error);
}

// The end of a run whose session opened: teardown, hooks, the final status
// decided locally and published once, the agent record, events.
boost::asio::awaitable<void> complete_subagent(SubagentWorkerContext& ctx, std::shared_ptr<Session>& session,
                                               bool errored, std::string engine_error, std::string stop_reason) {
    BgAgentState& st = *ctx.state;
    const std::string& id = ctx.run.agent_id;
    info("TeardownLock", "waiting for IO handle recycle start: " + id + " (status=" + std::to_string(st.status.load()) + ")");
    emit_event("resource_teardown_started", json{{"resource", "subagent"}, {"agent_id", id}}, true, 0, "info");
    // Closing a session waits for its engine: never on an io thread. The
    // MCP servers the child started for itself end with its session, before
    // anyone can see its final status.
    co_await vesko::co_offload([&session, &ctx] {
        session->cancel();
        session.reset();
        ctx.own_mcp_servers.reset();
    });
    info("TeardownLock", "resource destruction complete: " + id);
    emit_event("resource_teardown_completed", json{{"resource", "subagent"}, {"agent_id", id}}, true, 0, "info");

    const std::string text = st.output_text();
    std::int32_t code = errored ? kAgentErrored : kAgentDone;
    std::string error = errored ? engine_error : stop_reason;
    json usage;
    // Hooks, acceptance file reads and the record write block: pool threads.
    co_await vesko::co_offload([&] {
        run_stop_hooks(ctx.stop_hooks, id, ctx.run.agent_type, text);
        usage = call_counts_json(*ctx.dispatcher);
        if (code != kAgentDone) return;
        const auto& env = st.envelope;
        if (env && !env->acceptance.empty()) {
            const json artifacts{{"base_dir", vesko::path_utf8(ctx.dispatcher->root)}};
            const auto report = vesko::contract::evaluate_acceptance(*env, json(text), true, usage, artifacts);
            if (!report.all_required_passed()) {
                code = kAgentErrored;
                if (error.empty()) error = "acceptance failed: required criteria not met";
            }
        } else if (reads_as_blocked_report(text)) {
            code = kAgentErrored;
            if (error.empty()) {
                error = "blocked: sub-agent reported it could not complete the task (see output). Not a successful result.";
            }
        }
    });
    {
        std::lock_guard lock(st.mutex);
        if (st.error.empty()) st.error = error;
        st.usage = usage;
    }
    const std::int64_t elapsed = st.age_ms();
    st.elapsed_ms = elapsed;
    const std::string intended = status_name(code, false);
    const std::string error_copy = st.error_text();
    // The record and the ledger entry first, with the status about to be
    // published, so a waiter that sees the status sees them too; both are
    // rewritten when a kill or a cancellation won the race.
    co_await vesko::co_offload([&] { ctx.run.finish(intended, text, error_copy, elapsed); });
    const std::int32_t before = st.status.load();
    record_outcome(ctx, before == kAgentActive ? code : before, error_copy);
    if (!st.finish_status(code)) {
        const std::string actual = st.status_name();
        co_await vesko::co_offload([&] { ctx.run.finish(actual, text, error_copy, elapsed); });
        record_outcome(ctx, st.status.load(), error_copy);
    }
    const std::string final_status = st.status_name();
    // A failed run may be worth another attempt: the advice is the caller's to take.
    const auto& policy = ctx.dispatcher->recovery;
    if (st.status.load() == kAgentErrored && policy.enabled &&
        policy.should_retry(vesko::recovery::is_permanent_failure(error_copy, false), st.retry_count)) {
        st.recovery_recommended = true;
        emit_event("subagent_recovery_recommended",
                   json{{"agent_id", id},
                        {"agent_type", ctx.run.agent_type},
                        {"attempts", st.retry_count},
                        {"backoff_ms", policy.backoff_ms(st.retry_count)}},
                   true, 0, "info");
    }
    info("subagent", "worker END " + id + " status=" + final_status);
    emit_event("subagent_completed",
               json{{"agent_id", id}, {"agent_type", ctx.run.agent_type}, {"status", final_status}},
               final_status == "done", static_cast<double>(elapsed), final_status == "done" ? "info" : "warning");
    st.notify();
}

boost::asio::awaitable<void> run_admitted(SubagentWorkerContext& ctx) {
    BgAgentState& st = *ctx.state;
    const std::string& id = ctx.run.agent_id;
    st.queued = false;
    if (ctx.ledger && !st.resource_id.empty()) ctx.ledger->mark_started(st.resource_id);
    st.started_ms = steady_ms();
    // The rest of the run traces as the child: its context is installed
    // until the worker ends (the one found is restored), inside its span.
    vesko::trace::ContextScope child_context(ctx.trace_context);
    vesko::trace::Span span("subagent.run");
    span.set_attribute("agent.type", ctx.run.agent_type);
    if (st.status.load() == kAgentCancelled) {
        st.elapsed_ms = 0;
        set_error_if_empty(st, "parent cancelled");
        const std::string error = st.error_text();
        co_await vesko::co_offload([&] { ctx.run.finish("cancelled", "", error, 0); });
        st.notify();
        co_return;
    }
    info("subagent", "opening session " + id);
    std::shared_ptr<Session> session(Session::open(ctx.session_options).release());
    if (!session) {
        {
            std::lock_guard lock(st.mutex);
            st.error = "agent: failed to open sub-agent session";
        }
        st.finish_status(kAgentErrored);
        st.notify();
        co_return;
    }
    st.set_session(session);
    // A kill between the status check above and set_session must still stop it.
    if (st.status.load() == kAgentCancelled) session->cancel();

    vesko::runtime::ExecutionContext limits({25, 100, 4, 3, 3}, ctx.dispatcher->run_budget, ctx.dispatcher->cancel_token);
    const auto executor = co_await boost::asio::this_coro::executor;
    auto wake = std::make_shared<Wakeup>(executor);
    session->set_notifier([weak = std::weak_ptr<Wakeup>(wake), executor] {
        if (auto w = weak.lock()) {
            w->pending = true;
            boost::asio::post(executor, [w] { w->timer.cancel(); });
        }
    });

    bool errored = false;
    std::string engine_error;
    std::string stop_reason;
    auto stop_for_limits = [&]() {
        const auto stop = limits.check_limits();
        if (!stop.stopped) return false;
        session->cancel();
        if (st.status.load() == kAgentActive) stop_reason = "stopped: " + stop.message;
        return true;
    };
    auto drain = [&]() {
        while (auto ev = session->next_event(0)) {
            if (ev->kind == Session::Event::kTextDelta) {
                append_capped_output(st, ev->text);
            } else if (ev->kind == Session::Event::kTextRestart) {
                restart_capped_output(st, ev->retract, ev->text);
            } else if (ev->kind == Session::Event::kEngineError) {
                if (stop_for_limits()) return false;
                errored = true;
                engine_error = ev->text;
                std::lock_guard lock(st.mutex);
                st.error = ev->text;
            }
        }
        return true;
    };
    for (;;) {
        if (st.status.load() == kAgentCancelled) break;
        if (stop_for_limits()) break;
        if (!drain()) break;
        if (session->state() != Session::State::running) {
            drain();
            break;
        }
        if (!wake->pending.exchange(false)) {
            wake->timer.expires_after(std::chrono::milliseconds(500));
            boost::system::error_code ec;
            co_await wake->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            wake->pending = false;
        }
    }
    session->set_notifier({});
    if (!stop_reason.empty()) {
        errored = false;
        std::lock_guard lock(st.mutex);
        st.error = stop_reason;
    }
    co_await complete_subagent(ctx, session, errored, engine_error, stop_reason);
}

}  // namespace

boost::asio::awaitable<void> subagent_worker(std::shared_ptr<SubagentWorkerContext> ctx) {
    BgAgentState& st = *ctx->state;
    const std::string id = ctx->run.agent_id;
    std::string failure;
    bool failed = false;
    try {
        info("subagent", "coro worker START " + id + " (" + ctx->run.agent_type + ")");
        SlotGuard slot = co_await acquire_bg_agent_slot(bg_agent_gate(), ctx->state);
        if (slot) {
            co_await run_admitted(*ctx);
        } else {
            st.elapsed_ms = 0;
            set_error_if_empty(st, "cancelled while queued");
            const std::string error = st.error_text();
            co_await vesko::co_offload([&] { ctx->run.finish("cancelled", "", error, 0); });
            st.notify();
        }
    } catch (const std::exception& e) {
        failed = true;
        failure = e.what();
    } catch (...) {
        failed = true;
        failure.clear();
    }
    if (failed) {
        if (vesko::trace::enabled(3)) {
            vesko::trace::log(3, "subagent", "coro worker EXC " + id + ": " + (failure.empty() ? "unknown" : failure));
        }
        set_error_if_empty(st, failure.empty() ? "sub-agent worker unknown exception"
                                               : "sub-agent worker exception: " + failure);
        st.elapsed_ms = st.age_ms();
        st.finish_status(kAgentErrored);
        if (auto s = st.session()) s->cancel();
        st.notify();
    }
    // However the worker ended: the child's own MCP servers stop with it,
    // and its ledger entry ends without an outcome when none was recorded
    // (it never ran, or its run broke off).
    try {
        co_await vesko::co_offload([&] { ctx->own_mcp_servers.reset(); });
    } catch (...) {
    }
    if (ctx->ledger && !st.resource_id.empty()) ctx->ledger->release(st.resource_id);
}

}  // namespace vesko_agent
