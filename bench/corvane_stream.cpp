// Streamed tokens per second through the chat models against the scripted
// model server on loopback (HTTP, the worker thread, the chunk channel, SSE
// parsing, event decoding, chunk folding and callbacks), beside the SSE
// parser with Anthropic event decoding alone over the same events in memory.
// range(0) is the number of text deltas (tokens) in one reply.
#include <benchmark/benchmark.h>

#include <string>

#include "corvane/chat_anthropic.hpp"
#include "corvane/chat_openai.hpp"
#include "model_server.hpp"

namespace {

using corvane::json;

// Builds a server script with one reply whose single text block carries `tokens` deltas cycling
// "tok0 " to "tok9 ", in the named wire format, with "repeat" set to true.
json script_for(int tokens, const char* format) {
    json deltas = json::array();
    for (int i = 0; i < tokens; ++i) deltas.push_back("tok" + std::to_string(i % 10) + " ");
    json step{{"content", json::array({json{{"type", "text"}, {"deltas", deltas}}})}, {"format", format}};
    return json{{"replies", json::array({step})}, {"repeat", true}};
}

template <typename Model>
void run_stream_bench(benchmark::State& state, std::shared_ptr<Model> model) {
    // Counts over all iterations; kIsRate divides the total by elapsed time, so the counter reads
    // tokens per second across the whole run.
    std::int64_t tokens = 0;
    corvane::MessageList prompt{std::make_shared<corvane::HumanMessage>("go")};
    for (auto _ : state) {
        // Shared so that the callback's captured copy and this loop read the same counter after
        // run_sync returns.
        auto count = std::make_shared<std::int64_t>(0);
        corvane::run_sync(model->astream_messages(
            prompt,
            [count](corvane::AIMessageChunk c) -> corvane::Awaitable<void> {
                // Chunks with empty content are not counted, so only text-bearing chunks add to
                // the rate.
                if (!c.content.empty()) ++*count;
                co_return;
            },
            {}));
        tokens += *count;
    }
    state.counters["tokens_per_s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}

void BM_anthropic_stream(benchmark::State& state) {
    vesko::testing::ScriptedModelServer server(script_for(static_cast<int>(state.range(0)), "anthropic"));
    server.start();
    corvane::ChatAnthropicConfig c;
    c.api_key = "bench";
    c.base_url = server.base_url();
    run_stream_bench(state, std::make_shared<corvane::ChatAnthropic>(c));
}
// Real time is used because the reply is produced by the server and consumed through the worker
// thread, not on the benchmark thread alone.
BENCHMARK(BM_anthropic_stream)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_openai_stream(benchmark::State& state) {
    vesko::testing::ScriptedModelServer server(script_for(static_cast<int>(state.range(0)), "openai"));
    server.start();
    corvane::ChatOpenAIConfig c;
    c.api_key = "bench";
    // Unlike the Anthropic model, the OpenAI base URL gets "/v1" appended here.
    c.base_url = server.base_url() + "/v1";
    run_stream_bench(state, std::make_shared<corvane::ChatOpenAI>(c));
}
BENCHMARK(BM_openai_stream)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same kind of events, parsed and decoded in memory, fed in 16 KiB pieces.
void BM_sse_parse_and_decode(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    // The body is message_start and content_block_start, then n text deltas, then message_stop: n
    // + 3 events.
    std::string body =
        "event: message_start\ndata: {\"message\":{\"id\":\"m\",\"usage\":{\"input_tokens\":1}},\"type\":\"message_start\"}\n\n"
        "event: content_block_start\ndata: {\"content_block\":{\"text\":\"\",\"type\":\"text\"},\"index\":0,"
        "\"type\":\"content_block_start\"}\n\n";
    for (int i = 0; i < n; ++i)
        body += "event: content_block_delta\ndata: {\"delta\":{\"text\":\"tok" + std::to_string(i % 10) +
                " \",\"type\":\"text_delta\"},\"index\":0,\"type\":\"content_block_delta\"}\n\n";
    body += "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    std::int64_t tokens = 0;
    for (auto _ : state) {
        // Fresh decode state and accumulator each pass, so every iteration decodes from
        // message_start like a new stream.
        corvane::AnthropicStreamState decode_state;
        corvane::AIMessageChunk acc;
        corvane::http::SseParser parser([&](const corvane::http::SseEvent& e) {
            if (auto chunk = corvane::detail::handle_anthropic_event(e, decode_state)) {
                // Every decoded chunk is merged into acc, but only non-empty ones count as tokens.
                if (!chunk->content.empty()) ++tokens;
                acc.merge(*chunk);
            }
        });
        // Each delta event is about 120 bytes, so n = 2000 gives roughly 240 KB in about 15
        // pieces; events cut at a piece boundary must be joined by the parser, and substr clamps
        // the last piece.
        for (std::size_t pos = 0; pos < body.size(); pos += 16384) parser.feed(std::string_view(body).substr(pos, 16384));
        benchmark::DoNotOptimize(acc);
    }
    state.counters["tokens_per_s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_sse_parse_and_decode)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
