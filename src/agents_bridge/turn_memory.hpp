// The per-turn pieces of a host turn that reach outside the graph: the file
// backend of a deep agent and the long-term memory of the turn (recall into
// the prompt before the run, capture of the answer after it).
#pragma once

#include <memory>
#include <string>

#include "agents_bridge/host_turn.hpp"

namespace delve::backends {
class BackendProtocol;
}

namespace vesko::agents_bridge {

// The file backend of a deep agent built for `spec`.
std::shared_ptr<delve::backends::BackendProtocol> make_turn_backend(const HostTurnSpec& spec);

// Long-term memory of one turn; everything is a no-op when the spec names no
// memory namespace.
class TurnMemory {
public:
    explicit TurnMemory(const HostTurnSpec& spec);
    ~TurnMemory();
    TurnMemory(const TurnMemory&) = delete;
    TurnMemory& operator=(const TurnMemory&) = delete;

    // The prompt of the run: the recall block, a blank line and `prompt`, or
    // `prompt` alone when nothing is recalled.
    std::string recall_into(const std::string& prompt);
    // Stores the turn's memory candidates (secrets redacted).
    void capture(const std::string& prompt, const std::string& answer);
    // Lets go of a store opened for the turn.
    void close();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vesko::agents_bridge
