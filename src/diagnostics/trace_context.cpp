#include "diagnostics/trace_context.hpp"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "diagnostics/span.hpp"
#include "os/thread.hpp"

namespace vesko::trace {

namespace {

// The thread's own context, and the one in force: its own, or the copy a
// HandlerContextScope installed.
TraceContext& own_context() noexcept { return os::thread_object<TraceContext>(); }

thread_local TraceContext* installed = nullptr;

}  // namespace

TraceContext& current_context() noexcept { return installed != nullptr ? *installed : own_context(); }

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

// The current context is moved out (its buffers go with it) rather than
// copied: one copy per scope, of the context being installed.
ContextScope::ContextScope(TraceContext ctx) : saved_(std::move(current_context())) {
    set_context(std::move(ctx));
}

ContextScope::~ContextScope() { set_context(std::move(saved_)); }

namespace {

// One kept context per nesting depth of HandlerContextScope on this thread.
// Between scopes a slot holds the last context installed at its depth, whose
// string buffers the next install at that depth reuses.
std::vector<std::unique_ptr<TraceContext>>& handler_slots() {
    return os::thread_object<std::vector<std::unique_ptr<TraceContext>>>();
}

thread_local std::size_t handler_depth = 0;

}  // namespace

HandlerContextScope::HandlerContextScope(const TraceContext& ctx) : depth_(handler_depth), previous_(installed) {
    auto& slots = handler_slots();
    if (depth_ == slots.size()) slots.push_back(std::make_unique<TraceContext>());
    TraceContext* slot = slots[depth_].get();
    *slot = ctx;  // copied into the slot's buffers: no allocation once they are large enough
    installed = slot;
    handler_depth = depth_ + 1;
}

HandlerContextScope::~HandlerContextScope() {
    handler_depth = depth_;
    installed = previous_;
}

}  // namespace vesko::trace
