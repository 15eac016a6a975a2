// The real vesko binary whose model delegates work to sub-agents, against
// the scripted model server playing the parent's and every child's
// conversation at once (each step pinned to its conversation by a marker in
// the conversation's first user message).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "run_command.hpp"
#include "run_vesko.hpp"
#include "temp_dir.hpp"

namespace vt = vesko::testing;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

json tool_step(const std::string& conversation, const std::string& tool, const json& input,
               const std::string& id) {
    return json{{"conversation", conversation},
                {"content", json::array({json{{"type", "tool_use"}, {"id", id}, {"name", tool}, {"input", input}}})}};
}

json text_step(const std::string& conversation, const std::string& text) {
    return json{{"conversation", conversation}, {"text", text}};
}

// The first user message's text of a recorded request.
std::string first_user(const vt::RecordedRequest& r) {
    const json body = r.json();
    if (!body.is_object() || !body.contains("messages")) return {};
    for (const json& m : body["messages"]) {
        if (m.value("role", "") != "user") continue;
        if (m["content"].is_string()) return m["content"];
        std::string out;
        for (const json& b : m["content"]) {
            if (b.value("type", "") == "text") out += b.value("text", "");
        }
        return out;
    }
    return {};
}

// The tool_result text for `tool_use_id` in a recorded request, or "".
std::string tool_result_text(const vt::RecordedRequest& r, const std::string& tool_use_id) {
    const json body = r.json();
    for (const json& m : body["messages"]) {
        if (!m["content"].is_array()) continue;
        for (const json& b : m["content"]) {
            if (b.value("type", "") != "tool_result" || b.value("tool_use_id", "") != tool_use_id) continue;
            if (b["content"].is_string()) return b["content"];
            std::string out;
            for (const json& c : b["content"]) out += c.value("text", "");
            return out;
        }
    }
    return {};
}

class AgentTools : public ::testing::Test {
protected:
    vt::TempDir home;
    vt::TempDir project;

    vt::VeskoRun run(const vt::ScriptedModelServer& server, const std::string& prompt,
                     std::map<std::string, std::string> extra = {}) {
        vt::VeskoCall call;
        call.args = {"--run-mode", "everything", "--max-turns", "40", prompt};
        call.env = {{"HOME", home.str()},
                    {"VESKO_TRACE_OFF", "1"},
                    {"VESKO_DUMP_OFF", "1"},
                    {"ANTHROPIC_API_KEY", "sk-test"},
                    {"ANTHROPIC_BASE_URL", server.base_url()},
                    {"ANTHROPIC_MODEL", "scripted-model"},
                    // The parent is offered the agent tools whatever its prompt says.
                    {"VESKO_TOOLS", "agent,agent_status,agent_list,agent_kill,agent_join,agent_batch,bash,read_file,"
                                    "write_file,list_dir"}};
        for (auto& [k, v] : extra) call.env[k] = v;
        call.cwd = project.str();
        call.timeout_ms = 90000;
        return vt::run_vesko(call);
    }

    // Every request of one conversation, in arrival order.
    static std::vector<vt::RecordedRequest> conversation(const vt::ScriptedModelServer& server,
                                                         const std::string& marker) {
        std::vector<vt::RecordedRequest> out;
        for (const auto& r : server.requests()) {
            if (first_user(r).find(marker) != std::string::npos) out.push_back(r);
        }
        return out;
    }

    std::string transcript(const std::string& id) const {
        std::ifstream in(project.path() / ".vesko" / "agent-transcripts" / (id + ".json"));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(AgentTools, ForegroundBackgroundStatusListKillAndJoinFoldResultsBackIntoTheParent) {
    const std::string P = "PARENT-MAIN";
    json replies = json::array();
    // 1. A foreground child.
    replies.push_back(tool_step(P, "agent", {{"prompt", "CHILD-FG summarise the notes"}}, "t_fg"));
    replies.push_back(text_step("CHILD-FG", "foreground result FG-OUT"));
    // 2. A background child, followed with agent_status and agent_list.
    replies.push_back(tool_step(P, "agent", {{"prompt", "CHILD-BG1 count the files"}, {"run_in_background", true}}, "t_bg1"));
    replies.push_back(json{{"conversation", "CHILD-BG1"}, {"text", "background result BG1-OUT"}, {"delay_ms", 100}});
    replies.push_back(tool_step(P, "agent_status", {{"agent_id", "agent-2"}, {"block", true}, {"timeout_ms", 20000}}, "t_status"));
    replies.push_back(tool_step(P, "agent_list", json::object(), "t_list"));
    // 3. A background child killed in the middle of a shell command.
    replies.push_back(tool_step(P, "agent", {{"prompt", "CHILD-BG2 wait a long time"}, {"run_in_background", true}}, "t_bg2"));
    replies.push_back(tool_step("CHILD-BG2", "bash", {{"command", "sleep 30"}}, "t_sleep"));
    replies.push_back(text_step("CHILD-BG2", "after the sleep"));
    replies.push_back(tool_step(P, "agent_status", {{"agent_id", "agent-3"}, {"block", true}, {"timeout_ms", 1500}}, "t_status3"));
    replies.push_back(tool_step(P, "agent_kill", {{"agent_id", "agent-3"}}, "t_kill"));
    replies.push_back(tool_step(P, "agent_join", json::object(), "t_join"));
    replies.push_back(text_step(P, "all delegated work is done"));
    vt::ScriptedModelServer server(json{{"replies", replies}});
    server.start();

    const auto r = run(server, P + " delegate the work");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("all delegated work is done"), std::string::npos) << r.out;

    // Each child's own requests reached the server.
    const auto fg = conversation(server, "CHILD-FG");
    ASSERT_EQ(fg.size(), 1u);
    EXPECT_EQ(fg[0].json()["model"], "scripted-model");
    ASSERT_EQ(conversation(server, "CHILD-BG1").size(), 1u);
    ASSERT_GE(conversation(server, "CHILD-BG2").size(), 1u);

    // Results folded back into the parent's next requests.
    const auto parent = conversation(server, P);
    ASSERT_GE(parent.size(), 9u);
    EXPECT_EQ(tool_result_text(parent[1], "t_fg"), "foreground result FG-OUT");
    const json spawned = json::parse(tool_result_text(parent[2], "t_bg1"));
    EXPECT_EQ(spawned["agent_id"], "agent-2");
    EXPECT_EQ(spawned["status"], "spawned");
    const json status = json::parse(tool_result_text(parent[3], "t_status"));
    EXPECT_EQ(status["status"], "done");
    EXPECT_EQ(status["output"], "background result BG1-OUT");
    EXPECT_EQ(status["task_name"], "CHILD-BG1 count the files");
    EXPECT_EQ(status["task_result"]["accepted"], true);
    const json list = json::parse(tool_result_text(parent[4], "t_list"));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["agent_id"], "agent-2");
    EXPECT_EQ(list[0]["output_preview"], "background result BG1-OUT");
    const json running = json::parse(tool_result_text(parent[6], "t_status3"));
    EXPECT_EQ(running["status"], "running");
    const json killed = json::parse(tool_result_text(parent[7], "t_kill"));
    EXPECT_EQ(killed["status"], "cancelled");
    EXPECT_EQ(killed["killed"], true);
    const json joined = json::parse(tool_result_text(parent[8], "t_join"));
    EXPECT_EQ(joined["pending"], 0);
    EXPECT_EQ(joined["timed_out"], false);
    ASSERT_EQ(joined["agents"].size(), 2u);
    EXPECT_EQ(joined["agents"][0]["agent_id"], "agent-2");
    EXPECT_EQ(joined["agents"][0]["status"], "done");
    EXPECT_EQ(joined["agents"][1]["agent_id"], "agent-3");
    EXPECT_EQ(joined["agents"][1]["status"], "cancelled");

    // Transcripts of every child, with the status each run ended with.
    EXPECT_EQ(json::parse(transcript("agent-1"))["status"], "done");
    EXPECT_EQ(json::parse(transcript("agent-2"))["status"], "done");
    EXPECT_EQ(json::parse(transcript("agent-3"))["status"], "cancelled");

    // The journal: one compact JSON object per line with sorted keys (jq's
    // sorted compact form of each line is the line itself).
    ASSERT_TRUE(vt::have_program("jq")) << "jq is needed for this test";
    const fs::path journal = project.path() / ".vesko" / "journal" / "subagents.jsonl";
    ASSERT_TRUE(fs::exists(journal));
    std::ifstream in(journal);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        const auto jq = vt::run_command("printf '%s\\n' " + vt::sh_quote(line) + " | jq -cS .");
        EXPECT_EQ(jq.status, 0);
        EXPECT_EQ(jq.out, line + "\n");
        EXPECT_EQ(json::parse(line)["type"], "task_declared");
    }
    EXPECT_EQ(lines, 2);
}

}  // namespace
