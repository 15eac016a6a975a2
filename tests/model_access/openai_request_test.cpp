// Messages request -> chat-completions request: exact output texts for the
// translation rules, and the error kinds.
#include "model_access/openai_request.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace openai = vesko::providers::openai;
using openai::RequestError;

namespace {

// Records a test failure naming the error when translation fails; the empty string then returned
// makes the caller's comparison fail as well.
std::string translate(const std::string& input) {
    auto out = openai::build_chat_request(input);
    EXPECT_TRUE(out.has_value()) << input << " -> "
                                 << (out ? "" : openai::request_error_name(out.error()));
    return out ? *out : std::string();
}

// The "messages" array of the translation, as compact text.
std::string messages_of(const std::string& input) {
    // Parsed as ordered_json so the messages are dumped with keys in their written order, which
    // the expected texts rely on.
    auto parsed = nlohmann::ordered_json::parse(translate(input));
    return parsed["messages"].dump();
}

// max_tokens 100 is below the cap for this model, so it passes through unchanged.
std::string with_messages(const std::string& messages) {
    return R"({"model":"gpt-4o","max_tokens":100,"messages":)" + messages + "}";
}

}  // namespace

TEST(OpenAiRequest, WritesTheTopLevelKeysInOrder) {
    // Input keys come in scrambled order; the output below always follows model, max_tokens,
    // messages, tools, tool_choice, temperature, top_p, stop, stream, stream_options.
    const std::string input = R"({
      "stream": true, "stop_sequences": ["END"], "top_p": 1, "temperature": 0,
      "tool_choice": {"type": "any"}, "metadata": {"user_id": "u"}, "thinking": {"type": "enabled"},
      "tools": [{"name": "read_file", "description": "Reads a file",
                 "input_schema": {"type": "object", "required": ["path"],
                                  "properties": {"path": {"type": "string"}}}}],
      "messages": [{"role": "user", "content": "hi \u00e9"}],
      "system": "Be brief.", "max_tokens": 64000, "model": "gpt-4.1-mini"})";
    // 64000 is capped to 32768 for this model; the system text becomes a leading system message;
    // "any" becomes "required"; integers 0 and 1 are written as 0.0 and 1.0; stop_sequences
    // becomes stop; streaming adds the usage option; metadata and thinking are dropped, and the
    // escaped character comes out as raw UTF-8.
    EXPECT_EQ(translate(input),
              R"({"model":"gpt-4.1-mini","max_tokens":32768,"messages":[{"role":"system","content":"Be brief."},)"
              R"({"role":"user","content":"hi é"}],"tools":[{"type":"function","function":{"name":"read_file",)"
              R"("description":"Reads a file","parameters":{"type":"object","required":["path"],)"
              R"("properties":{"path":{"type":"string"}}}}}],"tool_choice":"required","temperature":0.0,)"
              R"("top_p":1.0,"stop":["END"],"stream":true,"stream_options":{"include_usage":true}})");
}

TEST(OpenAiRequest, ReportsErrorKinds) {
    struct Case {
        const char* input;
        RequestError error;
    };
    // invalid_json covers valid JSON that is not an object, such as an array or null, as well as
    // cut-off text; translation_failed covers an object with a known member of the wrong type.
    const Case cases[] = {
        {"", RequestError::empty_input},
        {"[1,2]", RequestError::invalid_json},
        {"null", RequestError::invalid_json},
        {"{\"model\":", RequestError::invalid_json},
        {R"({"max_tokens":"100"})", RequestError::translation_failed},
        {R"({"max_tokens":true})", RequestError::translation_failed},
        {R"({"stream":"yes"})", RequestError::translation_failed},
        {R"({"stream":null})", RequestError::translation_failed},
    };
    for (const Case& c : cases) {
        auto out = openai::build_chat_request(c.input);
        ASSERT_FALSE(out.has_value()) << c.input;
        EXPECT_EQ(out.error(), c.error) << c.input;
    }
}

TEST(OpenAiRequest, CapsMaxTokensByModelFamily) {
    struct Case {
        std::int64_t requested;
        const char* model;
        std::int64_t expected;
    };
    // The cap is chosen by model name regardless of case, so "GPT-4o-mini" still gets 16384; a
    // name matching no listed family gets 4096, while "claude" names keep the request, so 100000
    // stays 100000. A request of 0 or below becomes 4096 for any model, and a request under the
    // cap, such as 1000, is kept.
    const Case cases[] = {
        {0, "claude-sonnet-4", 4096},        {-5, "gpt-4o", 4096},
        {100000, "GPT-4o-mini", 16384},      {100000, "chatgpt-4o-latest", 16384},
        {100000, "gpt-4-turbo", 4096},       {100000, "gpt-4-1106-preview", 4096},
        {100000, "gpt-4.1-mini", 32768},     {100000, "gpt-4-0613", 8192},
        {100000, "gpt-5", 32768},            {100000, "o3-mini", 32768},
        {100000, "o4-mini", 32768},          {100000, "o1", 32768},
        {100000, "deepseek-chat", 8192},     {100000, "gemini-2.0-flash", 8192},
        {100000, "llama3.1", 8192},          {100000, "Qwen2.5-coder", 8192},
        {100000, "claude-sonnet-4", 100000}, {100000, "mistral-large", 4096},
        {100000, "", 4096},                  {1000, "gpt-4o", 1000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(openai::cap_max_tokens(c.requested, c.model), c.expected) << c.model;
    }
    // Through the whole translation: missing or 0 gives 4096, a float is truncated.
    auto max_tokens = [](const std::string& input) {
        return nlohmann::json::parse(translate(input))["max_tokens"].get<std::int64_t>();
    };
    EXPECT_EQ(max_tokens(R"({"model":"claude-opus-4"})"), 4096);
    EXPECT_EQ(max_tokens(R"({"model":"claude-opus-4","max_tokens":0})"), 4096);
    EXPECT_EQ(max_tokens(R"({"model":"claude-opus-4","max_tokens":5000.9})"), 5000);
    // 1e300 does not fit int64 and clamps to its maximum, which is then kept because "claude"
    // names are uncapped.
    EXPECT_EQ(max_tokens(R"({"model":"claude-opus-4","max_tokens":1e300})"), INT64_MAX);
}

TEST(OpenAiRequest, TranslatesSystemValues) {
    // Any object block whose text is a non-empty string counts whatever its type, so the "other"
    // block's text is kept; the empty text, the numeric text and the bare string are dropped, and
    // the kept texts are joined by a blank line.
    EXPECT_EQ(messages_of(R"({"system":[{"type":"text","text":"one"},{"type":"text","text":""},)"
                          R"({"type":"other","text":"three"},{"text":5},"x"],"messages":[]})"),
              R"([{"role":"system","content":"one\n\nthree"}])");
    // An empty system string, or a system value that is an object, adds no system message.
    EXPECT_EQ(messages_of(R"({"system":"","messages":[]})"), "[]");
    EXPECT_EQ(messages_of(R"({"system":{"text":"no"}})"), "[]");
    // "messages" missing or not an array: only the system message.
    EXPECT_EQ(messages_of(R"({"system":"s","messages":{"role":"user"}})"),
              R"([{"role":"system","content":"s"}])");
}

TEST(OpenAiRequest, TranslatesUserContent) {
    struct Case {
        const char* name;
        const char* messages;
        const char* expected;
    };
    // A string or a lone text block becomes plain content and empty text yields no message; text
    // with images becomes a parts array with base64 data URLs; each tool_result becomes its own
    // tool message placed before the remaining user text; a failed result gains an "Error: "
    // prefix unless its text already begins "error:", and one without content becomes "Error";
    // other roles, role-less entries and non-objects are dropped.
    const Case cases[] = {
        {"plain string", R"([{"role":"user","content":"hello"}])",
         R"([{"role":"user","content":"hello"}])"},
        {"empty string", R"([{"role":"user","content":""}])", "[]"},
        {"one text block", R"([{"role":"user","content":[{"type":"text","text":"hi"}]}])",
         R"([{"role":"user","content":"hi"}])"},
        {"one empty text block", R"([{"role":"user","content":[{"type":"text","text":""}]}])", "[]"},
        {"text and image",
         R"([{"role":"user","content":[{"type":"text","text":"look"},)"
         R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO"}}]}])",
         R"([{"role":"user","content":[{"type":"text","text":"look"},)"
         R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBO"}}]}])"},
        {"image without source", R"([{"role":"user","content":[{"type":"image"}]}])",
         R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:;base64,"}}]}])"},
        {"only tool results, in block order",
         R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"b","content":"B"},)"
         R"({"type":"tool_result","tool_use_id":"a","content":[{"type":"text","text":"A"}]}]}])",
         R"([{"role":"tool","tool_call_id":"b","content":"B"},{"role":"tool","tool_call_id":"a","content":"A"}])"},
        {"tool results come before the text",
         R"([{"role":"user","content":[{"type":"text","text":"next"},)"
         R"({"type":"tool_result","tool_use_id":"t1","content":"done"}]}])",
         R"([{"role":"tool","tool_call_id":"t1","content":"done"},{"role":"user","content":"next"}])"},
        {"tool result with image and document notices",
         R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[)"
         R"({"type":"text","text":"page"},{"type":"image","source":{}},{"type":"text","text":""},)"
         R"({"type":"document","source":{}},{"type":"unknown"}]}]}])",
         nullptr},
        {"failed tool result is marked",
         R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","is_error":true,)"
         R"("content":"file not found"},{"type":"tool_result","tool_use_id":"u","is_error":true,)"
         R"("content":"error: denied"},{"type":"tool_result","tool_use_id":"v","is_error":true}]}])",
         R"([{"role":"tool","tool_call_id":"t","content":"Error: file not found"},)"
         R"({"role":"tool","tool_call_id":"u","content":"error: denied"},)"
         R"({"role":"tool","tool_call_id":"v","content":"Error"}])"},
        {"user document becomes a notice",
         R"([{"role":"user","content":[{"type":"document","source":{"type":"base64"}}]}])", nullptr},
        {"unknown blocks and non-objects", R"([{"role":"user","content":[1,{"type":"thinking"}]}])", "[]"},
        {"object content", R"([{"role":"user","content":{"text":"x"}}])", "[]"},
        {"system role inside messages", R"([{"role":"system","content":"x"},{"content":"y"},7])", "[]"},
    };
    for (const Case& c : cases) {
        std::string got = messages_of(with_messages(c.messages));
        // Rows with a null expectation contain the notice constants and are compared after the
        // loop.
        if (c.expected != nullptr) {
            EXPECT_EQ(got, c.expected) << c.name;
        }
    }
    // Index 8: the text "page" and the two notices are joined by newlines, written as \n escapes
    // in the dump, while the empty text block and the unknown block are dropped.
    EXPECT_EQ(messages_of(with_messages(cases[8].messages)),
              R"([{"role":"tool","tool_call_id":"t","content":"page\n)" + std::string(openai::kImageOmittedNotice) +
                  "\\n" + std::string(openai::kDocumentOmittedNotice) + "\"}]");
    // Index 10: a lone user document block becomes the notice as plain-text content.
    EXPECT_EQ(messages_of(with_messages(cases[10].messages)),
              R"([{"role":"user","content":")" + std::string(openai::kDocumentOmittedNotice) + "\"}]");
}

TEST(OpenAiRequest, TranslatesAssistantContent) {
    struct Case {
        const char* name;
        const char* messages;
        const char* expected;
    };
    // Assistant text blocks are joined with no separator; tool_use blocks become tool_calls whose
    // arguments are the input as a JSON string, or "{}" without input; content is omitted when
    // only tool calls remain, and is "" when nothing is left, as with thinking only or no content.
    const Case cases[] = {
        {"string", R"([{"role":"assistant","content":"sure"}])",
         R"([{"role":"assistant","content":"sure"}])"},
        {"two text blocks joined with nothing",
         R"([{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}])",
         R"([{"role":"assistant","content":"ab"}])"},
        {"only a tool call",
         R"([{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"bash",)"
         R"("input":{"command":"ls","cwd":"/"}}]}])",
         R"([{"role":"assistant","tool_calls":[{"id":"t1","type":"function","function":{"name":"bash",)"
         R"("arguments":"{\"command\":\"ls\",\"cwd\":\"/\"}"}}]}])"},
        {"tool call without input",
         R"([{"role":"assistant","content":[{"type":"text","text":"go"},{"type":"tool_use","id":"t","name":"n"}]}])",
         R"([{"role":"assistant","content":"go","tool_calls":[{"id":"t","type":"function",)"
         R"("function":{"name":"n","arguments":"{}"}}]}])"},
        {"only thinking", R"([{"role":"assistant","content":[{"type":"thinking","thinking":"hm"}]}])",
         R"([{"role":"assistant","content":""}])"},
        {"null content", R"([{"role":"assistant"}])", R"([{"role":"assistant","content":""}])"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(messages_of(with_messages(c.messages)), c.expected) << c.name;
    }
}

TEST(OpenAiRequest, MapsToolsAndToolChoice) {
    // Gives the dump of one top-level key, or "<absent>", so an omitted key can be told apart from
    // an empty value.
    auto field = [](const std::string& extra, const char* key) {
        auto parsed = nlohmann::ordered_json::parse(translate(R"({"model":"m")" + extra + "}"));
        return parsed.contains(key) ? parsed[key].dump() : std::string("<absent>");
    };
    // An empty or non-array tools value leaves the key out entirely.
    EXPECT_EQ(field(R"(,"tools":[])", "tools"), "<absent>");
    EXPECT_EQ(field(R"(,"tools":"x")", "tools"), "<absent>");
    // A tool keeps its name, loses a non-string description and gets an empty object schema when
    // none is given; the non-object entry 3 is skipped.
    EXPECT_EQ(field(R"(,"tools":[{"name":"t","description":5},3])", "tools"),
              R"([{"type":"function","function":{"name":"t","parameters":{"type":"object","properties":{}}}}])");
    // A non-empty array whose every element is skipped still writes "tools" as an empty array.
    EXPECT_EQ(field(R"(,"tools":[7])", "tools"), "[]");

    // Only the object form maps: auto and none pass through, any becomes required, and a named
    // tool becomes a function choice; an unknown type or a plain string leaves the key out.
    EXPECT_EQ(field(R"(,"tool_choice":{"type":"auto"})", "tool_choice"), R"("auto")");
    EXPECT_EQ(field(R"(,"tool_choice":{"type":"none"})", "tool_choice"), R"("none")");
    EXPECT_EQ(field(R"(,"tool_choice":{"type":"any"})", "tool_choice"), R"("required")");
    EXPECT_EQ(field(R"(,"tool_choice":{"type":"tool","name":"bash"})", "tool_choice"),
              R"({"type":"function","function":{"name":"bash"}})");
    EXPECT_EQ(field(R"(,"tool_choice":{"type":"other"})", "tool_choice"), "<absent>");
    EXPECT_EQ(field(R"(,"tool_choice":"auto")", "tool_choice"), "<absent>");

    // An empty stop list leaves out stop, and stream false leaves out both stream and
    // stream_options.
    EXPECT_EQ(field(R"(,"stop_sequences":[])", "stop"), "<absent>");
    EXPECT_EQ(field(R"(,"stream":false)", "stream"), "<absent>");
    EXPECT_EQ(field(R"(,"stream":false)", "stream_options"), "<absent>");
    // A non-numeric temperature is left out; an integer one is written as a float.
    EXPECT_EQ(field(R"(,"temperature":"hot")", "temperature"), "<absent>");
    EXPECT_EQ(field(R"(,"temperature":1)", "temperature"), "1.0");
}

TEST(OpenAiRequest, RepairsInvalidUtf8InsteadOfFailing) {
    // A tool output with a stray byte must not make every later request fail.
    const std::string input = with_messages(
        "[{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"t\","
        "\"content\":\"bad \xff byte\"}]},{\"role\":\"assistant\",\"content\":[{\"type\":\"tool_use\","
        "\"id\":\"x\",\"name\":\"n\",\"input\":{\"k\":\"\xc3\"}}]}]");
    // The stray byte in the tool output and the cut-off sequence in the tool input are both
    // replaced by the same three bytes, the second even inside the escaped arguments string, and
    // translation still succeeds.
    EXPECT_EQ(messages_of(input),
              "[{\"role\":\"tool\",\"tool_call_id\":\"t\",\"content\":\"bad \xef\xbf\xbd byte\"},"
              "{\"role\":\"assistant\",\"tool_calls\":[{\"id\":\"x\",\"type\":\"function\",\"function\":"
              "{\"name\":\"n\",\"arguments\":\"{\\\"k\\\":\\\"\xef\xbf\xbd\\\"}\"}}]}]");
}
