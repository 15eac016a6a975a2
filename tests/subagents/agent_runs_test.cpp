// The agent tool in process: real child sessions against the scripted model
// server, the background worker, kills racing completions, queued agents and
// the supervisor's shutdown.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent_defs/agent_transcripts.hpp"
#include "agent_defs/agent_worktree.hpp"
#include "run_command.hpp"
#include "agent/tool_dispatcher.hpp"
#include "as_nobody.hpp"
#include "agent_defs/registry.hpp"
#include "diagnostics/span.hpp"
#include "diagnostics/trace_context.hpp"
#include "model_server.hpp"
#include "platform/resource_ledger.hpp"
#include "query/cancellation_token.hpp"
#include "subagents/agent_run.hpp"
#include "subagents/agent_tools.hpp"
#include "subagents/child_context.hpp"
#include "subagents/registry.hpp"
#include "subagents/supervisor.hpp"
#include "temp_dir.hpp"
#include "tools/builtin_handlers.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Read once per process by the code under test: set before any test runs.
const bool kEnvironment = [] {
    ::setenv("VESKO_MAX_BG_AGENTS", "2", 1);
    ::setenv("VESKO_SUBAGENT_MAX_OUTPUT_CHARS", "70000", 1);
    ::setenv("VESKO_TRACE_OFF", "1", 1);
    return true;
}();

class AgentRuns : public ::testing::Test {
protected:
    vesko::testing::TempDir root;
    std::unique_ptr<vesko::testing::ScriptedModelServer> server;
    std::shared_ptr<vesko_agent::ToolHandlerTable> table = std::make_shared<vesko_agent::ToolHandlerTable>();
    std::shared_ptr<vesko_agent::AgentToolSetup> setup = std::make_shared<vesko_agent::AgentToolSetup>();
    vesko_agent::ToolDispatcher parent;

    void start(const json& script) {
        server = std::make_unique<vesko::testing::ScriptedModelServer>(script);
        server->start();
        vesko_agent::register_builtin_tools(*table);
        vesko_agent::register_agent_tools(*table, setup);
        setup->definitions = vesko::agent_defs::built_in_agents();
        parent.handlers = table;
        parent.root = root.path();
        parent.agent_tools_enabled = true;
        parent.run_mode = vesko::settings::RunMode::everything;
        parent.run_mode_name = "everything";
        parent.agent_api_key = "sk-test";
        parent.agent_base_url = server->base_url();
        parent.primary_model = "scripted-model";
        parent.cancel_token = std::make_shared<vesko::runtime::CancellationToken>();
        parent.resources = ledger;
    }

    std::shared_ptr<vesko::resources::Ledger> ledger = std::make_shared<vesko::resources::Ledger>();

    // The agent's ledger entry once its worker has ended.
    vesko::resources::Resource entry(const std::string& id) {
        const auto r = ledger->find(id);
        EXPECT_TRUE(r) << id;
        return r.value_or(vesko::resources::Resource{});
    }

    json call(const std::string& tool, const json& input) {
        auto r = parent.dispatch(tool, input.dump(), "id");
        EXPECT_TRUE(r.has_value());
        const json v = json::parse(r->content, nullptr, false);
        return v.is_discarded() ? json(r->content) : v;
    }

    json spawn(const std::string& prompt) {
        return call("agent", {{"prompt", prompt}, {"run_in_background", true}});
    }

    std::shared_ptr<vesko_agent::BgAgentState> wait_terminal(const std::string& id) {
        auto s = vesko_agent::subagent_registry().find_agent(id);
        EXPECT_TRUE(s);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (s && !s->terminal() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return s;
    }

    json transcript(const std::string& id) {
        const auto path = vesko::agent_transcripts::transcripts_dir(root.str()) / (id + ".json");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            // The record of a killed run may be rewritten once; wait for the worker to settle.
            std::ifstream in(path);
            std::stringstream ss;
            ss << in.rdbuf();
            const json v = json::parse(ss.str(), nullptr, false);
            if (!v.is_discarded() || std::chrono::steady_clock::now() > deadline) return v;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

// A background child runs under its own trace context, derived from the
// parent's: its worker's "subagent.run" span carries the parent's trace id,
// the child's agent id and its type.
TEST_F(AgentRuns, BackgroundWorkerRunsInTheChildsSpanAndTraceContext) {
    start(json{{"repeat", true}, {"replies", {{{"text", "traced"}}}}});
    const auto parent_context = vesko::trace::make_root_context("span-test", "");
    std::string id;
    {
        vesko::trace::ContextScope scope(parent_context);
        id = spawn("trace me")["agent_id"];
    }
    const auto state = wait_terminal(id);
    ASSERT_TRUE(state);
    std::optional<vesko::trace::FinishedSpan> found;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!found && std::chrono::steady_clock::now() < deadline) {
        {
            auto& recorder = vesko::trace::SpanRecorder::instance();
            std::lock_guard<std::mutex> lock(recorder.mutex);
            for (const auto& span : recorder.spans) {
                if (span.name == "subagent.run" && span.agent_id == id) found = span;
            }
        }
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(found) << "no subagent.run span for " << id;
    EXPECT_EQ(found->trace_id, parent_context.trace_id);
    EXPECT_EQ(found->session_id, "span-test");
    EXPECT_EQ(found->attributes.value("agent.type", ""), state->agent_type);
    EXPECT_FALSE(state->agent_type.empty());
}

// Kills race completions: whichever moves the status first wins, and the
// status, the kill's answer and the record on disk always agree. No run that
// was killed ever reads done.
TEST_F(AgentRuns, KillRacingCompletionNeverReportsDoneForACancelledRun) {
    start(json{{"repeat", true}, {"replies", {{{"text", "finished"}}}}});
    std::mt19937 rng(7);
    constexpr int kRounds = 120;
    int killed_count = 0;
    for (int i = 0; i < kRounds; ++i) {
        const json started = spawn("race " + std::to_string(i));
        const std::string id = started["agent_id"];
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
        const json kill = call("agent_kill", {{"agent_id", id}});
        const auto s = wait_terminal(id);
        ASSERT_TRUE(s);
        // Wait for the worker itself to end so the record is final.
        vesko_agent::subagent_supervisor().shutdown();
        const json record = transcript(id);
        SCOPED_TRACE(kill.dump() + " " + record.dump());
        // The ledger agrees with the status that won, whichever it was (a
        // kill before the session opened leaves the entry released, without
        // an outcome).
        const auto r = entry(id);
        EXPECT_EQ(r.kind, vesko::resources::subagent);
        EXPECT_NE(r.ended_ms, 0);
        if (kill["killed"].get<bool>()) {
            ++killed_count;
            EXPECT_EQ(s->status_name(), "cancelled");
            EXPECT_EQ(record["status"], "cancelled");
            const bool ended_cancelled = r.state == vesko::resources::cancelled && r.code == 3;
            EXPECT_TRUE(ended_cancelled || r.state == vesko::resources::released) << r.state;
        } else {
            EXPECT_EQ(kill["status"], "done");
            EXPECT_EQ(s->status_name(), "done");
            EXPECT_EQ(record["status"], "done");
            EXPECT_EQ(record["output"], "finished");
            EXPECT_EQ(r.state, vesko::resources::succeeded);
            EXPECT_EQ(r.code, 0);
            EXPECT_GE(r.started_ms, r.created_ms);
        }
    }
    EXPECT_EQ(vesko_agent::bg_agent_gate().active(), 0);
    // Both outcomes of the race were seen.
    EXPECT_GT(killed_count, 0);
    EXPECT_LT(killed_count, kRounds);
}

// Every background agent watches the parent's token only while it runs: once
// the workers have ended the token holds none of their callbacks, and a later
// cancel of the parent leaves the finished agents and their records alone.
TEST_F(AgentRuns, FinishedBackgroundAgentsLeaveNoCallbackOnTheParentToken) {
    start(json{{"repeat", true}, {"replies", {{{"text", "finished"}}}}});
    const std::size_t before = parent.cancel_token->callback_count();
    constexpr int kAgents = 30;
    std::vector<std::string> ids;
    for (int i = 0; i < kAgents; ++i) ids.push_back(spawn("many " + std::to_string(i))["agent_id"]);
    EXPECT_GE(parent.cancel_token->callback_count(), before);
    for (const auto& id : ids) ASSERT_TRUE(wait_terminal(id));
    // All are final: this only waits for the workers to finish their completions.
    vesko_agent::subagent_supervisor().shutdown();
    EXPECT_EQ(parent.cancel_token->callback_count(), before);
    std::vector<json> records;
    for (const auto& id : ids) records.push_back(transcript(id));
    parent.cancel_token->cancel("late parent cancel");
    for (int i = 0; i < kAgents; ++i) {
        const auto s = vesko_agent::subagent_registry().find_agent(ids[i]);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->status_name(), "done") << ids[i];
        EXPECT_EQ(s->error_text(), "") << ids[i];
        EXPECT_EQ(transcript(ids[i]), records[i]) << ids[i];
        EXPECT_EQ(records[i]["status"], "done");
    }
}

TEST_F(AgentRuns, AQueuedAgentKilledBeforeItsSlotNeverRunsAndShutdownCancelsTheRest) {
    start(json{{"replies",
                {{{"text", "slow one"}, {"first_byte_delay_ms", 3000}},
                 {{"text", "slow two"}, {"first_byte_delay_ms", 3000}}}}});
    const std::string a = spawn("slow A")["agent_id"];
    const std::string b = spawn("slow B")["agent_id"];
    const std::string c = spawn("queued C")["agent_id"];
    // The two slow agents take both slots and send their requests; on a loaded
    // machine their start may take a while.
    for (int i = 0; i < 200 && (vesko_agent::bg_agent_gate().active() < 2 || server->request_count() < 2); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto sc = vesko_agent::subagent_registry().find_agent(c);
    ASSERT_TRUE(sc);
    EXPECT_EQ(sc->status_name(), "queued");
    EXPECT_EQ(vesko_agent::bg_agent_gate().active(), 2);
    EXPECT_EQ(call("agent_kill", {{"agent_id", c}})["killed"], true);
    wait_terminal(c);
    EXPECT_EQ(vesko_agent::bg_agent_gate().active(), 2);
    // Shutdown cancels the two running agents and waits for every worker.
    vesko_agent::subagent_supervisor().shutdown();
    EXPECT_EQ(vesko_agent::bg_agent_gate().active(), 0);
    for (const auto& id : {a, b}) EXPECT_EQ(transcript(id)["status"], "cancelled");
    const json queued = transcript(c);
    EXPECT_EQ(queued["status"], "cancelled");
    EXPECT_EQ(queued["error"], "cancelled while queued");
    EXPECT_EQ(queued["output"], "");
    EXPECT_EQ(server->request_count(), 2u);
    // In the ledger: the running two started and ended cancelled; the queued
    // one never started and ended without an outcome.
    for (const auto& id : {a, b}) {
        const auto r = entry(id);
        EXPECT_GT(r.started_ms, 0) << id;
        EXPECT_EQ(r.state, vesko::resources::cancelled) << id;
        EXPECT_EQ(r.code, 3) << id;
    }
    const auto never = entry(c);
    EXPECT_EQ(never.started_ms, 0);
    EXPECT_EQ(never.state, vesko::resources::released);
    EXPECT_NE(never.ended_ms, 0);
    EXPECT_EQ(never.name, "#" + std::to_string(sc->local_task_id) + " " + sc->task_name);
    EXPECT_EQ(never.summary, "queued C");
    EXPECT_EQ(never.agent_uid, sc->task_uid);
    EXPECT_EQ(never.agent_seq, sc->local_task_id);
    EXPECT_EQ(never.is_agent, 1);
}

TEST_F(AgentRuns, ForegroundRepliesAndDuplicates) {
    start(json{{"replies",
                {{{"text", "the answer is 42"}},
                 {{"text", "no number here"}},
                 {{"content", json::array({json{{"type", "tool_use"}, {"name", "list_dir"}, {"input", {{"path", "."}}}}})}},
                 {{"text", ""}},
                 {{"text", "dup"}, {"first_byte_delay_ms", 1500}}}}});
    const json accepted = call("agent", {{"prompt", "p1"}, {"acceptance", {{{"id", "a"}, {"kind", "contains"}, {"expected", "42"}}}}});
    EXPECT_EQ(accepted["text"], "the answer is 42");
    EXPECT_EQ(accepted["task_result"]["accepted"], true);
    auto rejected = parent.dispatch(
        "agent", json{{"prompt", "p1b"}, {"acceptance", {{{"id", "a"}, {"kind", "contains"}, {"expected", "42"}}}}}.dump(),
        "x");
    EXPECT_TRUE(rejected->is_error);
    EXPECT_EQ(rejected->content.rfind("agent: acceptance failed: {", 0), 0u) << rejected->content;
    auto failed = parent.dispatch("agent", json{{"prompt", "p2"}, {"acceptance", {"42"}}}.dump(), "x");
    // A bare string criterion is not an object: the envelope parser refuses it.
    EXPECT_TRUE(failed->is_error);
    auto no_output = parent.dispatch("agent", json{{"prompt", "p3"}}.dump(), "x");
    EXPECT_TRUE(no_output->is_error);
    EXPECT_EQ(no_output->content, "agent: sub-agent produced no output");
    const json first = spawn("same prompt");
    const json second = spawn("same prompt");
    EXPECT_EQ(second["agent_id"], first["agent_id"]);
    EXPECT_EQ(second["deduplicated"], true);
    vesko_agent::subagent_supervisor().shutdown();
    EXPECT_EQ(call("agent", json{{"prompt", 5}}), "agent: missing or non-string `prompt`");
    EXPECT_EQ(call("agent", json{{"prompt", "x"}, {"task_envelope", json::array()}}),
              "agent: task_envelope must be an object");
    EXPECT_EQ(call("agent_status", json{{"agent_id", "../../etc/passwd"}}),
              "agent_status: agent_id '../../etc/passwd' not found");
}

// Arguments of the wrong JSON type get an error naming the argument, before
// any child starts, instead of the JSON library's exception text.
TEST_F(AgentRuns, ArgumentsOfTheWrongTypeAreNamed) {
    start(json{{"replies", json::array()}});
    struct Case {
        const char* shows;
        const char* tool;
        json input;
        const char* error;
    };
    const Case cases[] = {
        {"numeric task id", "agent", {{"prompt", "p"}, {"task_id", 7}}, "agent: `task_id` must be a string"},
        {"join time-out as text", "agent_join", {{"timeout_ms", "60s"}},
         "agent_join: timeout_ms must be a number of milliseconds"},
        {"batch agent type as number", "agent_batch", {{"tasks", {"a"}}, {"subagent_type", 3}},
         "agent_batch: subagent_type must be a string"},
        {"batch time-out as text", "agent_batch", {{"tasks", {"a"}}, {"per_task_timeout_ms", "soon"}},
         "agent_batch: per_task_timeout_ms must be a number of milliseconds"},
    };
    for (const Case& c : cases) {
        auto r = parent.dispatch(c.tool, c.input.dump(), "id");
        ASSERT_TRUE(r.has_value()) << c.shows;
        EXPECT_TRUE(r->is_error) << c.shows;
        EXPECT_EQ(r->content, c.error) << c.shows;
    }
    EXPECT_TRUE(server->requests().empty());
}

// Criteria that judge a file read it without the read tools' permission
// check, so a file outside the project is refused before any child runs:
// otherwise the caller learns what any file holds (here a secret beside the
// project) by guessing its text. Files inside the project are judged.
TEST_F(AgentRuns, AcceptanceCriteriaOnFilesOutsideTheProjectAreRefused) {
    start(json{{"replies", {{{"text", "done"}}, {{"text", "done"}}}}});
    vesko::testing::TempDir elsewhere;
    const fs::path secret = elsewhere.path() / "secret.txt";
    vesko::testing::write_text(secret, "password=hunter2\n");
    fs::create_directories(root.path() / "docs");
    vesko::testing::write_text(root.path() / "docs" / "notes.md", "# Notes\npassword=none\n");
    fs::create_symlink(secret, root.path() / "docs" / "link.txt");
    struct Case {
        const char* shows;
        json criterion;
    };
    const Case refused[] = {
        {"absolute file_contains", {{"id", "c"}, {"kind", "file_contains"}, {"target", secret.string()}, {"expected", "hunter2"}}},
        {"relative escape", {{"id", "c"}, {"kind", "file_exists"}, {"target", "../" + (elsewhere.path().filename() / "secret.txt").string()}}},
        {"link out of the project", {{"id", "c"}, {"kind", "min_bytes"}, {"target", "docs/link.txt"}, {"expected", 5}}},
        {"artifact contains", {{"id", "c"}, {"kind", "contains"}, {"source", "artifact"}, {"target", secret.string()}, {"expected", "pass"}}},
        {"heading", {{"id", "c"}, {"kind", "markdown_heading"}, {"target", secret.string()}, {"expected", "x"}}},
    };
    for (const Case& c : refused) {
        auto r = parent.dispatch("agent", json{{"prompt", "p"}, {"acceptance", {c.criterion}}}.dump(), "id");
        ASSERT_TRUE(r.has_value()) << c.shows;
        EXPECT_TRUE(r->is_error) << c.shows;
        EXPECT_EQ(r->content.rfind("agent: acceptance criterion 'c' (" + c.criterion["kind"].get<std::string>() +
                                       ") looks at a file outside the project: ",
                                   0),
                  0u)
            << c.shows << ": " << r->content;
        EXPECT_EQ(r->content.find("hunter2"), std::string::npos) << c.shows;
    }
    EXPECT_TRUE(server->requests().empty());
    for (const std::string target : {(root.path() / "docs" / "notes.md").string(), std::string("docs/notes.md")}) {
        const json inside = call("agent", {{"prompt", "p"},
                                           {"acceptance", {{{"id", "h"}, {"kind", "file_contains"},
                                                            {"target", target}, {"expected", "# Notes"}}}}});
        EXPECT_EQ(inside["task_result"]["accepted"], true) << target << ": " << inside.dump();
    }
}

// An isolated child of a git project works in a git worktree on a branch of
// its own; outside a repository it falls back to a plain directory.
TEST_F(AgentRuns, IsolatedChildGetsAGitWorktreeOrAPlainDirectory) {
    start(json{{"repeat", true}, {"replies", {{{"text", "isolated"}}}}});
    const auto plain = call("agent", {{"prompt", "outside git"}, {"force_isolation", true}});
    EXPECT_EQ(plain.dump().find("isolated"), 1u) << plain.dump();
    EXPECT_EQ(vesko::testing::run_command("git -C " + root.str() + " worktree list 2>/dev/null").out, "");
    ASSERT_EQ(vesko::testing::run_command("cd " + root.str() +
                                          " && git init -q && git -c user.email=t@t -c user.name=t commit -q "
                                          "--allow-empty -m init")
                  .status,
              0);
    const auto isolated = call("agent", {{"prompt", "inside git"}, {"force_isolation", true}});
    EXPECT_EQ(isolated.dump().find("isolated"), 1u) << isolated.dump();
    const auto list = vesko::testing::run_command("git -C " + root.str() + " worktree list --porcelain");
    EXPECT_NE(list.out.find("branch refs/heads/zr-agent/agent-"), std::string::npos) << list.out;
}

// A definition's memory, preloaded skills and thinking effort reach its
// child's request.
TEST_F(AgentRuns, ChildPromptCarriesMemoryAndPreloadedSkillsAndItsEffort) {
    start(json{{"repeat", true}, {"replies", {{{"text", "reviewed"}}}}});
    vesko::testing::write_text(root / ".vesko" / "skills" / "checklist" / "SKILL.md",
                               "---\nname: checklist\ndescription: d\n---\nCheck every return value.\n");
    vesko::testing::write_text(root / ".vesko" / "agent-memory" / "reviewer" / "MEMORY.md", "The tests live in t/.\n");
    vesko::agent_defs::AgentDefinition def;
    def.name = "reviewer";
    def.description = "reviews";
    def.prompt = "You review.";
    def.memory = "project";
    def.skills = {"checklist"};
    def.effort = "high";
    setup->definitions.push_back(def);
    EXPECT_EQ(call("agent", {{"prompt", "review it"}, {"subagent_type", "reviewer"}}), "reviewed");
    const auto requests = server->requests();
    ASSERT_FALSE(requests.empty());
    const json body = requests.back().json();
    const std::string system = body["system"].is_string() ? body["system"].get<std::string>() : body["system"].dump();
    EXPECT_NE(system.find("You review."), std::string::npos) << system;
    EXPECT_NE(system.find("The tests live in t/."), std::string::npos) << system;
    EXPECT_NE(system.find("# Preloaded Skills"), std::string::npos) << system;
    EXPECT_NE(system.find("Check every return value."), std::string::npos) << system;
    ASSERT_TRUE(body.contains("thinking")) << body.dump();
    // "high" is a level: its budget is the level's, 16000 tokens.
    EXPECT_EQ(body["thinking"].value("budget_tokens", 0), 16000) << body["thinking"].dump();
}

// SubagentStart adds to the child's system prompt; SubagentStop receives the
// child's reply, off the io threads, before the run is published as finished.
TEST_F(AgentRuns, SubagentStartAndStopHooksRunAroundABackgroundChild) {
    start(json{{"replies", {{{"text", "hooked reply"}}}}});
    const auto stop_file = root.path() / "stop.json";
    setup->subagent_start_hooks = {{"general-purpose",
                                    {{"echo '{\"hookSpecificOutput\":{\"hookEventName\":\"SubagentStart\","
                                      "\"additionalContext\":\"HOOK-CONTEXT\"}}'"}}}};
    setup->subagent_stop_hooks = {{"", {{"cat > " + stop_file.string()}}}};
    const std::string id = spawn("hooked task")["agent_id"];
    const auto s = wait_terminal(id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status_name(), "done");
    std::ifstream in(stop_file);
    std::stringstream ss;
    ss << in.rdbuf();
    const json payload = json::parse(ss.str(), nullptr, false);
    ASSERT_TRUE(payload.is_object()) << ss.str();
    EXPECT_EQ(payload["agent_id"], id);
    EXPECT_EQ(payload["last_assistant_message"], "hooked reply");
    ASSERT_EQ(server->request_count(), 1u);
    EXPECT_NE(server->requests()[0].body.find("HOOK-CONTEXT"), std::string::npos);
    vesko_agent::subagent_supervisor().shutdown();
}

// The combined file of agent_join and agent_batch leaves a file the user made
// read-only as it is, as write_file does: the atomic write renames a new file
// over it, which only the folder's permissions judge. Run as nobody, for whom
// permission bits apply.
TEST(CombinedFile, AReadOnlyFileIsLeftAsItIs) {
    const std::string report = vesko::testing::as_nobody([] {
        vesko::testing::TempDir root;
        const fs::path target = fs::path(root.str()) / "report.md";
        std::ofstream(target) << "the user's own report\n";
        fs::permissions(target, fs::perms::owner_read);
        std::string failures;
        if (vesko_agent::write_inside_root(root.str(), "report.md", "combined parts\n")) {
            failures += "the write over a read-only file reported success\n";
        }
        std::ifstream in(target);
        const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (kept != "the user's own report\n") failures += "the read-only file now holds: " + kept + "\n";
        if (!vesko_agent::write_inside_root(root.str(), "fresh/new.md", "combined parts\n")) {
            failures += "a new file was not written\n";
        }
        return failures;
    });
    EXPECT_EQ(report, "");
}

TEST(OutputCap, KeepsWholeCharactersAndCountsWhatItDrops) {
    vesko_agent::BgAgentState s;
    for (int i = 0; i < 3; ++i) vesko_agent::append_capped_output(s, std::string(40000, 'a'));
    EXPECT_EQ(s.output.size(), 70000u);
    EXPECT_EQ(s.output_dropped, 50000u);
    EXPECT_NE(s.output_text().find("dropped 50000 characters"), std::string::npos);
    vesko_agent::BgAgentState t;
    vesko_agent::append_capped_output(t, std::string(69999, 'a'));
    vesko_agent::append_capped_output(t, "\xC3\xA9");
    EXPECT_EQ(t.output.size(), 69999u);
    EXPECT_EQ(t.output_dropped, 2u);
}

TEST(AgentIds, SkipTranscriptsOnDiskAndRefuseForeignIds) {
    vesko::testing::TempDir base;
    EXPECT_TRUE(vesko::agent_worktree::is_valid_agent_id("agent-12"));
    for (const char* bad : {"agent-0", "agent-01", "agent-", "../agent-1", "agent-1/x", "x"}) {
        EXPECT_FALSE(vesko::agent_worktree::is_valid_agent_id(bad)) << bad;
    }
    EXPECT_EQ(vesko::agent_transcripts::transcripts_dir("/w/sessions/abc"), fs::path("/w/sessions/abc/tasks/transcripts"));
    EXPECT_EQ(vesko::agent_transcripts::transcripts_dir("/w/Sessions/abc"), fs::path("/w/Sessions/abc/.vesko/agent-transcripts"));
    EXPECT_FALSE(vesko::agent_transcripts::write_transcript(base.str(), "../x", "{}").ok);
    EXPECT_TRUE(vesko::agent_transcripts::write_transcript(base.str(), "agent-3", "[1]").ok);
    EXPECT_FALSE(vesko::agent_transcripts::read_transcript(base.str(), "agent-3"));
}

// Two runs of one project (two processes without sessions) allocate from the
// same folder: a number whose task folder the other run made is not taken
// again, so neither overwrites the other's transcript or shares its folder.
TEST(AgentIds, ANumberWhoseTaskFolderAnotherRunMadeIsSkipped) {
    vesko::testing::TempDir base;
    const std::string first = vesko_agent::next_agent_id(base.path());
    EXPECT_TRUE(fs::is_directory(base.path() / "tasks" / first));
    const std::int64_t n = vesko_agent::agent_id_number(first);
    fs::create_directories(base.path() / "tasks" / ("agent-" + std::to_string(n + 1)));
    EXPECT_EQ(vesko_agent::next_agent_id(base.path()), "agent-" + std::to_string(n + 2));
}

}  // namespace
