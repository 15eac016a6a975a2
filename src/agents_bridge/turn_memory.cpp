#include "agents_bridge/turn_memory.hpp"

#include "agents_bridge/repo_backend.hpp"
#include "delve/backends/state_backend.hpp"
#include "kv/store.hpp"
#include "memory/turn_memory.hpp"

namespace vesko::agents_bridge {

std::shared_ptr<delve::backends::BackendProtocol> make_turn_backend(const HostTurnSpec& spec) {
    // Without a project the agent's files stay in its graph state.
    if (spec.repo_root.empty()) return std::make_shared<delve::backends::StateBackend>();
    // Writes go through the host's file tools, so the dispatcher's rules apply;
    // each write is a call of its own (no model-given id).
    RepoToolCall host_tool;
    if (spec.dispatch) {
        host_tool = [dispatch = spec.dispatch](std::string_view tool, std::string_view args) -> std::optional<std::string> {
            ToolOutcome outcome = dispatch(tool, args, std::string_view());
            if (outcome.is_error) return std::move(outcome.text);
            return std::nullopt;
        };
    }
    return std::make_shared<ZrRepoBackend>(spec.repo_root, std::move(host_tool));
}

struct TurnMemory::State {
    std::string ns;
    std::string thread_id;
    std::unique_ptr<vesko::kv::Store> owned;  // the default store, opened for this turn
    vesko::kv::Store* store = nullptr;
};

TurnMemory::TurnMemory(const HostTurnSpec& spec) {
    if (spec.memory_namespace.empty()) return;
    state_ = std::make_unique<State>();
    state_->ns = spec.memory_namespace;
    state_->thread_id = spec.thread_id;
    state_->store = spec.memory_store;
    if (state_->store == nullptr) {
        state_->owned = std::make_unique<vesko::kv::Store>(vesko::kv::default_store_path());
        state_->store = state_->owned.get();
    }
    // A store that did not open leaves memory out of the whole turn.
    if (!state_->store->is_open()) state_.reset();
}

TurnMemory::~TurnMemory() = default;

std::string TurnMemory::recall_into(const std::string& prompt) {
    if (!state_) return prompt;
    return vesko::memory::prompt_with_recall(*state_->store, state_->ns, prompt);
}

void TurnMemory::capture(const std::string& prompt, const std::string& answer) {
    if (!state_) return;
    vesko::memory::capture_turn(*state_->store, state_->ns, prompt, answer, state_->thread_id);
}

void TurnMemory::close() { state_.reset(); }

}  // namespace vesko::agents_bridge
