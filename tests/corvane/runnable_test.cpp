// Runnables, the blocking pool, callbacks, tools and the chat-model base;
// run ids against ChaCha12 keystreams from Botan.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "corvane/callbacks.hpp"
#include "corvane/chat_model.hpp"
#include "corvane/runnable.hpp"
#include "corvane/tools.hpp"
#include "run_command.hpp"

namespace corvane {
namespace {

// A default config has empty objects for metadata and configurable and no recursion limit, run id
// or run name. A sync lambda serves every entry point. batch maps each input and returns nothing
// for an empty list, and stream yields the whole result as one chunk.
TEST(Runnable, DefaultConfigAndLambdaForms) {
    RunnableConfig config;
    EXPECT_EQ(config.metadata, json::object());
    EXPECT_EQ(config.configurable, json::object());
    EXPECT_FALSE(config.recursion_limit || config.run_id || config.run_name);

    RunnableLambda<json, json> sync([](const json& in) { return json(in.get<int>() * 2); });
    EXPECT_EQ(sync.invoke(21, config), json(42));
    EXPECT_EQ(run_sync(sync.invoke_async(4, config)), json(8));
    EXPECT_TRUE(sync.batch({}, config).empty());
    EXPECT_EQ(sync.batch({1, 2}, config), (std::vector<json>{2, 4}));
    EXPECT_EQ(sync.stream(5, config), (std::vector<json>{10}));

    // The async body receives the config by value and reads thread_id from configurable,
    // defaulting to "" when it is absent.
    auto async = lambda_async([](json in, RunnableConfig cfg) -> Awaitable<json> {
        co_return json{{"in", in}, {"thread", cfg.configurable.value("thread_id", "")}};
    });
    RunnableConfig with_thread;
    with_thread.configurable["thread_id"] = "t1";
    EXPECT_EQ(async->invoke(1, with_thread), json({{"in", 1}, {"thread", "t1"}}));

    // astream calls the handler once, with the full result 3*2 = 6.
    int chunks = 0;
    run_sync(sync.astream(
        3, [&](json out) -> Awaitable<void> {
            ++chunks;
            EXPECT_EQ(out, json(6));
            co_return;
        },
        config));
    EXPECT_EQ(chunks, 1);

    // An empty SyncBody is accepted at construction and fails only when invoked, with
    // std::bad_function_call.
    RunnableLambda<json, json> empty(RunnableLambda<json, json>::SyncBody{});
    EXPECT_THROW(empty.invoke(1, config), std::bad_function_call);
}

TEST(Runnable, ExceptionsKeepTheirTypeThroughRunSyncAndThePool) {
    auto failing = lambda_async([](json, RunnableConfig) -> Awaitable<json> {
        // The co_return after the throw is what makes the lambda a coroutine, so the exception
        // travels through the awaitable.
        throw std::out_of_range("inner");
        co_return json();
    });
    EXPECT_THROW(failing->invoke(1, {}), std::out_of_range);

    std::thread::id pool_thread;
    const int value = run_sync([&]() -> Awaitable<int> {
        // The body runs on a pool thread, which the thread-id check below confirms, and its return
        // value 7 is handed back to the awaiting coroutine.
        int v = co_await run_blocking_async([&] {
            pool_thread = std::this_thread::get_id();
            return 7;
        });
        co_return v;
    }());
    EXPECT_EQ(value, 7);
    EXPECT_NE(pool_thread, std::this_thread::get_id());
    EXPECT_THROW(run_sync([]() -> Awaitable<int> {
                     // An exception thrown on the pool thread reaches run_sync as ToolException,
                     // not as a generic error.
                     int v = co_await run_blocking_async([]() -> int { throw ToolException("pool"); });
                     co_return v;
                 }()),
                 ToolException);
}

// ---- callbacks ----------------------------------------------------------------------

struct Recorder : BaseCallbackHandler {
    // note takes this lock before touching events or run_ids, so both stay consistent if handlers
    // are called from several threads.
    std::mutex mutex;
    std::vector<std::string> events;
    // A set, so its size counts distinct run ids across all recorded events.
    std::set<std::string> run_ids;
    // When set, on_llm_end records its event first and then throws. This lets a test check that a
    // failing handler does not stop the others.
    bool throw_on_end = false;
    void note(const std::string& e, const std::string& id) {
        std::lock_guard lock(mutex);
        events.push_back(e);
        run_ids.insert(id);
    }
    void on_chat_model_start(const json& s, const MessageList&, const std::string& id) override {
        note("start:" + s.dump(), id);
    }
    void on_llm_new_token(const std::string& t, const std::string& id) override { note("token:" + t, id); }
    void on_llm_end(const MessagePtr& m, const std::string& id) override {
        // A null message is recorded as "end:" with empty text.
        note("end:" + (m ? m->text() : ""), id);
        if (throw_on_end) throw std::runtime_error("observer broke");
    }
    void on_llm_error(const std::exception_ptr&, const std::string& id) override { note("error", id); }
    void on_tool_start(const std::string& n, const json& in, const std::string& id) override {
        note("tool_start:" + n + in.dump(), id);
    }
    void on_tool_end(const json& out, const std::string& id) override { note("tool_end:" + out.dump(), id); }
    void on_tool_error(const std::exception_ptr&, const std::string& id) override { note("tool_error", id); }
};

// The first handler throws and the second entry is null, yet the third still receives the event,
// so the manager swallows handler failures and skips empty entries. A manager with no handlers
// ignores the call.
TEST(Callbacks, HandlerFailuresAreSwallowedAndEmptyEntriesSkipped) {
    auto first = std::make_shared<Recorder>();
    first->throw_on_end = true;
    auto second = std::make_shared<Recorder>();
    CallbackManager manager({first, nullptr, second});
    auto reply = std::make_shared<AIMessage>("x");
    reply->usage_metadata = UsageMetadata{2, 3, 5};
    manager.on_llm_end(reply, "r");
    EXPECT_EQ(second->events, std::vector<std::string>{"end:x"});
    CallbackManager().on_llm_end(reply, "r");

    // The usage handler counts only AI replies that carry usage metadata: a HumanMessage and an
    // AIMessage without usage add nothing, leaving the totals at 2 and 5.
    auto usage = std::make_shared<UsageMetadataCallbackHandler>();
    CallbackManager({usage}).on_llm_end(reply, "r");
    CallbackManager({usage}).on_llm_end(std::make_shared<HumanMessage>("h"), "r");
    CallbackManager({usage}).on_llm_end(std::make_shared<AIMessage>("no usage"), "r");
    EXPECT_EQ(usage->input_tokens.load(), 2);
    EXPECT_EQ(usage->total_tokens.load(), 5);
}

// Each tool call emits a start and then an end or error event under one run id; the tool's
// exception still reaches the caller.
TEST(Tools, CallbacksShareOneRunIdAndFailuresPropagate) {
    auto rec = std::make_shared<Recorder>();
    RunnableConfig config;
    config.callbacks = {rec};
    FunctionTool echo("echo", "Echoes", [](const json& a) { return a.dump(); }, json{{"type", "object"}});
    EXPECT_EQ(echo.invoke(json{{"a", 1}}, config), "{\"a\":1}");
    EXPECT_FALSE(echo.is_async());
    ASSERT_EQ(rec->events.size(), 2u);
    EXPECT_EQ(rec->events[0], "tool_start:echo{\"a\":1}");
    // The tool's output is text, so the end event carries it as a JSON string with its quotes
    // escaped.
    EXPECT_EQ(rec->events[1], "tool_end:\"{\\\"a\\\":1}\"");  // the text as a JSON string
    EXPECT_EQ(rec->run_ids.size(), 1u);

    FunctionTool broken("broken", "", [](const json&) -> std::string { throw invalid_tool_args("broken", "no"); },
                        json::object());
    try {
        broken.invoke(json::object(), config);
        FAIL();
    } catch (const ToolException& e) {
        // invalid_tool_args builds a ToolException whose message names the tool and gives the
        // reason.
        EXPECT_STREQ(e.what(), "Tool 'broken' got invalid args: no");
    }
    EXPECT_EQ(rec->events.back(), "tool_error");

    AsyncFunctionTool later("later", "", [](json a) -> Awaitable<std::string> { co_return "got " + a.dump(); },
                            json::object());
    EXPECT_TRUE(later.is_async());
    // invoke on an async tool blocks until the coroutine's result is ready.
    EXPECT_EQ(later.invoke(json(1), config), "got 1");
    EXPECT_EQ(rec->events.back(), "tool_end:\"got 1\"");
    // Three calls (echo, broken, later) give three distinct ids; events within a single call share
    // an id.
    EXPECT_EQ(rec->run_ids.size(), 3u);  // one per call
}

// ---- chat-model base ------------------------------------------------------------------

class EchoModel : public BaseChatModel {
public:
    // When set, agenerate throws before producing a reply, to drive the error callback path.
    bool fail = false;
    std::string model_id() const override { return "test/echo"; }
    Awaitable<MessagePtr> agenerate(MessageList messages, RunnableConfig) const override {
        if (fail) throw std::runtime_error("provider down");
        // The reply echoes the last message's text, or just "echo " when there are no messages.
        auto reply = std::make_shared<AIMessage>("echo " + (messages.empty() ? "" : messages.back()->text()));
        reply->tool_calls = {{"c", "t", json::object()}};
        co_return reply;
    }
    // Emits nothing, so the single chunk that astream delivers below must come from agenerate's
    // reply.
    Awaitable<void> astream_messages(MessageList, ChunkHandler, RunnableConfig) const override { co_return; }
};

// PromptValue renders each message as "role: text" on its own line, skips null entries and renders
// an empty list as "". The callbacks report the model_id as the name on start and the reply text
// on end.
TEST(ChatModelBase, CallbacksPromptTextAndPredict) {
    EXPECT_EQ(PromptValue().to_string(), "");
    EXPECT_EQ(PromptValue({std::make_shared<HumanMessage>("X")}).to_string(), "human: X");
    EXPECT_EQ(PromptValue({std::make_shared<HumanMessage>("a"), nullptr, std::make_shared<AIMessage>("b")}).to_string(),
              "human: a\nai: b");

    auto model = std::make_shared<EchoModel>();
    auto rec = std::make_shared<Recorder>();
    RunnableConfig config;
    config.callbacks = {rec};
    MessageList prompt{std::make_shared<HumanMessage>("hi")};
    EXPECT_EQ(model->invoke(PromptValue(prompt), config)->text(), "echo hi");
    EXPECT_EQ(model->predict(prompt, config), "echo hi");
    EXPECT_EQ(rec->events[0], "start:{\"name\":\"test/echo\"}");
    EXPECT_EQ(rec->events[1], "end:echo hi");
    // invoke and predict are separate runs, so two ids are recorded.
    EXPECT_EQ(rec->run_ids.size(), 2u);

    int chunks = 0;
    run_sync(model->astream(PromptValue(prompt), [&](MessagePtr m) -> Awaitable<void> {
        ++chunks;
        EXPECT_EQ(m->text(), "echo hi");
        co_return;
    }, config));
    EXPECT_EQ(chunks, 1);

    model->fail = true;
    rec->events.clear();
    EXPECT_THROW(model->invoke(PromptValue(prompt), config), std::runtime_error);
    // On failure the start event is still recorded, followed by "error" and no end event, and the
    // exception reaches the caller.
    EXPECT_EQ(rec->events, (std::vector<std::string>{"start:{\"name\":\"test/echo\"}", "error"}));
}

// ---- run ids -------------------------------------------------------------------------

std::string hex_of_words(const std::vector<std::uint32_t>& words) {
    // Lowercase digits, so the output matches the script's hex text directly.
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (auto w : words)
        for (int b = 0; b < 4; ++b) {
            // Bytes are taken low byte first, so 0x03020100 becomes "00010203"; the key and nonce
            // words are therefore passed to the script in that byte order.
            auto byte = static_cast<std::uint8_t>(w >> (8 * b));
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 15]);
        }
    return out;
}

// The generator's words are compared with a keystream computed by Botan through a python script.
// The run id built from the first 16 bytes is then checked against the same stream.
TEST(RunIds, GeneratorMatchesBotanChaCha12Keystream) {
    struct Row {
        const char* what;
        std::array<std::uint32_t, 8> key;
        std::array<std::uint32_t, 2> nonce;
    };
    const Row rows[] = {
        {"zero key and nonce", {}, {}},
        {"counting key", {0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918,
                          0x1f1e1d1c}, {0x00000000, 0x4a000000}},
        {"high bits", {0xffffffff, 0x80000000, 0xdeadbeef, 0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210, 0x0badf00d},
         {0xcafebabe, 0x8badf00d}},
    };
    for (const auto& row : rows) {
        // The four leading words fill the first positions; the key fills words 4 to 11 and the
        // nonce words 14 and 15, leaving words 12 and 13 at zero.
        std::array<std::uint32_t, 16> input{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
        for (int i = 0; i < 8; ++i) input[4 + i] = row.key[i];
        input[14] = row.nonce[0];
        input[15] = row.nonce[1];
        std::vector<std::uint32_t> words;
        detail::RunIdGenerator gen(input);
        // 48 words make three 16-word blocks, so the comparison also covers the step from one
        // block to the next.
        for (int i = 0; i < 48; ++i) words.push_back(gen.next_word());  // three blocks: the counter advances

        std::vector<std::uint32_t> key(row.key.begin(), row.key.end());
        std::vector<std::uint32_t> nonce(row.nonce.begin(), row.nonce.end());
        auto oracle = vesko::testing::run_command(
            "/usr/bin/python3 " VESKO_TEST_SOURCE_DIR "/tests/support/chacha12_vectors.py " + hex_of_words(key) + " " +
            hex_of_words(nonce) + " 192");
        ASSERT_EQ(oracle.status, 0) << "python3-botan (Debian) is needed: scripts/setup.sh installs it";
        // hex_of_words gives 8 hex characters per word, 384 for the 48 words, and the script ends
        // its output with a newline.
        EXPECT_EQ(hex_of_words(words) + "\n", oracle.out) << row.what;

        // The id: the first 16 keystream bytes with version and variant set.
        detail::RunIdGenerator ids(input);
        // 32 hex characters are the first 16 keystream bytes.
        std::string stream = oracle.out.substr(0, 32);
        // Position 12 of the raw hex becomes position 14 of the id once the hyphens are inserted;
        // it is forced to the version digit 4.
        stream[12] = '4';
        const char variant[] = "89ab";
        // The low two bits of the first hex digit in the variant group select the replacement:
        // digit e is 14, and 14 & 3 = 2 picks 'a'.
        stream[16] = variant[std::stoi(stream.substr(16, 1), nullptr, 16) & 3];
        std::string expected = stream.substr(0, 8) + "-" + stream.substr(8, 4) + "-" + stream.substr(12, 4) + "-" +
                               stream.substr(16, 4) + "-" + stream.substr(20, 12);
        EXPECT_EQ(ids.next_id(), expected) << row.what;
    }
}

// Each id has 36 characters: hyphens at 8, 13, 18 and 23, a '4' at 14, one of 8, 9, a or b at 19,
// and lowercase hex everywhere else.
TEST(RunIds, FormatAndIndependentThreads) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = generate_run_id();
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t p : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[p], '-');
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
        for (std::size_t p = 0; p < 36; ++p)
            if (p != 8 && p != 13 && p != 18 && p != 23)
                EXPECT_NE(std::string("0123456789abcdef").find(id[p]), std::string::npos) << id;
        seen.insert(id);
    }
    std::string other;
    // An id made on a new thread must differ from all 200 made here, so per-thread generators do
    // not repeat each other's streams.
    std::thread([&] { other = generate_run_id(); }).join();
    seen.insert(other);
    // 200 ids from this thread plus one from the other give 201 distinct values.
    EXPECT_EQ(seen.size(), 201u);
}

}  // namespace
}  // namespace corvane
