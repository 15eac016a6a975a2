/*
 * Runs one streamed chat call and reads per-call settings from RunnableConfig::configurable.
 * run_chat_stream builds a StreamRun that every on_data call shares. stream_piece feeds each piece
 * to the SSE parser, whose callback decodes events into pending chunks; it then merges those
 * chunks into the accumulator and awaits on_chunk for each. When the exchange ends, the event
 * count decides whether it was a reply at all, and the callbacks receive either on_llm_end or
 * on_llm_error.
 */
#include "corvane/chat_stream.hpp"

#include <memory>
#include <vector>

#include "base/text.hpp"

namespace corvane::detail {

namespace {

// Shared through a shared_ptr by the outer coroutine and each stream_piece call; pending fills
// only while parser->feed runs.
struct StreamRun {
    CallbackManager callbacks;
    std::string run_id;
    BaseChatModel::ChunkHandler on_chunk;
    EventDecoder decode;
    AIMessageChunk accumulator;
    std::vector<AIMessageChunk> pending;
    std::optional<http::SseParser> parser;
    std::size_t events = 0;
    std::string body_start;  // the first bytes received, to name a reply that is no event stream
};

constexpr std::size_t kBodyStartBytes = 256;

Awaitable<bool> stream_piece(std::shared_ptr<StreamRun> run, std::string piece) {
    // With 200 bytes kept and a 100-byte piece, 56 bytes are appended and later pieces add
    // nothing.
    if (run->body_start.size() < kBodyStartBytes) {
        run->body_start.append(piece, 0, kBodyStartBytes - run->body_start.size());
    }
    run->parser->feed(piece);
    // Clearing after the move makes pending surely empty, since a moved-from vector's contents are
    // unspecified.
    std::vector<AIMessageChunk> chunks = std::move(run->pending);
    run->pending.clear();
    for (auto& chunk : chunks) {
        // Merge and read the text first, because the chunk is moved into on_chunk next.
        run->accumulator.merge(chunk);
        const std::string token = chunk.text();
        if (!token.empty()) run->callbacks.on_llm_new_token(token, run->run_id);
        auto handed = run->on_chunk(std::move(chunk));
        // Awaiting each handler before taking the next chunk keeps the chunks in order.
        co_await std::move(handed);
    }
    co_return true;
}

}  // namespace

Awaitable<void> run_chat_stream(std::string model_name, http::HttpClientPtr client, http::HttpRequest request,
                                EventDecoder decode, BaseChatModel::ChunkHandler on_chunk, CallbackManager callbacks,
                                std::string run_id, StreamEnd at_end) {
    auto run = std::make_shared<StreamRun>();
    run->callbacks = std::move(callbacks);
    run->run_id = std::move(run_id);
    run->on_chunk = std::move(on_chunk);
    run->decode = std::move(decode);
    StreamRun* raw = run.get();
    // The parser lives inside the run, so this raw pointer outlives every call to it; capturing
    // the shared_ptr here would make the run own itself.
    run->parser.emplace([raw](const http::SseEvent& event) {
        ++raw->events;
        if (auto chunk = raw->decode(event)) raw->pending.push_back(std::move(*chunk));
    });
    std::exception_ptr failure;
    try {
        http::HttpClient::AsyncDataFn on_data = [run](std::string piece) { return stream_piece(run, std::move(piece)); };
        auto exchange = client->send_streaming_async(std::move(request), std::move(on_data));
        co_await std::move(exchange);
        // A successful status whose body holds no event at all (a gateway's
        // JSON error or HTML page, an empty body) is no reply: it must not
        // pass for an empty answer.
        if (run->events == 0) {
            const std::string start(vesko::text::utf8_prefix(run->body_start, kBodyStartBytes));
            throw CorvaneException(model_name + ": the streamed reply carried no event" +
                                   (start.empty() ? std::string(" (empty body)")
                                                  : "; body=" + vesko::text::sanitize_utf8(start).text));
        }
        // Reached only after at least one event arrived; anything at_end throws is reported like
        // any other failure.
        if (at_end) at_end();
    } catch (...) {
        // The error is handled after the catch block: on_llm_error sees it first, and then it is
        // rethrown unchanged.
        failure = std::current_exception();
    }
    if (failure) {
        run->callbacks.on_llm_error(failure, run->run_id);
        std::rethrow_exception(failure);
    }
    run->callbacks.on_llm_end(final_reply_from_chunks(run->accumulator), run->run_id);
}

std::optional<double> config_number(const RunnableConfig& config, const char* key, std::optional<double> fallback) {
    if (!config.configurable.is_object()) return fallback;
    auto it = config.configurable.find(key);
    // A number stored as a string, such as "0.7", yields the fallback; integers convert to double.
    if (it == config.configurable.end() || !it->is_number()) return fallback;
    return it->get<double>();
}

std::optional<std::int32_t> config_int(const RunnableConfig& config, const char* key) {
    if (!config.configurable.is_object()) return std::nullopt;
    auto it = config.configurable.find(key);
    if (it == config.configurable.end()) return std::nullopt;
    // The cast wraps to 32 bits, so 4294967301 gives 5; a floating value such as 3.0 passes
    // neither check and gives nullopt.
    if (it->is_number_unsigned()) return static_cast<std::int32_t>(it->get<std::uint64_t>());
    if (it->is_number_integer()) return static_cast<std::int32_t>(it->get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::string> config_string(const RunnableConfig& config, const char* key) {
    if (!config.configurable.is_object()) return std::nullopt;
    auto it = config.configurable.find(key);
    if (it == config.configurable.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::vector<std::string>> config_strings(const RunnableConfig& config, const char* key) {
    if (!config.configurable.is_object()) return std::nullopt;
    auto it = config.configurable.find(key);
    if (it == config.configurable.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    // Non-string elements are skipped: ["a", 1, "b"] gives {"a", "b"}, and an empty array gives an
    // empty vector, not nullopt.
    for (const auto& el : *it)
        if (el.is_string()) out.push_back(el.get<std::string>());
    return out;
}

std::string dump_body(const json& body) { return vesko::text::safe_json_dump(body); }

}  // namespace corvane::detail
