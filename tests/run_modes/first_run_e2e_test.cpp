// A new user's first run: the model writes a file with write_file, shows it
// with bash and answers. In a mode that needs no question the file is there
// and the answer streams; in the mode that asks, the question appears on the
// terminal and "no" leaves no file and tells the model so.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "run_vesko.hpp"
#include "temp_dir.hpp"

namespace vt = vesko::testing;

namespace {

// Runs the vesko program end to end against a scripted model server that answers three requests in
// turn: a write_file call, a bash call, then a final text with usage. Each test gets its run
// settings from the fixture's call, then checks three things. These are stdout and stderr, what is
// left in the project directory, and the tool_result blocks in the requests the server recorded,
// which show what the model was told.
const char* kTask = "create hello.txt with hi in it, then show it";

// The run in accept-edits mode uses one reply per request, three in all, which the first test
// checks through request_count.
nlohmann::json first_run_script() {
    return {{"replies",
             {{{"content", {{{"type", "tool_use"}, {"name", "write_file"},
                             {"input", {{"path", "hello.txt"}, {"content", "hi\n"}}}}}}},
              {{"content", {{{"type", "tool_use"}, {"name", "bash"}, {"input", {{"command", "cat hello.txt"}}}}}}},
              {{"text", "Done: hello.txt holds hi."}, {"usage", {{"input_tokens", 40}, {"output_tokens", 9}}}}}}};
}

class FirstRun : public ::testing::Test {
protected:
    vt::TempDir home, project;
    // HOME and the working directory are the fixture's two separate temporary directories, so the
    // tests look for hello.txt only under project.
    vt::VeskoCall call(const vt::ScriptedModelServer& server, std::vector<std::string> args) {
        vt::VeskoCall c;
        c.args = std::move(args);
        c.env = {{"HOME", home.str()},           {"VESKO_TRACE_OFF", "1"}, {"VESKO_DUMP_OFF", "1"},
                 {"ANTHROPIC_API_KEY", "sk-test"}, {"ANTHROPIC_BASE_URL", server.base_url()},
                 {"ANTHROPIC_MODEL", "scripted-model"}};
        c.cwd = project.str();
        return c;
    }
    // The tool_result blocks the model received in request `n` (0-based).
    static std::vector<nlohmann::json> tool_results(const vt::ScriptedModelServer& server, std::size_t n) {
        std::vector<nlohmann::json> out;
        const auto body = server.requests().at(n).json();
        for (const auto& m : body["messages"]) {
            // A message whose content is a plain string holds no blocks and is skipped.
            if (!m["content"].is_array()) continue;
            for (const auto& b : m["content"]) {
                // value with a default lets a block that has no type field be skipped instead of
                // throwing.
                if (b.value("type", "") == "tool_result") out.push_back(b);
            }
        }
        return out;
    }
    static std::string text_of(const nlohmann::json& block) {
        // A tool_result's content is either a string or an array of blocks; the array is flattened
        // by joining each block's text, and non-text blocks add nothing.
        if (block["content"].is_string()) return block["content"];
        std::string s;
        for (const auto& c : block["content"]) s += c.value("text", "");
        return s;
    }
};

TEST_F(FirstRun, WritesTheFileShowsItAndAnswers) {
    vt::ScriptedModelServer server(first_run_script());
    server.start();
    // accept-edits runs both tools without asking, so the file exists and the final answer is the
    // only line on stdout.
    const auto r = vt::run_vesko(call(server, {"--run-mode", "accept-edits", kTask}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(vt::read_text(project / "hello.txt"), "hi\n");
    EXPECT_EQ(r.out, "Done: hello.txt holds hi.\n");
    EXPECT_NE(r.err.find("[vesko] » write_file("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[vesko] » bash({\"command\":\"cat hello.txt\"})"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[vesko] ─── done — 2 tool call(s)"), std::string::npos) << r.err;
    ASSERT_EQ(server.request_count(), 3u);
    // Request 2 is the third one, sent after both tool calls, so it carries two tool_result
    // blocks; index 1 is the bash result, which must contain the written text.
    const auto shown = tool_results(server, 2);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_NE(text_of(shown[1]).find("hi"), std::string::npos) << shown[1].dump();
}

TEST_F(FirstRun, TheAskingModeQuestionAnsweredNoLeavesNoFile) {
    vt::ScriptedModelServer server(first_run_script());
    server.start();
    // Without --run-mode the asking mode is used, and it asks before write_file.
    auto c = call(server, {kTask});
    c.terminal = true;  // the question needs a console
    c.input = "no\n";
    const auto r = vt::run_vesko(c);
    EXPECT_NE(r.err.find("[vesko] approve "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[y/N] "), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(project / "hello.txt"));
    // Request 1 carries the answer to the refused write_file call, so at least two requests must
    // exist before tool_results(server, 1) reads it.
    ASSERT_GE(server.request_count(), 2u) << r.err;
    const auto refused = tool_results(server, 1);
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused[0].value("is_error", false), true);
    EXPECT_NE(text_of(refused[0]).find("Permission to use tool \"write_file\" has been denied"), std::string::npos)
        << refused[0].dump();
    EXPECT_NE(r.err.find("[vesko] denied write_file: "), std::string::npos) << r.err;
}

TEST_F(FirstRun, WithoutAConsoleTheAskingModeDeniesWithoutAQuestion) {
    vt::ScriptedModelServer server(first_run_script());
    server.start();
    // With no console input the asking mode refuses without showing [y/N], and the summary on
    // stderr lists the refusal.
    const auto r = vt::run_vesko(call(server, {kTask}));
    EXPECT_EQ(r.err.find("[y/N] "), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(project / "hello.txt"));
    EXPECT_NE(r.err.find("permission denial(s): write_file("), std::string::npos) << r.err;
}

}  // namespace
