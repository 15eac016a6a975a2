#include "agents_bridge/turn_memory.hpp"

#include "delve/backends/state_backend.hpp"

namespace vesko::agents_bridge {

std::shared_ptr<delve::backends::BackendProtocol> make_turn_backend(const HostTurnSpec& spec) {
    return std::make_shared<delve::backends::StateBackend>();
}

struct TurnMemory::State {};

TurnMemory::TurnMemory(const HostTurnSpec& spec) {}
TurnMemory::~TurnMemory() = default;

std::string TurnMemory::recall_into(const std::string& prompt) { return prompt; }
void TurnMemory::capture(const std::string& prompt, const std::string& answer) {}
void TurnMemory::close() { state_.reset(); }

}  // namespace vesko::agents_bridge
