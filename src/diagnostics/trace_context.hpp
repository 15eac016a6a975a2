// The per-thread correlation record. Everything a thread records (trace lines,
// spans, telemetry events, crash reports) carries these ids. A thread that
// starts another copies its context into the new thread's start state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesko::trace {

struct TraceContext {
    std::string session_id;
    std::string run_id;
    std::string parent_run_id;
    std::string trace_id;  // 32 hex digits when set by a span-aware caller
    std::string span_id;   // 16 hex digits
    std::string traj_id;
    std::string tool_use_id;
    std::string agent_id;
    std::string mcp_server;
    std::string dag_node_id;
};

// The calling thread's current context; only the owning thread touches it.
TraceContext& current_context() noexcept;

// Replaces all ten fields of the calling thread's context.
void set_context(TraceContext ctx) noexcept;

// A fresh root context: `session_id`, `run_id` (16 random hex digits when
// empty), a random 128-bit trace id (32 hex digits, never all zero) and a
// random 64-bit span id (16 hex digits); the other ids empty.
TraceContext make_root_context(std::string_view session_id, std::string_view run_id);

// Installs a context for a scope and restores exactly what it found.
class ContextScope {
public:
    explicit ContextScope(TraceContext ctx);
    ~ContextScope();
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    TraceContext saved_;
};

// Installs a copy of `ctx` around one synchronous piece of work (an executor
// running a handler) and restores exactly what it found. The copy goes into
// buffers the thread keeps from earlier installs, so in steady state
// installing and restoring allocate nothing. Must end on the thread and in
// the order it began (nesting is fine); a scope that spans a suspension of a
// coroutine uses ContextScope instead.
class HandlerContextScope {
public:
    explicit HandlerContextScope(const TraceContext& ctx);
    ~HandlerContextScope();
    HandlerContextScope(const HandlerContextScope&) = delete;
    HandlerContextScope& operator=(const HandlerContextScope&) = delete;

private:
    std::size_t depth_;
    TraceContext* previous_;
};

}  // namespace vesko::trace
