// One human message through a compiled agent graph. run_agent_turn runs the
// graph as a coroutine on a strand of the process-wide runtime while the
// calling thread waits, and turns the graph's final messages into a
// TurnResult. Meanwhile EventSink turns model tokens and tool starts and ends
// into stream events; afterwards what was not streamed live (thinking always,
// text or tool events when none of that sort arrived) is replayed from the
// final messages, so the caller sees every step once.
//
// The caller must not be an I/O thread of the runtime (it would wait for work
// only it could run): such a call fails at once instead of deadlocking.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agents_bridge/host_turn.hpp"
#include "corvane/callbacks.hpp"

namespace trellis {
class CompiledGraph;
}

namespace vesko::agents_bridge {

// A callback handler that forwards tokens and tool starts and ends.
class EventSink : public corvane::BaseCallbackHandler {
public:
    explicit EventSink(StreamCallback forward) : forward_(std::move(forward)) {}
    void on_llm_new_token(const std::string& token, const std::string& run_id) override;
    void on_tool_start(const std::string& tool_name, const nlohmann::json& input, const std::string& run_id) override;
    void on_tool_end(const nlohmann::json& output, const std::string& run_id) override;
    // A failed call's result as the tool node hands it to the model.
    void on_tool_error(const std::exception_ptr& error, const std::string& run_id) override;

private:
    StreamCallback forward_;
};

// Never throws for a failed run: "null agent", "engine returned no messages",
// "ainvoke failed: <text>" (or "ainvoke failed: unknown exception").
// `prior_conversation` (Messages-format JSON text, may be empty) is the
// conversation the caller kept so far; it opens the turn when the thread holds
// no messages of its own (a session of the classic engine continued here, or a
// checkpoint store that cannot be read), so the model sees it and the returned
// conversation keeps it.
TurnResult run_agent_turn(const std::shared_ptr<trellis::CompiledGraph>& graph, const std::string& prompt,
                          const StreamCallback& stream, const std::string& thread_id, std::int32_t recursion_limit,
                          const std::function<bool()>& stop_check, const std::string& prior_conversation = {});

}  // namespace vesko::agents_bridge
