#include "diagnostics/trace_context.hpp"

#include <cstdint>
#include <utility>

#include "diagnostics/span.hpp"

namespace vesko::trace {

TraceContext& current_context() noexcept {
    thread_local TraceContext ctx;
    return ctx;
}

void set_context(TraceContext ctx) noexcept { current_context() = std::move(ctx); }

TraceContext make_root_context(std::string_view session_id, std::string_view run_id) {
    TraceContext ctx;
    ctx.session_id = std::string(session_id);
    ctx.run_id = run_id.empty() ? random_hex(16) : std::string(run_id);
    const std::uint64_t high = random_u64();
    std::uint64_t low = random_u64();
    if (high == 0 && low == 0) low = 1;
    ctx.trace_id = hex_u64(high, 16) + hex_u64(low, 16);
    ctx.span_id = hex_u64(random_u64(), 16);
    return ctx;
}

ContextScope::ContextScope(TraceContext ctx) : saved_(current_context()) {
    set_context(std::move(ctx));
}

ContextScope::~ContextScope() { set_context(std::move(saved_)); }

}  // namespace vesko::trace
