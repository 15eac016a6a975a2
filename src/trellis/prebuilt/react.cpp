/*
 * Builds a tool-calling agent graph and the node bodies it runs. The model node turns the state's
 * "messages" into a chat request, streams the reply, and writes it back as one AI message.
 * tools_condition routes to the tool node when that last AI message carries tool calls, otherwise
 * to the end or the post hook. The tool node answers each call with a ToolMessage, and the graph
 * loops back to the model. Both nodes write only to a single MessagesChannel. The helpers pass the
 * current task's runtime, stream buffer and context into tools, model streams and nested graphs.
 */
#include "trellis/prebuilt/react.hpp"

#include <stdexcept>

#include "base/text.hpp"
#include "corvane/chat_anthropic.hpp"
#include "corvane/chat_openai.hpp"
#include "corvane/messages.hpp"
#include "trellis/channels/channel.hpp"
#include "trellis/graph.hpp"

namespace trellis::prebuilt {

namespace {

using vesko::text::string_member;

// The last message whose "type" is "ai", or null.
const json* last_ai_message(const json& state) {
    if (!state.is_object()) return nullptr;
    auto messages = state.find("messages");
    if (messages == state.end() || !messages->is_array()) return nullptr;
    // Searches from the newest message, so the most recent AI message wins.
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
        if (string_member(*it, "type") == "ai") return &*it;
    }
    return nullptr;
}

std::string text_member(const json& object, const char* key) {
    auto it = object.find(key);
    // A missing key gives "", while a present non-string value throws from get.
    return it == object.end() ? std::string() : it->get<std::string>();
}

// A tool whose body is asynchronous is awaited, so a tool that hands blocking
// work to a pool never holds the runtime's thread; any other tool runs inline.
corvane::Awaitable<std::string> call_tool(corvane::ToolPtr tool, json args, corvane::RunnableConfig config) {
    // Runtime-aware tools are kept off the async path because they need invoke_with_runtime.
    if (tool->is_async() && dynamic_cast<RuntimeAwareTool*>(tool.get()) == nullptr) {
        auto call = tool->invoke_async(std::move(args), std::move(config));
        auto guarded = with_task_context<std::string>(std::move(call));
        std::string text = co_await std::move(guarded);
        co_return text;
    }
    // The inline path runs on the current thread and blocks it for the tool's duration.
    co_return invoke_tool_with_runtime(tool, args, config);
}

corvane::Awaitable<json> run_tool_calls(std::map<std::string, corvane::ToolPtr> tools, json state,
                                        corvane::RunnableConfig config) {
    const json* reply = last_ai_message(state);
    // Without an AI message the node writes nothing.
    if (reply == nullptr) co_return json::object();
    json calls = reply->value("tool_calls", json::array());
    json results = json::array();
    // Calls run one after another in their listed order, and each yields one ToolMessage carrying
    // the call's id.
    for (const json& call : calls) {
        const std::string name = text_member(call, "name");
        const std::string id = text_member(call, "id");
        const json args = call.value("args", json::object());
        std::string text;
        bool failed = false;
        auto tool = tools.find(name);
        if (tool == tools.end()) {
            // An unknown tool does not stop the node: the model gets an error message for that
            // call and the remaining calls still run.
            text = "(unknown tool: " + name + ")";
            failed = true;
        } else {
            std::exception_ptr pause;
            try {
                corvane::RunnableConfig call_config = config;
                // Each call gets its own config copy with its tool_call_id, so calls do not see
                // each other's id.
                call_config.tool_call_id = id;
                auto run = call_tool(tool->second, args, std::move(call_config));
                text = co_await std::move(run);
            } catch (const GraphInterrupt&) {
                pause = std::current_exception();  // the tool asks before it acts: the run pauses
            } catch (const ParentCommand&) {
                pause = std::current_exception();  // a command for the enclosing graph
            } catch (const std::exception& e) {
                text = corvane::tool_error_text(e);
                failed = true;
            }
            // Interrupts and parent commands leave the node for the graph loop to handle; any
            // other std::exception became error text above.
            if (pause) std::rethrow_exception(pause);
        }
        // Tool output is outside text (a binary file, a legacy encoding): it is
        // repaired before it enters the state, which checkpoints serialise.
        corvane::ToolMessage message(vesko::text::sanitize_utf8(text).text, id);
        if (failed) message.status = "error";
        results.push_back(message.to_json());
    }
    // All tool results go into one write to "messages".
    co_return json{{"messages", std::move(results)}};
}

// The accumulator is shared, so every copy of the chunk handler folds into the same reply.
corvane::Awaitable<void> fold_chunk(std::shared_ptr<corvane::AIMessageChunk> accumulator, corvane::AIMessageChunk chunk) {
    accumulator->merge(chunk);
    co_return;
}

void append_message_event(json event) {
    StreamBuffer* buffer = current_stream_buffer;
    // Outside a task there is no buffer, and the event is dropped.
    if (buffer == nullptr) return;
    // Locked because forward_events may take events from this buffer at the same time.
    std::lock_guard lock(buffer->mutex);
    buffer->message_events.push_back(std::move(event));
}

}  // namespace

corvane::Awaitable<json> call_chat_model(corvane::ChatModelPtr model, std::string system_prompt, json state,
                                         corvane::RunnableConfig config) {
    corvane::MessageList messages;
    // The system prompt is sent only when non-empty and is never stored in the state.
    if (!system_prompt.empty()) messages.push_back(std::make_shared<corvane::SystemMessage>(system_prompt));
    if (state.is_object()) {
        if (auto stored = state.find("messages"); stored != state.end() && stored->is_array()) {
            for (const json& message : *stored) messages.push_back(corvane::BaseMessage::from_json(message));
        }
    }
    auto accumulator = std::make_shared<corvane::AIMessageChunk>();
    corvane::BaseChatModel::ChunkHandler on_chunk = [accumulator](corvane::AIMessageChunk chunk) {
        return fold_chunk(accumulator, std::move(chunk));
    };
    // Every streamed chunk goes through fold_chunk; the reply is built only after the stream
    // completes.
    auto stream = model->astream_messages(std::move(messages), std::move(on_chunk), std::move(config));
    co_await std::move(stream);
    // The reply as the next request must carry it: arguments as JSON objects.
    auto reply = corvane::final_reply_from_chunks(*accumulator);
    // The messages channel replaces a message whose id it already holds. A
    // reply is always a new message: when the provider gave it the id of an
    // earlier one (gateways that reuse one id), it is written without it
    // rather than overwriting that message and orphaning its tool results.
    if (reply->id && state.is_object()) {
        if (auto stored = state.find("messages"); stored != state.end() && stored->is_array()) {
            for (const json& message : *stored) {
                // Example: the state holds an AI message with id "m1" and the reply arrives with
                // id "m1": the reply is written without an id.
                if (message.is_object() && message.value("id", json()) == *reply->id) {
                    reply->id.reset();
                    break;
                }
            }
        }
    }
    co_return json{{"messages", json::array({reply->to_json()})}};
}

ToolNode::ToolNode(const corvane::ToolList& tools) {
    for (const corvane::ToolPtr& tool : tools) {
        // Null tools are skipped; when two tools share a name, the later one replaces the earlier.
        if (tool) tools_by_name[tool->name] = tool;
    }
}

std::shared_ptr<corvane::Runnable<json, json>> ToolNode::as_runnable() const {
    // The map is copied into the lambda, so the node keeps its tools after this ToolNode is gone.
    return corvane::lambda_async([tools = tools_by_name](json state, corvane::RunnableConfig config) {
        return run_tool_calls(tools, std::move(state), std::move(config));
    });
}

std::string tools_condition(const json& state) {
    const json* reply = last_ai_message(state);
    if (reply == nullptr) return "end";
    auto calls = reply->find("tool_calls");
    // "tools" only when the last AI message has a non-empty tool_calls array; an empty array, no
    // AI message, or no messages all give "end".
    return calls != reply->end() && calls->is_array() && !calls->empty() ? "tools" : "end";
}

std::string invoke_tool_with_runtime(const corvane::ToolPtr& tool, const json& args,
                                     const corvane::RunnableConfig& config) {
    if (auto* aware = dynamic_cast<RuntimeAwareTool*>(tool.get())) {
        static const ToolRuntime empty_runtime;
        // Outside a task there is no current runtime, and the tool gets an empty static
        // ToolRuntime.
        return aware->invoke_with_runtime(args, current_runtime ? *current_runtime : empty_runtime);
    }
    return tool->invoke(args, config);
}

void MessagesStreamCallbackHandler::on_llm_new_token(const std::string& token, const std::string& run_id) {
    // Each token becomes one "ai_chunk" event in the current task's stream buffer.
    append_message_event(json{{"content", token}, {"run_id", run_id}, {"type", "ai_chunk"}});
}

void MessagesStreamCallbackHandler::on_llm_end(const corvane::MessagePtr& reply, const std::string& run_id) {
    if (!reply) return;
    json event = reply->to_json();
    event["run_id"] = run_id;
    // The final reply is marked "final" so readers can tell it apart from token chunks.
    event["final"] = true;
    append_message_event(std::move(event));
}

std::shared_ptr<CompiledGraph> create_react_agent(corvane::ChatModelPtr model, corvane::ToolList tools,
                                                  ReactAgentOptions options) {
    if (!model) throw std::invalid_argument("create_react_agent: model is null");
    // Tools are bound only for these two model types; any other model is used as given.
    if (auto openai = std::dynamic_pointer_cast<corvane::ChatOpenAI>(model)) {
        openai->bind_tools(tools);
    } else if (auto anthropic = std::dynamic_pointer_cast<corvane::ChatAnthropic>(model)) {
        anthropic->bind_tools(tools);
    }
    channels::ChannelMap state;
    state.emplace("messages", std::make_unique<channels::MessagesChannel>());
    StateGraph graph(std::move(state));
    const std::string name = options.name.empty() ? std::string("agent") : options.name;
    // With the default name the hook nodes are "__pre_agent" and "__post_agent".
    const std::string pre = "__pre_" + name;
    const std::string post = "__post_" + name;
    // A post node is added when there is a hook or post_hook_data is not null; with data but no
    // hook it writes {}.
    const bool has_post = static_cast<bool>(options.post_hook) || !options.post_hook_data.is_null();
    if (options.pre_hook) {
        graph.add_node(pre, std::make_shared<corvane::RunnableLambda<json, json>>(
                                [hook = options.pre_hook](const json& s, const corvane::RunnableConfig& c) {
                                    return hook(s, c);
                                }));
    }
    graph.add_node(name, corvane::lambda_async([model, prompt = options.system_prompt](json s, corvane::RunnableConfig c) {
        return call_chat_model(model, prompt, std::move(s), std::move(c));
    }));
    graph.add_node("tools", ToolNode(tools).as_runnable());
    if (has_post) {
        graph.add_node(post, std::make_shared<corvane::RunnableLambda<json, json>>([hook = options.post_hook](const json& s) {
            json out = json::object();
            if (hook) {
                json result = hook(s);
                if (result.is_object()) {
                    // Only an object result is copied into the update; any other result writes
                    // nothing.
                    for (auto it = result.begin(); it != result.end(); ++it) out[it.key()] = *it;
                }
            }
            return out;
        }));
    }
    if (options.pre_hook) {
        graph.set_entry_point(pre);
        graph.add_edge(pre, name);
    } else {
        graph.set_entry_point(name);
    }
    // The model node routes to "tools" or to the post node, or END when there is none; "tools"
    // always returns to the model.
    graph.add_conditional_edges(name, tools_condition, {{"tools", "tools"}, {"end", has_post ? post : std::string(END)}});
    graph.add_edge("tools", name);
    if (has_post) graph.add_edge(post, END);
    CompileOptions compile;
    if (options.interrupt_before_tools) compile.interrupt_before = {"tools"};
    if (options.interrupt_after_tools) compile.interrupt_after = {"tools"};
    compile.checkpointer = options.checkpointer;
    compile.node_context = options.node_context;
    // The state has only the messages channel, so the hooks can update nothing else.
    return graph.compile(compile);
}

corvane::Awaitable<json> invoke_subgraph_async(std::shared_ptr<CompiledGraph> graph, json input,
                                               corvane::RunnableConfig config, std::string name) {
    // A null graph gives an empty result without running anything.
    if (!graph) co_return json::object();
    const std::string parent = thread_id_of(config);
    corvane::RunnableConfig child = config;
    if (!parent.empty()) {
        if (!child.configurable.is_object()) child.configurable = json::object();
        // Example: parent "t1" with name "research" gives child thread "t1|research"; an empty
        // name gives "t1|subgraph".
        child.configurable["thread_id"] = parent + "|" + (name.empty() ? std::string("subgraph") : name);
        current_namespace() = {parent};
    } else if (!name.empty()) {
        if (!child.configurable.is_object()) child.configurable = json::object();
        // With no parent thread, a non-empty name is used alone as the thread id; with neither,
        // the child config is the caller's.
        child.configurable["thread_id"] = name;
    }
    auto run = graph->invoke_async(std::move(input), std::move(child));
    // The awaited run is wrapped by with_task_context.
    auto guarded = with_task_context(std::move(run));
    json result = co_await std::move(guarded);
    co_return result;
}

}  // namespace trellis::prebuilt
