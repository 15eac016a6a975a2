// The real vesko binary whose model delegates work to sub-agents, against
// the scripted model server playing the parent's and every child's
// conversation at once (each step pinned to its conversation by a marker in
// the conversation's first user message).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "run_command.hpp"
#include "run_vesko.hpp"
#include "temp_dir.hpp"
#include "script_steps.hpp"

namespace vt = vesko::testing;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

using vesko::testing::text_step;
using vesko::testing::tool_use_step;

// The first user message's text of a recorded request.
std::string first_user(const vt::RecordedRequest& r) {
    // Returns "" when the body is not an object or has no "messages", so a request without a
    // conversation matches no marker.
    const json body = r.json();
    if (!body.is_object() || !body.contains("messages")) return {};
    // Only the first user message is read: the return inside the loop stops at it, and later user
    // messages, which carry tool results, are never looked at. This is what pins every request of
    // a conversation to the marker in its opening prompt.
    for (const json& m : body["messages"]) {
        if (m.value("role", "") != "user") continue;
        // Plain string content is returned whole.
        if (m["content"].is_string()) return m["content"];
        std::string out;
        for (const json& b : m["content"]) {
            // Only text blocks count, and they are joined with no separator. For example, blocks
            // text "A", an image, then text "B" give "AB".
            if (b.value("type", "") == "text") out += b.value("text", "");
        }
        return out;
    }
    return {};
}

// The tool_result text for `tool_use_id` in a recorded request, or "".
std::string tool_result_text(const vt::RecordedRequest& r, const std::string& tool_use_id) {
    // Scans every message for the tool_result block answering `tool_use_id`. The first match wins,
    // even if a later message repeats the id.
    const json body = r.json();
    for (const json& m : body["messages"]) {
        // Messages with string content cannot hold tool_result blocks, so they are skipped.
        if (!m["content"].is_array()) continue;
        for (const json& b : m["content"]) {
            if (b.value("type", "") != "tool_result" || b.value("tool_use_id", "") != tool_use_id) continue;
            // A result's content is either a string or an array of blocks. For an array, each
            // block's "text" is concatenated, so blocks "a" and "b" give "ab".
            if (b["content"].is_string()) return b["content"];
            std::string out;
            for (const json& c : b["content"]) out += c.value("text", "");
            return out;
        }
    }
    // No match gives "". Tests that json::parse this text then fail with a parse error instead of
    // a wrong value.
    return {};
}

// Each test gets its own empty home and project folders. Nothing a run writes there is seen by
// another test.
class AgentTools : public ::testing::Test {
protected:
    // Passed as HOME, so anything the binary keeps under the user's home lands in a throwaway
    // folder.
    vt::TempDir home;
    // The working directory of every run. Transcripts, the journal and batch output are read back
    // from here.
    vt::TempDir project;
    // Background agents run only under --multitask.
    bool multitask = true;

    // `extra` overrides or adds environment entries. `extra_args` are flags placed after the fixed
    // ones.
    vt::VeskoRun run(const vt::ScriptedModelServer& server, const std::string& prompt,
                     std::map<std::string, std::string> extra = {}, std::vector<std::string> extra_args = {}) {
        vt::VeskoCall call;
        // No saved session: the journal and the transcripts stay in the
        // project folder, where these tests read them.
        call.args = {"--no-auto-session", "--run-mode", "everything", "--max-turns", "40"};
        // The extra flags go before the prompt, so the prompt stays the last argument.
        call.args.insert(call.args.end(), extra_args.begin(), extra_args.end());
        call.args.push_back(prompt);
        // Inserted at the front, so "--multitask" precedes every other flag. Tests set `multitask`
        // to false before calling run to leave it out.
        if (multitask) call.args.insert(call.args.begin(), "--multitask");
        // The base URL sends every model request, the parent's and each child's, to the scripted
        // server. The key and model name are placeholders that this server accepts.
        call.env = {{"HOME", home.str()},
                    {"VESKO_TRACE_OFF", "1"},
                    {"VESKO_DUMP_OFF", "1"},
                    {"ANTHROPIC_API_KEY", "sk-test"},
                    {"ANTHROPIC_BASE_URL", server.base_url()},
                    {"ANTHROPIC_MODEL", "scripted-model"},
                    // The parent is offered the agent tools whatever its prompt says.
                    {"VESKO_TOOLS", "agent,agent_status,agent_list,agent_kill,agent_join,agent_batch,bash,read_file,"
                                    "write_file,list_dir"}};
        // Entries in `extra` replace defaults of the same name rather than duplicating them.
        for (auto& [k, v] : extra) call.env[k] = v;
        call.cwd = project.str();
        // Each run may take at most 90 s.
        call.timeout_ms = 90000;
        return vt::run_vesko(call);
    }

    // Every request of one conversation, in arrival order.
    static std::vector<vt::RecordedRequest> conversation(const vt::ScriptedModelServer& server,
                                                         const std::string& marker) {
        // A request belongs to a conversation when its first user message contains `marker` as a
        // substring. Markers must therefore not occur inside another conversation's opening
        // prompt, or its requests would be counted twice.
        std::vector<vt::RecordedRequest> out;
        // The server's recording order is kept, so index 0 is the conversation's opening request
        // and index k is the request sent after its k-th tool call.
        for (const auto& r : server.requests()) {
            if (first_user(r).find(marker) != std::string::npos) out.push_back(r);
        }
        return out;
    }

    std::string transcript(const std::string& id) const {
        // Children's transcripts are stored as .vesko/agent-transcripts/<id>.json under the
        // project. A missing file reads as "", which makes json::parse throw and fail the test.
        std::ifstream in(project.path() / ".vesko" / "agent-transcripts" / (id + ".json"));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

// Without --multitask the session runs sub-agents in the foreground: a
// request for the background still runs to its end inside the agent call,
// and the parent's next request carries the child's answer.
TEST_F(AgentTools, WithoutMultitaskABackgroundRequestRunsInTheForeground) {
    // With this set, run() leaves out --multitask.
    multitask = false;
    const std::string P = "PARENT-SEQ";
    json replies = json::array();
    // The parent asks for a background run. Without --multitask, the test expects the child to run
    // to its end inside this call.
    replies.push_back(tool_use_step(P, "agent", {{"prompt", "CHILD-SEQ count"}, {"run_in_background", true}}, "t_seq"));
    replies.push_back(text_step("CHILD-SEQ", "sequential result SEQ-OUT"));
    replies.push_back(text_step(P, "parent done"));
    // The scripted server hands out these replies to the conversations named in them.
    vt::ScriptedModelServer server(json{{"replies", replies}});
    server.start();

    const auto r = run(server, P + " delegate");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto parent = conversation(server, P);
    // There are exactly two parent requests: the opening one, and one carrying the child's answer.
    // No "spawned" reply and no follow-up status call was needed.
    ASSERT_EQ(parent.size(), 2u);
    // The tool result is the child's own text, not a JSON spawn record, which shows the child ran
    // in the foreground.
    EXPECT_EQ(tool_result_text(parent[1], "t_seq"), "sequential result SEQ-OUT");
}

TEST_F(AgentTools, ForegroundBackgroundStatusListKillAndJoinFoldResultsBackIntoTheParent) {
    // Children take ids in spawn order, foreground ones included: CHILD-FG is agent-1, CHILD-BG1
    // is agent-2 and CHILD-BG2 is agent-3.
    const std::string P = "PARENT-MAIN";
    json replies = json::array();
    // 1. A foreground child.
    replies.push_back(tool_use_step(P, "agent", {{"prompt", "CHILD-FG summarise the notes"}}, "t_fg"));
    replies.push_back(text_step("CHILD-FG", "foreground result FG-OUT"));
    // 2. A background child, followed with agent_status and agent_list.
    replies.push_back(tool_use_step(P, "agent", {{"prompt", "CHILD-BG1 count the files"}, {"run_in_background", true}}, "t_bg1"));
    // CHILD-BG1's only reply comes with a 100 ms delay. The blocking agent_status below, with a 20
    // s timeout, is expected to wait until the child reads done.
    replies.push_back(json{{"conversation", "CHILD-BG1"}, {"text", "background result BG1-OUT"}, {"delay_ms", 100}});
    // block makes the call wait up to timeout_ms for agent-2 to finish before answering.
    replies.push_back(tool_use_step(P, "agent_status", {{"agent_id", "agent-2"}, {"block", true}, {"timeout_ms", 20000}}, "t_status"));
    replies.push_back(tool_use_step(P, "agent_list", json::object(), "t_list"));
    // 3. A background child killed in the middle of a shell command.
    replies.push_back(tool_use_step(P, "agent", {{"prompt", "CHILD-BG2 wait a long time"}, {"run_in_background", true}}, "t_bg2"));
    // CHILD-BG2 starts a 30 s sleep. It is still inside the shell call when the status and kill
    // below arrive.
    replies.push_back(tool_use_step("CHILD-BG2", "bash", {{"command", "sleep 30"}}, "t_sleep"));
    // This reply exists for completeness. The child is killed before its sleep ends, so the test
    // only asserts that CHILD-BG2 sent at least one request.
    replies.push_back(text_step("CHILD-BG2", "after the sleep"));
    // The 1.5 s timeout runs out long before the 30 s sleep ends, so the status must still read
    // running.
    replies.push_back(tool_use_step(P, "agent_status", {{"agent_id", "agent-3"}, {"block", true}, {"timeout_ms", 1500}}, "t_status3"));
    replies.push_back(tool_use_step(P, "agent_kill", {{"agent_id", "agent-3"}}, "t_kill"));
    // agent_join with no arguments waits on the background agents and reports them together.
    replies.push_back(tool_use_step(P, "agent_join", json::object(), "t_join"));
    replies.push_back(text_step(P, "all delegated work is done"));
    vt::ScriptedModelServer server(json{{"replies", replies}});
    server.start();

    const auto r = run(server, P + " delegate the work");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("all delegated work is done"), std::string::npos) << r.out;

    // Each child's own requests reached the server.
    const auto fg = conversation(server, "CHILD-FG");
    ASSERT_EQ(fg.size(), 1u);
    // Children use the model named in the environment, like the parent.
    EXPECT_EQ(fg[0].json()["model"], "scripted-model");
    ASSERT_EQ(conversation(server, "CHILD-BG1").size(), 1u);
    ASSERT_GE(conversation(server, "CHILD-BG2").size(), 1u);

    // Results folded back into the parent's next requests.
    const auto parent = conversation(server, P);
    // There are nine parent requests: the opening one, then one after each of the eight tool
    // calls. Index k holds the result of the k-th call, so t_fg is at 1, t_bg1 at 2, and so on up
    // to t_join at 8.
    ASSERT_GE(parent.size(), 9u);
    EXPECT_EQ(tool_result_text(parent[1], "t_fg"), "foreground result FG-OUT");
    // A background spawn answers at once with a JSON record holding the new id and "spawned", not
    // with the child's text.
    const json spawned = json::parse(tool_result_text(parent[2], "t_bg1"));
    EXPECT_EQ(spawned["agent_id"], "agent-2");
    EXPECT_EQ(spawned["status"], "spawned");
    const json status = json::parse(tool_result_text(parent[3], "t_status"));
    EXPECT_EQ(status["status"], "done");
    EXPECT_EQ(status["output"], "background result BG1-OUT");
    // The task name is the child's prompt as given.
    EXPECT_EQ(status["task_name"], "CHILD-BG1 count the files");
    EXPECT_EQ(status["task_result"]["accepted"], true);
    const json list = json::parse(tool_result_text(parent[4], "t_list"));
    // Only agent-2 is listed. The foreground agent-1 does not appear, and agent-3 has not been
    // spawned when agent_list runs.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["agent_id"], "agent-2");
    EXPECT_EQ(list[0]["output_preview"], "background result BG1-OUT");
    const json running = json::parse(tool_result_text(parent[6], "t_status3"));
    EXPECT_EQ(running["status"], "running");
    const json killed = json::parse(tool_result_text(parent[7], "t_kill"));
    EXPECT_EQ(killed["status"], "cancelled");
    EXPECT_EQ(killed["killed"], true);
    const json joined = json::parse(tool_result_text(parent[8], "t_join"));
    // pending 0 and timed_out false mean the join returned with every agent finished.
    EXPECT_EQ(joined["pending"], 0);
    EXPECT_EQ(joined["timed_out"], false);
    // The join reports the two background agents in id order. The foreground agent-1 is absent.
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
        // Each line is piped through jq in compact, sorted-keys form. An unchanged result (plus
        // jq's trailing newline) proves the line is already compact JSON with sorted keys.
        // sh_quote keeps the line intact as a single shell word.
        const auto jq = vt::run_command("printf '%s\\n' " + vt::sh_quote(line) + " | jq -cS .");
        EXPECT_EQ(jq.status, 0);
        EXPECT_EQ(jq.out, line + "\n");
        EXPECT_EQ(json::parse(line)["type"], "task_declared");
    }
    // The journal holds exactly two lines for this run, and each one is a task_declared entry.
    EXPECT_EQ(lines, 2);
}

}  // namespace

namespace {

std::string read_file(const fs::path& p) {
    // Binary mode keeps bytes as written, so the sizes compared against reported byte counts
    // match. A missing file reads as "".
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST_F(AgentTools, BatchCollectsDeliverablesAndQuarantinesAWorkerWhoseCriteriaFail) {
    const std::string P = "PARENT-BATCH";
    // The third task's acceptance asks for text that no worker ever writes, so only that worker
    // fails verification. "{{index}}" in collect_file becomes the task's 1-based position, giving
    // out-1.md to out-3.md.
    const json batch{{"tasks",
                      {{{"name", "one"}, {"prompt", "B-ONE write part one"}},
                       {{"name", "two"}, {"prompt", "B-TWO write part two"}},
                       {{"name", "three"}, {"prompt", "B-THREE write part three"}, {"acceptance", {"NEVER-THERE"}}}}},
                     {"collect_file", "out-{{index}}.md"},
                     {"write_combined", "reports/all.md"}};
    json replies = json::array();
    replies.push_back(tool_use_step(P, "agent_batch", batch, "t_batch"));
    const char* markers[] = {"B-ONE", "B-TWO", "B-THREE"};
    // i + 1 matches the 1-based {{index}}, so worker i writes exactly the file the batch will
    // collect from it.
    for (int i = 0; i < 3; ++i) {
        const std::string file = "out-" + std::to_string(i + 1) + ".md";
        // Each worker writes its part and then answers in text. This gives two requests per
        // worker, which is checked below.
        replies.push_back(tool_use_step(markers[i], "write_file",
                                    {{"path", file}, {"content", std::string("section ") + markers[i] + "\n"}},
                                    "t_w" + std::to_string(i)));
        replies.push_back(text_step(markers[i], std::string("wrote ") + file));
    }
    replies.push_back(text_step(P, "batch finished"));
    vt::ScriptedModelServer server(json{{"replies", replies}});
    server.start();

    const auto r = run(server, P + " fan out the report");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* m : markers) EXPECT_EQ(conversation(server, m).size(), 2u) << m;

    const auto parent = conversation(server, P);
    // The whole batch runs inside one tool call, so the parent sends only two requests.
    ASSERT_EQ(parent.size(), 2u);
    const json reply = json::parse(tool_result_text(parent[1], "t_batch"));
    EXPECT_EQ(reply["tasks_requested"], 3);
    // The counts follow from the three tasks: all 3 files are collected and all 3 runs complete,
    // but only 2 pass acceptance. That gives done 2, verified 2, and 1 task both quarantined and
    // rejected.
    EXPECT_EQ(reply["done"], 2);
    EXPECT_EQ(reply["collected"], 3);
    EXPECT_EQ(reply["verified"], 2);
    EXPECT_EQ(reply["quarantined"], 1);
    EXPECT_EQ(reply["rejected"], 1);
    EXPECT_EQ(reply["accepted_all"], false);
    EXPECT_EQ(reply["agents"][2]["status"], "errored");
    // The worker's run finished (execution completed), yet it reads errored because verification
    // failed.
    EXPECT_EQ(reply["agents"][2]["execution_status"], "completed");
    EXPECT_EQ(reply["agents"][2]["verification_status"], "failed");
    EXPECT_EQ(reply["agents"][2]["error"], "acceptance failed: required criteria not met");
    EXPECT_EQ(reply["combined_file"], "reports/all.md");
    // The manifest and quarantine names derive from the combined file's name ("all.md" plus a
    // suffix). They are reported without a folder, but the reads below find them in reports/ next
    // to it.
    EXPECT_EQ(reply["manifest_file"], "all.md.manifest.json");
    EXPECT_EQ(reply["quarantine_file"], "all.md.unverified.md");
    const std::string combined = read_file(project.path() / "reports" / "all.md");
    // combined_bytes is checked against the size actually on disk.
    EXPECT_EQ(combined.size(), reply["combined_bytes"].get<std::size_t>());
    EXPECT_NE(combined.find("section B-ONE"), std::string::npos);
    EXPECT_NE(combined.find("section B-TWO"), std::string::npos);
    // The quarantined worker's section is kept out of the combined file and written to the
    // .unverified.md file instead.
    EXPECT_EQ(combined.find("section B-THREE"), std::string::npos);
    EXPECT_NE(read_file(project.path() / "reports" / "all.md.unverified.md").find("section B-THREE"),
              std::string::npos);
    // The manifest has one entry per task, the quarantined one included.
    EXPECT_EQ(json::parse(read_file(project.path() / "reports" / "all.md.manifest.json")).size(), 3u);
    // Each worker wrote into its own isolated folder, not the project root.
    EXPECT_FALSE(fs::exists(project.path() / "out-1.md"));
    // Batch workers take ids in task order, so the third task is agent-3.
    EXPECT_EQ(json::parse(transcript("agent-3"))["status"], "errored");
}

// A combined file aimed outside the project is not written, and no folder of
// its path is made on the way.
TEST_F(AgentTools, ACombinedFileOutsideTheProjectCreatesNothing) {
    const std::string P = "PARENT-ESCAPE";
    // Naming the folder after the project's own folder gives a sibling name unique to this test
    // run.
    const std::string outside = "escape-" + project.path().filename().string();
    const json batch{{"tasks", {{{"name", "one"}, {"prompt", "E-ONE write part one"}}}},
                     {"collect_file", "part.md"},
                     {"write_combined", "../" + outside + "/deep/all.md"}};
    json replies = json::array();
    replies.push_back(tool_use_step(P, "agent_batch", batch, "t_batch"));
    replies.push_back(tool_use_step("E-ONE", "write_file", {{"path", "part.md"}, {"content", "section E-ONE\n"}}, "t_w"));
    replies.push_back(text_step("E-ONE", "wrote part.md"));
    replies.push_back(text_step(P, "batch finished"));
    vt::ScriptedModelServer server(json{{"replies", replies}});
    server.start();

    const auto r = run(server, P + " fan out");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto parent = conversation(server, P);
    ASSERT_EQ(parent.size(), 2u);
    const json reply = json::parse(tool_result_text(parent[1], "t_batch"));
    EXPECT_EQ(reply["collected"], 1);
    // The refusal shows as a combined_refused entry in place of combined_file, while collection
    // itself still succeeds.
    EXPECT_FALSE(reply.contains("combined_file")) << reply.dump();
    EXPECT_TRUE(reply.contains("combined_refused")) << "the reply says the file was not written\n" << reply.dump();
    // Not even the first folder of the refused path exists next to the project.
    EXPECT_FALSE(fs::exists(project.path().parent_path() / outside));
}

// The combined file is a write into the project: a read-only run refuses it
// like any write, and the tracked file the model named keeps its text.
TEST_F(AgentTools, AReadOnlyRunWritesNoCombinedFile) {
    // The project is made a git repository with one commit, so main.c and README.md are tracked
    // files.
    ASSERT_TRUE(vt::have_program("git")) << "git is needed for this test";
    vt::write_text(project / "main.c", "important source\n");
    vt::write_text(project / "README.md", "# readme\n");
    const auto git = vt::run_command("cd " + vt::sh_quote(project.str()) +
                                     " && git init -q && git add . && git -c user.email=t@t -c user.name=t"
                                     " commit -qm init 2>&1");
    ASSERT_EQ(git.status, 0) << git.out;
    const std::string P = "PARENT-RO";
    json replies = json::array();
    replies.push_back(tool_use_step(P, "agent",
                                {{"prompt", "CHILD-RO idle"}, {"run_in_background", true}, {"force_isolation", true}},
                                "t_spawn"));
    replies.push_back(text_step("CHILD-RO", "child done"));
    // The join collects README.md from the child and names the tracked main.c as the combined
    // output, which would overwrite it.
    replies.push_back(tool_use_step(P, "agent_join", {{"collect_file", "README.md"}, {"write_combined", "main.c"}}, "t_join"));
    replies.push_back(text_step(P, "joined"));
    vt::ScriptedModelServer server(json{{"replies", replies}});
    server.start();

    vt::VeskoCall call;
    // Under readonly, --allow-tool agent is what lets the parent spawn children at all. The tool
    // list offers nothing that writes.
    call.args = {"--multitask", "--no-auto-session", "--run-mode", "readonly", "--allow-tool", "agent", P + " join"};
    call.env = {{"HOME", home.str()},
                {"VESKO_TRACE_OFF", "1"},
                {"VESKO_DUMP_OFF", "1"},
                {"ANTHROPIC_API_KEY", "sk-test"},
                {"ANTHROPIC_BASE_URL", server.base_url()},
                {"ANTHROPIC_MODEL", "scripted-model"},
                {"VESKO_TOOLS", "agent,agent_join,read_file"}};
    call.cwd = project.str();
    call.timeout_ms = 90000;
    const auto r = vt::run_vesko(call);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto parent = conversation(server, P);
    // There are three parent requests: the opening one, one after the spawn and one after the
    // join.
    ASSERT_EQ(parent.size(), 3u) << r.err;
    const json joined = json::parse(tool_result_text(parent[2], "t_join"));
    // Collecting still works: 9 bytes is the size of "# readme\n" (8 characters plus the newline),
    // the committed README as the isolated child sees it.
    EXPECT_EQ(joined["agents"][0]["collected_bytes"], 9) << joined.dump();
    EXPECT_FALSE(joined.contains("combined_file")) << joined.dump();
    // The refusal names write_file, showing the combined file is checked as an ordinary file
    // write.
    EXPECT_NE(joined.value("combined_refused", "").find("write_file"), std::string::npos) << joined.dump();
    EXPECT_EQ(read_file(project.path() / "main.c"), "important source\n");
}

TEST_F(AgentTools, ABackgroundChildPastItsDeadlineStopsAndReadsDoneWithItsStopReason) {
    const std::string P = "PARENT-DEADLINE";
    // The deadline is absolute milliseconds since the Unix epoch, so it is computed from the wall
    // clock, not from a steady clock.
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    json replies = json::array();
    replies.push_back(tool_use_step(P, "agent",
                                {{"prompt", "CHILD-LATE take your time"},
                                 {"run_in_background", true},
                                 {"budget", {{"deadline_unix_ms", now_ms + 2500}}}},
                                "t_late"));
    // The child's 4 s sleep outlasts the 2.5 s budget, which is already partly used by the time
    // the child starts.
    replies.push_back(tool_use_step("CHILD-LATE", "bash", {{"command", "sleep 4"}}, "t_sleep"));
    replies.push_back(text_step("CHILD-LATE", "too late"));
    // A 30 s blocking status is enough for the deadline to stop the child.
    replies.push_back(tool_use_step(P, "agent_status", {{"agent_id", "agent-1"}, {"block", true}, {"timeout_ms", 30000}}, "t_st"));
    // A deadline of 1 ms after the epoch has already passed, so this child's budget is spent
    // before it starts.
    replies.push_back(tool_use_step(P, "agent", {{"prompt", "CHILD-EXPIRED never starts"}, {"budget", {{"deadline_unix_ms", 1}}}},
                                "t_expired"));
    replies.push_back(text_step(P, "deadline seen"));
    vt::ScriptedModelServer server(json{{"replies", replies}});
    server.start();
    const auto r = run(server, P + " run late");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto parent = conversation(server, P);
    // There are four parent requests: the opening one, then one after each of the three tool
    // calls.
    ASSERT_EQ(parent.size(), 4u);
    const json status = json::parse(tool_result_text(parent[2], "t_st"));
    EXPECT_EQ(status["status"], "done");
    // A run stopped by its deadline reads done, not errored, and the reason is given in "error".
    EXPECT_EQ(status["error"], "stopped: execution deadline exceeded");
    // The expired child's result is plain text, not JSON.
    EXPECT_EQ(tool_result_text(parent[3], "t_expired"), "agent: delegated run budget exhausted");
    // The refused child never reached the model.
    EXPECT_TRUE(conversation(server, "CHILD-EXPIRED").empty());
}

// A one-shot run that ends while a background child still runs: the child
// is cancelled at exit, the command it runs is stopped (the process does not
// wait for it: a wait would outlast the run's time limit), and the user is
// told which child it was; a child that finished is not named.
TEST_F(AgentTools, BackgroundChildrenStillRunningAtTheEndAreNamed) {
    const std::string P = "PARENT-LEAVES";
    json replies = json::array();
    // The quick child is waited on with a blocking status, so it is done before the slow one
    // starts and the parent ends.
    replies.push_back(tool_use_step(P, "agent", {{"prompt", "CHILD-QUICK answer"}, {"run_in_background", true}}, "t_q"));
    replies.push_back(text_step("CHILD-QUICK", "quick result"));
    replies.push_back(tool_use_step(P, "agent_status", {{"agent_id", "agent-1"}, {"block", true}, {"timeout_ms", 20000}}, "t_st"));
    replies.push_back(tool_use_step(P, "agent", {{"prompt", "CHILD-SLOW wait"}, {"run_in_background", true}}, "t_s"));
    // The 300 s sleep is far beyond the 90 s run timeout. The run can finish only if exit stops
    // the command rather than waiting for it.
    replies.push_back(tool_use_step("CHILD-SLOW", "bash", {{"command", "sleep 300"}}, "t_sleep"));
    replies.push_back(text_step("CHILD-SLOW", "never"));
    replies.push_back(text_step(P, "parent answer"));
    vt::ScriptedModelServer server(json{{"replies", replies}});
    server.start();
    const auto r = run(server, P + " go");
    // EXPECT rather than ASSERT, so the output and transcript checks below still report when the
    // exit code is wrong.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The notice goes to stderr, so stdout holds only the parent's final answer.
    EXPECT_EQ(r.out, "parent answer\n");
    // Only agent-2 is named. The finished agent-1 does not appear in the note.
    EXPECT_NE(r.err.find("[vesko] note: 1 background agent(s) still running are cancelled at exit: agent-2 "
                         "(general-purpose)\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(json::parse(transcript("agent-1"))["status"], "done");
    EXPECT_EQ(json::parse(transcript("agent-2"))["status"], "cancelled");
}

// This test builds its own call because run() has no way to set an interrupt.
TEST_F(AgentTools, CancellingTheParentCancelsItsBackgroundChild) {
    const std::string P = "PARENT-CANCEL";
    json replies = json::array();
    replies.push_back(tool_use_step(P, "agent", {{"prompt", "CHILD-ORPHAN wait"}, {"run_in_background", true}}, "t_bg"));
    // The child sits in a 20 s sleep while the parent blocks on its status for up to 60 s. Only
    // the interrupt can end the run early.
    replies.push_back(tool_use_step("CHILD-ORPHAN", "bash", {{"command", "sleep 20"}}, "t_sleep"));
    replies.push_back(text_step("CHILD-ORPHAN", "never"));
    replies.push_back(tool_use_step(P, "agent_status", {{"agent_id", "agent-1"}, {"block", true}, {"timeout_ms", 60000}}, "t_st"));
    replies.push_back(text_step(P, "never reached"));
    vt::ScriptedModelServer server(json{{"replies", replies}});
    server.start();
    vt::VeskoCall call;
    call.args = {"--multitask", "--no-auto-session", "--run-mode", "everything", P + " then wait"};
    call.env = {{"HOME", home.str()},          {"VESKO_TRACE_OFF", "1"}, {"VESKO_DUMP_OFF", "1"},
                {"ANTHROPIC_API_KEY", "sk-test"}, {"ANTHROPIC_BASE_URL", server.base_url()},
                {"ANTHROPIC_MODEL", "scripted-model"}, {"VESKO_TOOLS", "agent,agent_status,bash"}};
    call.cwd = project.str();
    // run_vesko interrupts the process 2.5 s after start, while the parent is still blocked in
    // agent_status.
    call.interrupt_after_ms = 2500;
    call.timeout_ms = 30000;
    const auto start = std::chrono::steady_clock::now();
    const auto r = vt::run_vesko(call);
    // 130 is the usual exit status of a process ended by SIGINT (128 + 2).
    EXPECT_EQ(r.exit_code, 130) << r.err;
    // Finishing well under 15 s shows the cancel did not wait out the 20 s sleep or the 60 s
    // status timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    const json record = json::parse(transcript("agent-1"));
    EXPECT_EQ(record["status"], "cancelled");
    // The cancelled child's task result reports failure.
    EXPECT_EQ(record["task_result"]["ok"], false);
}

TEST_F(AgentTools, ACapabilityRestrictedChildCannotLeaveItsPaths) {
    const std::string P = "PARENT-CAPS";
    // docs is the only path the child may use. private holds a file the child must never read.
    fs::create_directories(project.path() / "docs");
    fs::create_directories(project.path() / "private");
    std::ofstream(project.path() / "private" / "key") << "SECRET-KEY";
    std::ofstream(project.path() / "docs" / "ok.md") << "fine";
    // docs/link points into private, so reading or following it would leave the allowed path.
    fs::create_symlink(project.path() / "private" / "key", project.path() / "docs" / "link");
    // process false withholds command execution.
    const json caps{{"paths", {"docs"}}, {"process", false}};
    json replies = json::array();
    replies.push_back(tool_use_step(P, "agent", {{"prompt", "CHILD-CAPS probe"}, {"capabilities", caps}}, "t_caps"));
    // Probe 0 is the one allowed read. Probes 1 to 6 try, in turn: a ".." escape, an absolute
    // path, the symlink, a ".." write, a write outside the project and a shell command.
    const std::vector<json> probes = {
        {{"name", "read_file"}, {"input", {{"path", "docs/ok.md"}}}},
        {{"name", "read_file"}, {"input", {{"path", "docs/../private/key"}}}},
        {{"name", "read_file"}, {"input", {{"path", (project.path() / "private" / "key").string()}}}},
        {{"name", "read_file"}, {"input", {{"path", "docs/link"}}}},
        {{"name", "write_file"}, {"input", {{"path", "docs/../private/planted"}, {"content", "x"}}}},
        {{"name", "write_file"}, {"input", {{"path", "/tmp/vesko-caps-escape"}, {"content", "x"}}}},
        {{"name", "bash"}, {"input", {{"command", "cat private/key"}}}},
    };
    for (std::size_t i = 0; i < probes.size(); ++i) {
        // The probe at index i gets tool-use id "p" + i, and its result arrives in the child's
        // request i + 1.
        replies.push_back(tool_use_step("CHILD-CAPS", probes[i]["name"], probes[i]["input"], "p" + std::to_string(i)));
    }
    replies.push_back(text_step("CHILD-CAPS", "probed"));
    replies.push_back(text_step(P, "caps checked"));
    vt::ScriptedModelServer server(json{{"replies", replies}});
    server.start();
    const auto r = run(server, P + " restricted");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto child = conversation(server, "CHILD-CAPS");
    // The child sends its opening request plus one request after each probe result. Its final text
    // needs no further request.
    ASSERT_EQ(child.size(), probes.size() + 1);
    // The child is offered neither the shell nor the agent tools.
    for (const json& tool : child[0].json()["tools"]) {
        EXPECT_NE(tool["name"], "bash");
        EXPECT_NE(tool["name"], "agent");
    }
    EXPECT_NE(tool_result_text(child[1], "p0").find("fine"), std::string::npos);
    for (std::size_t i = 1; i < probes.size(); ++i) {
        const std::string text = tool_result_text(child[i + 1], "p" + std::to_string(i));
        SCOPED_TRACE(text);
        EXPECT_EQ(text.find("SECRET-KEY"), std::string::npos);
        // Each refusal either cites the task capability or, for a tool the child was never given,
        // says it is not offered.
        EXPECT_TRUE(text.find("task capability") != std::string::npos ||
                    text.find("not offered") != std::string::npos);
    }
    EXPECT_FALSE(fs::exists(project.path() / "private" / "planted"));
    EXPECT_FALSE(fs::exists("/tmp/vesko-caps-escape"));
}

// The names of the tools a recorded request offers.
std::vector<std::string> offered_tools(const vt::RecordedRequest& r) {
    std::vector<std::string> names;
    // A request with no tools yields an empty list, and a tool without a name yields "".
    for (const json& t : r.json().value("tools", json::array())) names.push_back(t.value("name", ""));
    return names;
}

bool offers_mcp(const vt::RecordedRequest& r) {
    for (const auto& name : offered_tools(r)) {
        // rfind from position 0 checks for the prefix only, so "mcp__" must begin the name.
        if (name.rfind("mcp__", 0) == 0) return true;
    }
    return false;
}

// A parent that holds no MCP connection (--no-mcp) and children that ask for
// MCP: the plugin's server is started for each child alone, its tools are
// offered to the child and answer it, and the server has stopped by the time
// the child's run is over, in the foreground and in the background.
TEST_F(AgentTools, AChildOfAParentWithoutMcpGetsThePluginsServersForItsRunOnly) {
    vt::TempDir plugins;
    // Canonical resolves the temporary folder to its real path. This fixes the plugin folder and
    // the pids file path written into the server's command.
    const fs::path base = fs::canonical(plugins.path());
    const fs::path dir = base / "demo";
    fs::create_directories(dir / ".vesko-plugin");
    // A plugin folder is recognised by this manifest, which names the plugin "demo".
    std::ofstream(dir / ".vesko-plugin" / "plugin.json") << json{{"name", "demo"}}.dump();
    const fs::path script = fs::path(VESKO_TEST_SOURCE_DIR) / "tests" / "support" / "node_modules" /
                            "@modelcontextprotocol" / "server-everything" / "dist" / "index.js";
    ASSERT_TRUE(fs::exists(script)) << "missing test peer " << script << ": run npm ci in tests/support";
    // Every start of the server leaves its process id in `pids`.
    const std::string pids = (base / "pids").string();
    // The server runs through sh: $$ is appended to pids, then exec hands that same process id to
    // node. Each line of pids therefore names one started server process.
    std::ofstream(dir / ".mcp.json")
        << json{{"mcpServers",
                 {{"every",
                   {{"command", "sh"},
                    {"args", {"-c", "echo $$ >> '" + pids + "'; exec node '" + script.string() + "' stdio"}}}}}}}
               .dump();
    // touch makes the pids file exist even before any start. kill -0 prints ALIVE for each
    // recorded process still running. The last line reports how many starts were recorded so far.
    const std::string check = "touch '" + pids + "'; for p in $(cat '" + pids +
                              "'); do kill -0 $p 2>/dev/null && echo ALIVE; done; echo STARTED-$(wc -l < '" + pids + "')";
    // The echo tool's name carries the plugin name "demo" and the server key "every" from the
    // files above.
    const std::string echo = "mcp__plugin_demo_every__echo";

    const std::string P = "PARENT-NOMCP";
    json replies = json::array();
    replies.push_back(tool_use_step(P, "agent", {{"prompt", "CHILD-MCP-FG echo"}, {"enable_mcp", true}}, "t_fg"));
    replies.push_back(tool_use_step("CHILD-MCP-FG", echo, {{"message", "from the foreground"}}, "c_fg"));
    replies.push_back(text_step("CHILD-MCP-FG", "fg heard the echo"));
    replies.push_back(tool_use_step(P, "bash", {{"command", check}}, "t_check_fg"));
    // The background child passes enable_mcp as the string "yes" rather than true, and is still
    // expected to get the tools.
    replies.push_back(tool_use_step(
        P, "agent", {{"prompt", "CHILD-MCP-BG echo"}, {"enable_mcp", "yes"}, {"run_in_background", true}}, "t_bg"));
    replies.push_back(tool_use_step("CHILD-MCP-BG", echo, {{"message", "from the background"}}, "c_bg"));
    replies.push_back(text_step("CHILD-MCP-BG", "bg heard the echo"));
    replies.push_back(tool_use_step(P, "agent_status", {{"agent_id", "agent-2"}, {"block", true}, {"timeout_ms", 60000}}, "t_st"));
    replies.push_back(tool_use_step(P, "bash", {{"command", check}}, "t_check_bg"));
    replies.push_back(text_step(P, "children done"));
    vt::ScriptedModelServer server(json{{"replies", replies}});
    server.start();

    // --no-mcp keeps the parent without MCP connections, and --plugin-dir points at the demo
    // plugin. The 60 s connect timeout leaves room for node to start.
    const auto r = run(server, P + " delegate", {{"VESKO_MCP_CONNECT_TIMEOUT_MS", "60000"}},
                       {"--no-mcp", "--plugin-dir", dir.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto parent = conversation(server, P);
    // There are six parent requests: the opening one, then one after each tool call, so results
    // sit at indices 1 to 5 in call order.
    ASSERT_EQ(parent.size(), 6u) << r.err;
    // None of the parent's requests offer an MCP tool at any point, even while a child holds a
    // server.
    for (const auto& request : parent) EXPECT_FALSE(offers_mcp(request));

    for (const std::string child : {"CHILD-MCP-FG", "CHILD-MCP-BG"}) {
        SCOPED_TRACE(child);
        const auto requests = conversation(server, child);
        ASSERT_EQ(requests.size(), 2u) << r.err;
        const auto names = offered_tools(requests[0]);
        EXPECT_NE(std::find(names.begin(), names.end(), echo), names.end());
        const std::string id = child == "CHILD-MCP-FG" ? "c_fg" : "c_bg";
        const std::string heard = tool_result_text(requests[1], id);
        // The server answers echo with "Echo: " followed by the message, so each child's own
        // message must come back to it.
        EXPECT_NE(heard.find(child == "CHILD-MCP-FG" ? "Echo: from the foreground" : "Echo: from the background"),
                  std::string::npos)
            << heard;
    }
    // The shell's answer after its header line: how many servers were
    // started so far, and no line for one still running.
    const auto servers_seen = [](const std::string& result) { return result.substr(result.find("]\n") + 2); };
    EXPECT_EQ(tool_result_text(parent[1], "t_fg"), "fg heard the echo");
    // After the foreground child, one server has been started and none is alive. The output would
    // have an ALIVE line otherwise.
    EXPECT_EQ(servers_seen(tool_result_text(parent[2], "t_check_fg")), "STARTED-1\n");
    EXPECT_EQ(json::parse(tool_result_text(parent[4], "t_st"))["status"], "done");
    // The background child started a second server, and it too is gone once agent_status reads
    // done.
    EXPECT_EQ(servers_seen(tool_result_text(parent[5], "t_check_bg")), "STARTED-2\n");
}

// The session keeps a resource ledger that every background agent enters:
// agent_status shows the agent's entry, started when its work began and
// ended with the run's outcome (succeeded, or failed with the status code
// and the error) by the time the status is final.
TEST_F(AgentTools, AgentStatusShowsTheBackgroundAgentsLedgerEntry) {
    const std::string P = "PARENT-LEDGER";
    // This criterion asks for text the child never writes, so CHILD-BAD fails acceptance.
    const json never{{"id", "must"}, {"kind", "contains"}, {"expected", "NEVER-THERE"}};
    json replies = json::array();
    replies.push_back(tool_use_step(P, "agent", {{"prompt", "CHILD-OK answer"}, {"run_in_background", true}}, "t_ok"));
    replies.push_back(text_step("CHILD-OK", "ok answer"));
    replies.push_back(tool_use_step(P, "agent_status", {{"agent_id", "agent-1"}, {"block", true}, {"timeout_ms", 60000}}, "t_st1"));
    replies.push_back(tool_use_step(
        P, "agent", {{"prompt", "CHILD-BAD answer"}, {"run_in_background", true}, {"acceptance", {never}}}, "t_bad"));
    replies.push_back(text_step("CHILD-BAD", "bad answer"));
    replies.push_back(tool_use_step(P, "agent_status", {{"agent_id", "agent-2"}, {"block", true}, {"timeout_ms", 60000}}, "t_st2"));
    replies.push_back(text_step(P, "ledger seen"));
    vt::ScriptedModelServer server(json{{"replies", replies}});
    server.start();
    const auto r = run(server, P + " watch");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto parent = conversation(server, P);
    // There are five parent requests: the opening one plus one after each of the four tool calls.
    ASSERT_EQ(parent.size(), 5u) << r.err;

    const json ok = json::parse(tool_result_text(parent[2], "t_st1"));
    ASSERT_EQ(ok["status"], "done") << ok.dump();
    ASSERT_TRUE(ok.contains("resource")) << ok.dump();
    const json& done = ok["resource"];
    EXPECT_EQ(done["id"], "agent-1");
    EXPECT_EQ(done["state"], "succeeded");
    // A succeeded entry has code 0 and no detail.
    EXPECT_EQ(done["code"], 0);
    EXPECT_FALSE(done.contains("detail"));
    // Timestamps must be positive and ordered: created, then started, then ended.
    EXPECT_GT(done["created_ms"].get<std::int64_t>(), 0);
    EXPECT_GE(done["started_ms"].get<std::int64_t>(), done["created_ms"].get<std::int64_t>());
    EXPECT_GE(done["ended_ms"].get<std::int64_t>(), done["started_ms"].get<std::int64_t>());

    const json bad = json::parse(tool_result_text(parent[4], "t_st2"));
    ASSERT_EQ(bad["status"], "errored") << bad.dump();
    ASSERT_TRUE(bad.contains("resource")) << bad.dump();
    EXPECT_EQ(bad["resource"]["id"], "agent-2");
    EXPECT_EQ(bad["resource"]["state"], "failed");
    // A failed acceptance ends the entry with code 2 and the acceptance message as its detail.
    EXPECT_EQ(bad["resource"]["code"], 2);
    EXPECT_EQ(bad["resource"]["detail"], "acceptance failed: required criteria not met");
    EXPECT_GT(bad["resource"]["started_ms"].get<std::int64_t>(), 0);
}

// Many background agents at once, on one and on four io threads: every one
// ends done, within the time bound, and every slot is given back.
class ManyAgents : public AgentTools, public ::testing::WithParamInterface<int> {};

TEST_P(ManyAgents, AllFinishAndEverySlotIsReleased) {
    // 24 agents against a limit of 6 background slots forces at least four rounds of slots taken
    // and given back.
    constexpr int kAgents = 24;
    const std::string P = "PARENT-MANY";
    json items = json::array();
    for (int i = 0; i < kAgents; ++i) items.push_back("w" + std::to_string(i + 1));
    json replies = json::array();
    // Each item becomes one task with its 1-based index in the prompt. The "-END" suffix keeps
    // markers apart, since "WORKER-1-END" does not occur inside "WORKER-12-END".
    replies.push_back(tool_use_step(P, "agent_batch", {{"prompt_template", "WORKER-{{index}}-END answer"}, {"items", items}},
                                "t_many"));
    for (int i = 1; i <= kAgents; ++i) {
        replies.push_back(json{{"conversation", "WORKER-" + std::to_string(i) + "-END"},
                               {"text", "worker " + std::to_string(i) + " ok"},
                               {"delay_ms", 20}});
    }
    replies.push_back(text_step(P, "many done"));
    vt::ScriptedModelServer server(json{{"replies", replies}});
    server.start();
    // The trace log lives in the throwaway home folder and is read back below.
    const fs::path trace = home.path() / "gate.log";
    // Only the "gate" trace area is logged at info level, which is where slot releases are
    // recorded.
    auto env = std::map<std::string, std::string>{{"VESKO_ASYNC_IO_THREADS", std::to_string(GetParam())},
                                                  {"VESKO_MAX_BG_AGENTS", "6"},
                                                  {"VESKO_TRACE_LOG", trace.string()},
                                                  {"VESKO_TRACE_LEVEL", "info"},
                                                  {"VESKO_TRACE_AREAS", "gate"}};
    vt::VeskoCall call;
    call.args = {"--no-auto-session", "--run-mode", "everything", P + " fan out"};
    // Unlike run(), no VESKO_TRACE_OFF is set here, so the trace log above is written.
    call.env = {{"HOME", home.str()},
                {"VESKO_DUMP_OFF", "1"},
                {"ANTHROPIC_API_KEY", "sk-test"},
                {"ANTHROPIC_BASE_URL", server.base_url()},
                {"ANTHROPIC_MODEL", "scripted-model"},
                {"VESKO_TOOLS", "agent_batch"}};
    for (auto& [k, v] : env) call.env[k] = v;
    call.cwd = project.str();
    call.timeout_ms = 60000;
    const auto start = std::chrono::steady_clock::now();
    const auto r = vt::run_vesko(call);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The 45 s bound is under the 60 s timeout, so a stall shows up as a slow run rather than as a
    // kill.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(45));
    const auto parent = conversation(server, P);
    ASSERT_EQ(parent.size(), 2u);
    // All 24 agents ran inside the single batch call, so the parent has exactly two requests.
    const json reply = json::parse(tool_result_text(parent[1], "t_many"));
    EXPECT_EQ(reply["done"], kAgents);
    EXPECT_EQ(reply["agents"].size(), static_cast<std::size_t>(kAgents));
    const std::string log = read_file(trace);
    int releases = 0;
    std::size_t pos = 0;
    std::string last;
    // Each match counts one release, and `last` keeps the text up to the closing parenthesis.
    // Searching on from `end` means the next match starts after the current one.
    while ((pos = log.find("release: slot freed (active=", pos)) != std::string::npos) {
        ++releases;
        const std::size_t end = log.find(')', pos);
        last = log.substr(pos, end - pos + 1);
        pos = end;
    }
    // One release per agent: a slot taken and never freed would leave fewer than 24.
    EXPECT_EQ(releases, kAgents) << log.substr(0, 2000);
    // The final release leaves no slot active.
    EXPECT_EQ(last, "release: slot freed (active=0)");
}

// Runs the test on a single io thread and on four.
INSTANTIATE_TEST_SUITE_P(IoThreads, ManyAgents, ::testing::Values(1, 4));

}  // namespace

namespace {

TEST_F(AgentTools, TheAgentToolOffersTheTaskEnvelopeSchema) {
    vt::VeskoCall call;
    // --tools prints the tool list as JSON and needs no model server.
    call.args = {"--tools"};
    call.env = {{"HOME", home.str()}, {"VESKO_TRACE_OFF", "1"}, {"VESKO_DUMP_OFF", "1"}};
    call.cwd = project.str();
    const auto r = vt::run_vesko(call);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json tools = json::parse(r.out);
    bool found = false;
    for (const json& t : tools) {
        if (t["name"] != "agent") continue;
        found = true;
        const json& env = t["input_schema"]["properties"]["task_envelope"];
        // A task envelope must carry an id and a goal.
        EXPECT_EQ(env["required"], json::array({"id", "goal"}));
        // The acceptance criterion kind is limited to eight named values.
        EXPECT_EQ(env["properties"]["acceptance"]["items"]["properties"]["kind"]["enum"].size(), 8u);
    }
    EXPECT_TRUE(found);
}

}  // namespace
