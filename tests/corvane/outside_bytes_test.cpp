// Replies whose text carries a byte that is not UTF-8 (local model servers
// that cut a character between two tokens): the text is kept, repaired, on
// every decoding path, instead of dropping the event or failing the call.
#include <gtest/gtest.h>

#include "corvane/chat_anthropic.hpp"
#include "corvane/chat_openai.hpp"
#include "corvane/openai_decode.hpp"
#include "model_server.hpp"

namespace corvane {
namespace {

const std::string kBad = "caf\xe9!";               // a Latin-1 byte inside JSON text
const std::string kRepaired = "caf\xef\xbf\xbd!";  // ... as U+FFFD

http::SseEvent event(const std::string& data) { return http::SseEvent{"", data, "", std::nullopt}; }

TEST(OutsideBytes, StreamedTextDeltasKeepTheirTextRepaired) {
    AnthropicStreamState state;
    auto anthropic = detail::handle_anthropic_event(
        event(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + kBad + R"("}})"), state);
    ASSERT_TRUE(anthropic) << "the delta was dropped";
    EXPECT_EQ(anthropic->text(), kRepaired);

    std::map<std::int32_t, std::string> ids;
    auto openai = detail::handle_openai_event(
        event(R"({"choices":[{"index":0,"delta":{"content":")" + kBad + R"("}}]})"), ids);
    ASSERT_TRUE(openai) << "the delta was dropped";
    EXPECT_EQ(openai->text(), kRepaired);

    AIMessageChunk folded;
    detail::apply_openai_sse_event(&folded, event(R"({"choices":[{"index":0,"delta":{"content":")" + kBad + R"("}}]})"));
    EXPECT_EQ(folded.text(), kRepaired);
}

TEST(OutsideBytes, OneShotAnthropicReplyIsReadRepaired) {
    vesko::testing::ScriptedModelServer server(
        json{{"replies", json::array({json{{"body", R"({"id":"m1","content":[{"type":"text","text":")" + kBad + R"("}]})"}}})}});
    server.start();
    ChatAnthropicConfig c;
    c.api_key = "k";
    c.base_url = server.base_url();
    ChatAnthropic model(c, nullptr);
    MessagePtr reply;
    ASSERT_NO_THROW(reply = run_sync(model.agenerate({std::make_shared<HumanMessage>("q")}, {})));
    EXPECT_EQ(reply->text(), kRepaired);
    EXPECT_EQ(reply->id.value_or(""), "m1");
}

}  // namespace
}  // namespace corvane
