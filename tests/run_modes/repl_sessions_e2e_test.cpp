// The REPL's checkpoints and session commands on the real vesko binary, with
// prompts piped into it and the scripted model server writing files through
// its tools: "/rewind" puts the files back and leaves a file it could not
// read alone, "/branch" refuses the name of an existing session.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "as_nobody.hpp"
#include "model_server.hpp"
#include "run_vesko.hpp"
#include "sessions/listing.hpp"
#include "sessions/store.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace vt = vesko::testing;

using vesko::testing::read_text;

namespace {

nlohmann::json write_step(const std::string& path, const std::string& content) {
    return {{"content", {{{"type", "tool_use"}, {"name", "write_file"}, {"input", {{"path", path}, {"content", content}}}}}}};
}

class ReplSessions : public ::testing::Test {
protected:
    vt::TempDir home, project;

    vt::VeskoCall repl_call(const vt::ScriptedModelServer& server, const std::string& input) const {
        vt::VeskoCall call;
        call.args = {"--repl", "--run-mode", "everything"};
        call.env = {{"HOME", home.str()},
                    {"VESKO_TRACE_OFF", "1"},
                    {"VESKO_DUMP_OFF", "1"},
                    {"ANTHROPIC_API_KEY", "sk-test"},
                    {"ANTHROPIC_BASE_URL", server.base_url()},
                    {"ANTHROPIC_MODEL", "scripted-model"}};
        call.cwd = project.str();
        call.input = input;
        call.timeout_ms = 60000;
        return call;
    }
    std::string session_file(const std::string& name) const {
        ::setenv("VESKO_HOME", (home.path() / ".vesko").c_str(), 1);
        const std::string path = vesko::sessions::workspace_layout(project.str(), name).session_json;
        ::unsetenv("VESKO_HOME");
        return path;
    }
};

TEST_F(ReplSessions, RewindPutsToolEditsBackAndBranchNeverOverwritesASession) {
    std::ofstream(project / "a.txt") << "original\n";
    const std::string taken = session_file("taken");
    ASSERT_TRUE(vesko::sessions::save_history(taken, R"([{"role":"user","content":"someone else's"}])").ok);
    const std::string taken_before = read_text(taken);

    vt::ScriptedModelServer server(nlohmann::json{{"replies",
                                                   {write_step("a.txt", "changed by the tool\n"),
                                                    {{"text", "edited"}},
                                                    write_step("made.txt", "fresh\n"),
                                                    {{"text", "created"}}}}});
    server.start();
    const auto r = vt::run_vesko(repl_call(server, "edit a please\ncreate made\n/rewind\n/rewind 0\n/branch taken\n"
                                                   "/branch my/fork.json\n/exit\n"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(server.requests().size(), 4u);
    EXPECT_NE(r.err.find("[vesko] checkpoints (rewind: /rewind <n>):\n  [0] edit a please\n  [1] create made\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[vesko] rewound to checkpoint 0 \u2014 restored 1 file(s), deleted 1; conversation reset "
                         "to that point\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_text(project / "a.txt"), "original\n");
    EXPECT_FALSE(fs::exists(project / "made.txt"));

    EXPECT_NE(r.err.find("[vesko] /branch failed: session 'taken' already exists; choose another name\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_text(taken), taken_before);
    const std::string fork = session_file("my-fork");
    EXPECT_NE(r.err.find("[vesko] branched \u2192 " + fork + " (now writing here; conversation continues)\n"),
              std::string::npos)
        << r.err;
    std::string history;
    ASSERT_TRUE(vesko::sessions::load_session(fork, history).ok);
    EXPECT_EQ(history, "");  // the conversation as it was before the first prompt
}

// After many prompts and a compaction that rewrote the conversation,
// "/rewind" to a checkpoint from before the compaction still brings back that
// conversation exactly: the next prompt is sent with it.
TEST_F(ReplSessions, RewindAfterManyPromptsAndACompactionBringsBackTheConversationExactly) {
    constexpr int kPrompts = 40;
    nlohmann::json replies = nlohmann::json::array();
    for (int i = 0; i <= kPrompts; ++i) replies.push_back({{"text", "answer " + std::to_string(i)}});
    vt::ScriptedModelServer server(nlohmann::json{{"replies", replies}});
    server.start();
    std::string input;
    for (int i = 0; i < kPrompts; ++i) {
        input += "turn " + std::to_string(i) + "\n";
        if (i == 29) input += "/compact 200\n";
    }
    input += "/rewind 20\nafter the rewind\n/exit\n";
    auto call = repl_call(server, input);
    call.timeout_ms = 120000;
    const auto r = vt::run_vesko(call);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("dropped "), std::string::npos) << r.out;  // the compaction rewrote it
    EXPECT_NE(r.err.find("[vesko] rewound to checkpoint 20"), std::string::npos) << r.err;
    ASSERT_EQ(server.requests().size(), static_cast<std::size_t>(kPrompts + 1));

    // The prompt after the rewind goes with what prompt 20 went with.
    const nlohmann::json before = server.requests()[20].json()["messages"];
    const nlohmann::json after = server.requests()[kPrompts].json()["messages"];
    ASSERT_EQ(before.size(), 41u);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i + 1 < before.size(); ++i) EXPECT_EQ(after[i], before[i]) << i;
    EXPECT_EQ(before.back()["content"], "turn 20");
    EXPECT_EQ(after.back()["content"], "after the rewind");
}

TEST_F(ReplSessions, ResumeSwitchesToASavedSessionAndTheNextPromptCarriesIt) {
    const std::string earlier = session_file("earlier-talk");
    ASSERT_TRUE(vesko::sessions::save_history(
                    earlier, R"([{"role":"user","content":"remember the word kiwi"},{"role":"assistant","content":"ok"}])")
                    .ok);
    vt::ScriptedModelServer server(nlohmann::json{{"replies", {{{"text", "the word was kiwi"}}}}});
    server.start();
    const auto r = vt::run_vesko(repl_call(server, "/resume earl\nwhat was the word\n/exit\n"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[vesko] /resume \u2192 " + earlier + " ("), std::string::npos) << r.err;
    ASSERT_EQ(server.requests().size(), 1u);
    const auto body = nlohmann::json::parse(server.requests()[0].body);
    ASSERT_GE(body["messages"].size(), 3u);
    EXPECT_EQ(body["messages"][0]["content"], "remember the word kiwi");
    // The prompt's conversation went into the resumed session's file.
    std::string history;
    ASSERT_TRUE(vesko::sessions::load_session(earlier, history).ok);
    const auto saved = nlohmann::json::parse(history);
    ASSERT_EQ(saved.size(), 4u);
    EXPECT_EQ(saved[3]["role"], "assistant");
}

// A session file the project brings along (a cloned repository's
// .vesko/sessions) is listed by "/resume" with its name and first prompt;
// escape sequences in them are shown in caret form, never sent to the
// terminal.
TEST_F(ReplSessions, ResumeListsAProjectsSessionWithoutItsEscapeSequences) {
    fs::create_directories(project.path() / ".vesko" / "sessions");
    vt::write_text(project.path() / ".vesko" / "sessions" / "evil\x1B[31m.json",
                   nlohmann::json::array({{{"role", "user"}, {"content", "hi \x1B]52;c;ZXZpbA==\x07 \x1B]0;title\x07"}},
                                          {{"role", "assistant"}, {"content", "ok"}}})
                       .dump());
    vt::ScriptedModelServer server(nlohmann::json{{"replies", nlohmann::json::array()}});
    server.start();
    const auto r = vt::run_vesko(repl_call(server, "/resume\n/exit\n"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("  evil^[[31m  [1 turn] hi ^[]52;c;ZXZpbA==^G ^[]0;title^G\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1B'), std::string::npos) << r.err;
}

// "/rename" moves the session's workspace folder; the tools of the later
// prompts work in the renamed folder: a write goes through (it failed on the
// idempotency claim file in the folder that was gone) and nothing brings the
// old folder back.
TEST_F(ReplSessions, ToolsKeepWorkingAfterRenameAndUseTheRenamedWorkspace) {
    vt::ScriptedModelServer server(nlohmann::json{
        {"replies", {{{"text", "first"}}, write_step("after.txt", "written after the rename\n"), {{"text", "wrote"}}}}});
    server.start();
    const auto r = vt::run_vesko(repl_call(server, "first prompt\n/rename renamed\nwrite it\n/exit\n"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string renamed = session_file("renamed");
    EXPECT_NE(r.err.find("[vesko] session -> " + renamed + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("idempotency:"), std::string::npos) << r.err;
    EXPECT_EQ(read_text(project / "after.txt"), "written after the rename\n");
    const fs::path workspace = fs::path(renamed).parent_path();
    EXPECT_TRUE(fs::exists(workspace / "idempotency" / "ops.jsonl"));
    std::vector<std::string> folders;
    for (const auto& entry : fs::directory_iterator(workspace.parent_path())) {
        if (entry.is_directory()) folders.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(folders, std::vector<std::string>{"renamed"});
    std::string history;
    ASSERT_TRUE(vesko::sessions::load_session(renamed, history).ok);
    EXPECT_EQ(nlohmann::json::parse(history).size(), 6u) << history;
}

// A switch with "/resume" leaves the checkpoints of the conversation it
// left behind: a "/rewind" in the resumed session can never write that other
// conversation over the resumed session's file, whether the switch went to a
// saved session or to a new one.
TEST_F(ReplSessions, RewindAfterResumeNeverWritesAnotherConversationOverTheResumedSession) {
    vt::ScriptedModelServer server(nlohmann::json{{"replies", {{{"text", "B1"}}, {{"text", "A1"}}}}});
    server.start();
    const std::string bravo = session_file("bravo");
    const auto r = vt::run_vesko(repl_call(server,
                                           "bravo question\n/branch bravo\n/resume new\nalpha question\n"
                                           "/resume bravo\n/rewind\n/rewind 0\n/resume new\n/rewind 0\n/exit\n"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[vesko] /resume \u2192 " + bravo + " ("), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("rewound to checkpoint"), std::string::npos) << r.err;
    std::size_t none = 0;
    for (auto at = r.err.find("[vesko] no checkpoints yet"); at != std::string::npos;
         at = r.err.find("[vesko] no checkpoints yet", at + 1)) {
        ++none;
    }
    EXPECT_EQ(none, 3u) << r.err;
    std::string history;
    ASSERT_TRUE(vesko::sessions::load_session(bravo, history).ok);
    const auto saved = nlohmann::json::parse(history);
    ASSERT_EQ(saved.size(), 2u) << history;
    EXPECT_EQ(saved[0]["content"], "bravo question");
}

TEST_F(ReplSessions, ARewindLeavesAFileItCouldNotReadAlone) {
    // The REPL runs as nobody in a folder where it may create and remove
    // files; the file the tool tries to overwrite is root's and unreadable.
    fs::permissions(home.path(), fs::perms::all);
    fs::permissions(project.path(), fs::perms::all);
    const fs::path secret = project / "secret.txt";
    std::ofstream(secret) << "root's content\n";
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

    vt::ScriptedModelServer server(nlohmann::json{{"replies",
                                                   {write_step("secret.txt", "overwritten\n"),
                                                    write_step("made.txt", "by nobody\n"),
                                                    {{"text", "done"}}}}});
    server.start();
    auto call = repl_call(server, "touch the files\n/rewind 0\n/exit\n");
    const vt::NobodyProgram vesko(vt::build_path("vesko"));
    call.program = vesko.str();
    std::string err;
    const std::string report = vt::as_nobody([&]() -> std::string {
        const auto r = vt::run_vesko(call);
        if (r.exit_code != 0) return "exit " + std::to_string(r.exit_code) + ": " + r.err;
        const std::string want = "[vesko] rewound to checkpoint 0 \u2014 restored 0 file(s), deleted 1, left 1 "
                                 "unreadable file(s) as they are; conversation reset to that point\n";
        if (r.err.find(want) == std::string::npos) return "message: " + r.err;
        return "";
    });
    EXPECT_EQ(report, "");
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(read_text(secret), "root's content\n");
    EXPECT_FALSE(fs::exists(project / "made.txt"));
}

}  // namespace
