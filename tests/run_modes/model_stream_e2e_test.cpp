// The real vesko binary against model streams that misbehave: an event
// larger than a stream may hold, a provider that cuts every reply, and a
// stream that breaks mid-answer before a retry says something else. What
// the user sees, the JSON result and the saved session agree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "run_vesko.hpp"
#include "temp_dir.hpp"

namespace vt = vesko::testing;

namespace {

constexpr std::size_t kEventBound = std::size_t{16} << 20;

class ModelStream : public ::testing::Test {
protected:
    vt::TempDir home;
    vt::TempDir project;

    std::map<std::string, std::string> env_for(const vt::ScriptedModelServer& server, bool openai) const {
        std::map<std::string, std::string> env = {
            {"HOME", home.str()}, {"VESKO_TRACE_OFF", "1"}, {"VESKO_DUMP_OFF", "1"}};
        const std::string prefix = openai ? "OPENAI_" : "ANTHROPIC_";
        env[prefix + "API_KEY"] = "sk-test";
        env[prefix + "BASE_URL"] = server.base_url();
        env[prefix + "MODEL"] = "scripted-model";
        return env;
    }
    // The assistant texts of the one saved session under the home.
    std::vector<std::string> saved_assistant_texts() const {
        std::vector<std::string> out;
        const std::filesystem::path projects = home.path() / ".vesko" / "projects";
        if (!std::filesystem::exists(projects)) return out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(projects)) {
            if (e.path().filename() != "session.json") continue;
            std::ifstream in(e.path());
            const auto saved = nlohmann::json::parse(in, nullptr, false);
            if (!saved.is_object()) continue;
            for (const auto& m : saved.value("messages", nlohmann::json::array())) {
                if (m.value("role", "") != "assistant") continue;
                if (m["content"].is_string()) out.push_back(m["content"]);
                else
                    for (const auto& b : m["content"])
                        if (b.value("type", "") == "text") out.push_back(b["text"]);
            }
        }
        return out;
    }
    vt::VeskoRun run(std::vector<std::string> args, const vt::ScriptedModelServer& server, bool openai,
                     int timeout_ms = 60000) {
        if (openai) args.insert(args.begin(), {"--provider", "openai-chat"});
        vt::VeskoCall call;
        call.args = std::move(args);
        call.env = env_for(server, openai);
        call.cwd = project.str();
        call.timeout_ms = timeout_ms;
        return vt::run_vesko(call);
    }
};

nlohmann::json json_result(const vt::VeskoRun& r) {
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
}

// A stream whose one event never ends (a data line past the bound): the
// call fails at once with the limit named, is not sent again, and the run is
// no success. Both event-stream readers, the Messages one and the
// chat-completions one.
TEST_F(ModelStream, AnEventPastTheBoundFailsTheCallWithTheLimitNamed) {
    const std::string huge(kEventBound + (1u << 20), 'x');
    for (const bool openai : {false, true}) {
        const std::string name = openai ? "chat completions" : "messages";
        nlohmann::json sse = nlohmann::json::array();
        if (!openai) {
            sse.push_back({{"event", "message_start"},
                           {"data", {{"type", "message_start"},
                                     {"message", {{"id", "m"}, {"type", "message"}, {"role", "assistant"},
                                                  {"content", nlohmann::json::array()}, {"model", "scripted-model"},
                                                  {"usage", {{"input_tokens", 1}, {"output_tokens", 0}}}}}}}});
            sse.push_back("event: content_block_delta\ndata: " + huge);
        } else {
            sse.push_back("data: " + huge);
        }
        vt::ScriptedModelServer server(nlohmann::json{{"replies", {{{"sse", sse}}, {{"text", "second"}}}}});
        server.start();
        const auto r = run({"--no-auto-session", "--output-format", "json", "x"}, server, openai);
        EXPECT_EQ(r.exit_code, 1) << name << "\n" << r.err;
        EXPECT_EQ(server.request_count(), 1u) << name;
        const auto j = json_result(r);
        EXPECT_EQ(j.value("subtype", ""), "error_engine") << name << "\n" << r.out.substr(0, 2000);
        const std::string error = j.value("errors", nlohmann::json::array()).dump();
        EXPECT_NE(error.find("larger than 16777216 bytes"), std::string::npos) << name << ": " << error;
    }
}

// A provider that cuts every reply at the same place: the first cut after
// visible text is resumed once; the resume brings nothing new, so the run
// stops resuming, says why and ends as an error, not a success.
TEST_F(ModelStream, ResumesStopWhenAResumeBringsNoNewContent) {
    for (const bool openai : {false, true}) {
        const std::string name = openai ? "chat completions" : "messages";
        // Messages: message_start, the block's start and its text; chat
        // completions: the role chunk and the text chunk.
        const int events = openai ? 2 : 3;
        vt::ScriptedModelServer server(nlohmann::json{
            {"repeat", true}, {"replies", {{{"text", "always cut here"}, {"cut_after_events", events}}}}});
        server.start();
        const auto r = run({"--no-auto-session", "--output-format", "json", "x"}, server, openai);
        EXPECT_EQ(r.exit_code, 1) << name << "\n" << r.err;
        EXPECT_EQ(server.request_count(), 2u) << name;
        const auto j = json_result(r);
        EXPECT_EQ(j.value("subtype", ""), "error_engine") << name << "\n" << r.out;
        const std::string error = j.value("errors", nlohmann::json::array()).dump();
        EXPECT_NE(error.find("stopped resuming: resume 1 brought no new content"), std::string::npos)
            << name << ": " << error;
        EXPECT_NE(r.err.find("stopped resuming"), std::string::npos) << name << "\n" << r.err;
    }
}

// Resumes that do get further are still paid requests: the run's token
// budget bounds them. Each request reserves about 100000 tokens here, the
// budget holds two.
TEST_F(ModelStream, ResumesStopAtTheRunsTokenBudget) {
    nlohmann::json replies = nlohmann::json::array();
    for (int k = 1; k <= 6; ++k) {
        nlohmann::json deltas = nlohmann::json::array();
        for (int i = 0; i < k; ++i) deltas.push_back("piece " + std::to_string(i) + " ");
        replies.push_back({{"content", {{{"type", "text"}, {"deltas", deltas}}}}, {"cut_after_events", 2 + k}});
    }
    vt::ScriptedModelServer server(nlohmann::json{{"replies", replies}});
    server.start();
    vt::VeskoCall call;
    call.args = {"--no-auto-session", "--no-tools", "--token-budget", "250000", "--output-format", "json", "x"};
    call.env = env_for(server, false);
    call.env["VESKO_MAX_OUTPUT_TOKENS"] = "100000";
    call.cwd = project.str();
    const auto r = vt::run_vesko(call);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(server.request_count(), 2u);
    const std::string error = json_result(r).value("errors", nlohmann::json::array()).dump();
    EXPECT_NE(error.find("stopped resuming after 1 resume(s): the run's token budget has no room for another "
                         "request"),
              std::string::npos)
        << error;
}

// A stream that breaks mid-answer, and a retry that answers differently:
// the JSON result, the saved session and the quiet answer's last line hold
// the retry's answer alone; the console says that the answer starts over.
TEST_F(ModelStream, ADroppedStreamNeverSplicesTwoAnswers) {
    for (const bool openai : {false, true}) {
        const std::string name = openai ? "chat completions" : "messages";
        const int events = openai ? 2 : 3;
        const nlohmann::json script = {
            {"replies", {{{"text", "partial answer that is cut"}, {"cut_after_events", events}},
                         {{"text", "the full answer"}}}}};
        {
            vt::ScriptedModelServer server(script);
            server.start();
            const auto r = run({"--no-auto-session", "--output-format", "json", "x"}, server, openai);
            ASSERT_EQ(r.exit_code, 0) << name << "\n" << r.err;
            const auto j = json_result(r);
            EXPECT_EQ(j.value("subtype", ""), "success") << name;
            EXPECT_EQ(j.value("result", ""), "the full answer") << name;
        }
        {
            std::filesystem::remove_all(home.path() / ".vesko" / "projects");
            vt::ScriptedModelServer server(script);
            server.start();
            const auto r = run({"x"}, server, openai);
            ASSERT_EQ(r.exit_code, 0) << name << "\n" << r.err;
            EXPECT_EQ(r.out, "partial answer that is cut\nthe full answer\n") << name;
            EXPECT_NE(r.err.find("the answer starts over below; the text above it is void"), std::string::npos)
                << name << "\n" << r.err;
            EXPECT_EQ(saved_assistant_texts(), std::vector<std::string>{"the full answer"}) << name;
        }
        {
            vt::ScriptedModelServer server(script);
            server.start();
            const auto r = run({"--no-auto-session", "--quiet", "x"}, server, openai);
            ASSERT_EQ(r.exit_code, 0) << name << "\n" << r.err;
            EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), "the full answer\n") << name;
            EXPECT_NE(r.err.find("the answer starts over below"), std::string::npos) << name << "\n" << r.err;
        }
    }
}

}  // namespace
