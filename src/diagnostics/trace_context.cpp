#include "diagnostics/trace_context.hpp"

#include <utility>

namespace vesko::trace {

TraceContext& current_context() noexcept {
    thread_local TraceContext ctx;
    return ctx;
}

void set_context(TraceContext ctx) noexcept { current_context() = std::move(ctx); }

ContextScope::ContextScope(TraceContext ctx) : saved_(current_context()) {
    set_context(std::move(ctx));
}

ContextScope::~ContextScope() { set_context(std::move(saved_)); }

}  // namespace vesko::trace
