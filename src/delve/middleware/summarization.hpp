#pragma once
// Keeps the conversation within a size budget. Before each model call the
// estimated size of all messages is compared with the trigger; at or above it
// the older messages are summarised by the model and the whole list is
// rewritten as: the "[summary] ..." human message, then the newest messages
// (a tail within the kept budget that never begins with a tool result, so
// every kept result keeps its call). The summarised messages are appended to
// /conversation_history/<name>.md of the backend when one is given, <name>
// being the thread id made safe as a file name on every platform; when the
// earlier file cannot be read back, they go to a file of their own beside it
// rather than over it. A failed or empty
// summary leaves the state as it was. The optional "compact_conversation" tool
// asks for a summary on the next model call of the same thread.
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "corvane/chat_model.hpp"
#include "delve/backends/protocol.hpp"
#include "delve/middleware.hpp"

namespace delve::middleware {

struct SummarizationOptions {
    corvane::ChatModelPtr model;
    std::shared_ptr<backends::BackendProtocol> backend;
    std::int32_t trigger_tokens = 75000;
    std::int32_t keep_tokens = 20000;
    bool enable_compact_tool = false;
    bool offload_history = true;
};

struct SummarizationPlan {
    json kept = json::array();
    json dropped = json::array();
    corvane::MessageList prompt;
    bool go = false;
};

std::int64_t message_cost(const json& message);
// `forced` skips the trigger comparison (a compaction the model asked for).
SummarizationPlan plan_summary(const json& messages, std::int32_t trigger, std::int32_t keep, bool forced = false);
// The index where the kept tail starts (messages.size() when nothing fits).
std::size_t split_for_summary(const json& messages, std::int32_t keep);
std::string render_transcript(const json& messages);
// The thread id's bytes other than ASCII letters, digits, '-' and '_' become
// '_', at most 64 of them; a name so changed, or one Windows keeps for a
// device, gets "-" and the 16 hex digits of the id's FNV-1a hash. "default"
// for an empty id.
std::string history_file_name(const std::string& thread_id);
// "/conversation_history/" + history_file_name + ".md".
std::string history_file_path(const std::string& thread_id);
void write_history_file(backends::BackendProtocol& backend, const std::string& thread_id, const json& dropped);
// The argument schema of the "compact_conversation" tool.
json compact_conversation_schema();
json build_summary_update(const SummarizationPlan& plan, const std::string& summary,
                          const std::shared_ptr<backends::BackendProtocol>& backend, bool offload_history,
                          const std::string& thread_id);

class SummarizationMiddleware : public DeepAgentMiddleware {
public:
    explicit SummarizationMiddleware(SummarizationOptions options);
    std::string name() const override { return "SummarizationMiddleware"; }
    corvane::ToolList tools() const override;
    json before_model(const json& state, const Runtime& runtime) override;
    Awaitable<json> before_model_async(json state, Runtime runtime) override;

private:
    struct Requests {
        std::mutex mutex;
        std::set<std::string> threads;
    };
    std::optional<SummarizationPlan> plan_for(const json& state, const Runtime& runtime);

    SummarizationOptions options_;
    std::shared_ptr<Requests> requests_ = std::make_shared<Requests>();
};

}  // namespace delve::middleware
