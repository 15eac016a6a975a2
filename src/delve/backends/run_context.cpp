/*
 * Keeps one process-wide provider pointer in an atomic, so installing and reading it need no lock;
 * with no provider installed, current_run_context returns nothing.
 */
#include "delve/backends/run_context.hpp"

#include <atomic>

namespace delve::backends {

namespace {
std::atomic<RunContextProvider> g_provider{nullptr};
}

void set_run_context_provider(RunContextProvider provider) noexcept { g_provider.store(provider); }

std::optional<RunContext> current_run_context() {
    const RunContextProvider provider = g_provider.load();
    if (provider == nullptr) return std::nullopt;
    return provider();
}

}  // namespace delve::backends
