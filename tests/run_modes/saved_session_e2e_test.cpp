// Saved sessions and trajectories of the real vesko binary against the
// scripted model server: a one-shot run is saved, --continue and --resume
// carry the whole earlier conversation into the next request, and the
// trajectory of a run with planted secrets holds none of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "run_vesko.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace vt = vesko::testing;

namespace {

class SavedSession : public ::testing::Test {
protected:
    vt::TempDir home;
    vt::TempDir project;

    std::map<std::string, std::string> env_for(const vt::ScriptedModelServer& server) const {
        return {{"HOME", home.str()},
                {"VESKO_TRACE_OFF", "1"},
                {"VESKO_DUMP_OFF", "1"},
                {"ANTHROPIC_API_KEY", "sk-test"},
                {"ANTHROPIC_BASE_URL", server.base_url()},
                {"ANTHROPIC_MODEL", "scripted-model"}};
    }
    vt::VeskoRun run(std::vector<std::string> args, const vt::ScriptedModelServer& server) {
        vt::VeskoCall call;
        call.args = std::move(args);
        call.env = env_for(server);
        call.cwd = project.str();
        return vt::run_vesko(call);
    }
    // The session files under the per-user home.
    std::vector<fs::path> session_files() const {
        std::vector<fs::path> out;
        const fs::path projects = home.path() / ".vesko" / "projects";
        if (!fs::exists(projects)) return out;
        for (const auto& e : fs::recursive_directory_iterator(projects)) {
            if (e.path().filename() == "session.json") out.push_back(e.path());
        }
        return out;
    }
    static std::vector<std::string> user_texts(const nlohmann::json& body) {
        std::vector<std::string> out;
        for (const auto& m : body["messages"]) {
            if (m["role"] != "user") continue;
            if (m["content"].is_string()) {
                out.push_back(m["content"]);
            } else {
                for (const auto& b : m["content"]) {
                    if (b.value("type", "") == "text") out.push_back(b["text"]);
                }
            }
        }
        return out;
    }
};

TEST_F(SavedSession, ContinueAndResumeCarryTheWholeConversation) {
    vt::ScriptedModelServer server(nlohmann::json{
        {"replies", {{{"text", "first answer"}}, {{"text", "second answer"}}, {{"text", "third answer"}}}}});
    server.start();
    auto r = run({"first question"}, server);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto files = session_files();
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].parent_path().filename().string();
    std::ifstream in(files[0]);
    const auto saved = nlohmann::json::parse(in);
    EXPECT_EQ(saved["schema"], "vesko.session");
    EXPECT_EQ(saved["meta"]["id"], name);
    ASSERT_GE(saved["messages"].size(), 2u);

    r = run({"--continue", "second question"}, server);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[vesko] --continue \u2192 " + files[0].generic_string()), std::string::npos) << r.err;
    ASSERT_EQ(server.request_count(), 2u);
    auto body = server.requests()[1].json();
    EXPECT_EQ(user_texts(body), (std::vector<std::string>{"first question", "second question"}));
    EXPECT_NE(body.dump().find("first answer"), std::string::npos);
    EXPECT_EQ(session_files().size(), 1u);  // saved back into the same session

    r = run({"--resume", name.substr(0, 16), "third question"}, server);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[vesko] --resume \u2192 "), std::string::npos) << r.err;
    body = server.requests()[2].json();
    EXPECT_EQ(user_texts(body), (std::vector<std::string>{"first question", "second question", "third question"}));
    EXPECT_NE(body.dump().find("second answer"), std::string::npos);

    r = run({"--resume", "no-such-session", "x"}, server);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("vesko: --resume no-such-session: no matching session under "), std::string::npos) << r.err;
    EXPECT_EQ(server.request_count(), 3u);
}

// Two runs that continue the latest session at once both keep their turns:
// the run that saves second finds the session saved by the other meanwhile
// and saves its conversation as a new session, and says so. A prompt hook
// holds the first run after it has read the session until the second one
// has ended, so the two overlap on any machine.
TEST_F(SavedSession, TwoRunsContinuingOneSessionAtOnceBothKeepTheirTurns) {
    const fs::path ready = project.path() / "a-ready";
    const fs::path go = project.path() / "a-go";
    const std::string gate = "payload=$(cat); case \"$payload\" in *'continue A'*) : > '" + ready.string() +
                             "'; i=0; while [ ! -e '" + go.string() +
                             "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done;; esac";
    fs::create_directories(project.path() / ".vesko");
    vt::write_text(project.path() / ".vesko" / "settings.json",
                   nlohmann::json{{"hooks",
                                   {{"UserPromptSubmit",
                                     {{{"hooks", {{{"type", "command"}, {"command", gate}}}}}}}}}}
                       .dump());
    vt::ScriptedModelServer server(nlohmann::json{{"repeat", true}, {"replies", {{{"text", "an answer"}}}}});
    server.start();
    ASSERT_EQ(run({"--trust-project", "first question"}, server).exit_code, 0);
    ASSERT_EQ(session_files().size(), 1u);

    vt::VeskoRun a;
    std::thread first([&] { a = run({"--trust-project", "--continue", "continue A"}, server); });
    for (int waited = 0; !fs::exists(ready) && waited < 60000; waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool held = fs::exists(ready);
    const auto b = run({"--trust-project", "--continue", "continue B"}, server);
    vt::write_text(go, "");
    first.join();
    ASSERT_TRUE(held) << a.err;
    ASSERT_EQ(a.exit_code, 0) << a.err;
    ASSERT_EQ(b.exit_code, 0) << b.err;
    EXPECT_NE(a.err.find("was saved by another vesko process meanwhile; this conversation is saved as the new session"),
              std::string::npos)
        << a.err;

    std::set<std::vector<std::string>> saved;
    for (const auto& file : session_files()) saved.insert(user_texts(nlohmann::json::parse(vt::read_text(file))));
    EXPECT_EQ(saved, (std::set<std::vector<std::string>>{{"first question", "continue A"},
                                                         {"first question", "continue B"}}));
}

// SessionStart hooks learn whether the run starts afresh or carries an
// earlier conversation on, and the start-up names no agent type; their
// context reaches the system prompt of the resumed run too.
TEST_F(SavedSession, SessionStartHooksSeeStartupThenResume) {
    const fs::path log = project.path() / "start.jsonl";
    const nlohmann::json settings = {
        {"hooks",
         {{"SessionStart",
           {{{"hooks",
              {{{"type", "command"},
                {"command", "cat >> '" + log.string() + "'; echo >> '" + log.string() +
                                "'; printf '{\"hookSpecificOutput\":{\"additionalContext\":\"ctx-from-hook\"}}'"}}}}}}}}}};
    fs::create_directories(project.path() / ".vesko");
    vt::write_text(project.path() / ".vesko" / "settings.json", settings.dump());
    vt::ScriptedModelServer server(nlohmann::json{{"replies", {{{"text", "first answer"}}, {{"text", "second answer"}}}}});
    server.start();
    auto r = run({"--trust-project", "first question"}, server);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = run({"--trust-project", "--continue", "second question"}, server);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    std::vector<nlohmann::json> payloads;
    std::istringstream lines(vt::read_text(log));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) payloads.push_back(nlohmann::json::parse(line));
    }
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(payloads[0]["source"], "startup");
    EXPECT_EQ(payloads[1]["source"], "resume");
    EXPECT_FALSE(payloads[0].contains("agent_type")) << payloads[0].dump();
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_NE(server.requests()[1].json()["system"].dump().find("ctx-from-hook"), std::string::npos);
}

// A session far over the context budget, resumed with one more question:
// the request leaves out its oldest part and says how many messages it left
// out, while the saved session keeps every message, the new turn after them.
TEST_F(SavedSession, ALongSessionResumedKeepsEveryMessageAndTheNoteCountsWhatWasLeftOut) {
    vt::ScriptedModelServer server(nlohmann::json{
        {"replies", {{{"text", "first answer"}}, {{"text", "THE SUMMARY"}}, {{"text", "resumed answer"}}}}});
    server.start();
    auto r = run({"first question"}, server);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto files = session_files();
    ASSERT_EQ(files.size(), 1u);

    // 10,000 messages of 300 bytes each, about 3.4 MB: far over the budget.
    constexpr std::size_t kMessages = 10000;
    nlohmann::json doc = nlohmann::json::parse(vt::read_text(files[0]));
    nlohmann::json long_history = nlohmann::json::array();
    for (std::size_t i = 0; i < kMessages; ++i) {
        std::string text = "message " + std::to_string(i) + " ";
        text.resize(300, 'x');
        long_history.push_back({{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", text}});
    }
    doc["messages"] = long_history;
    vt::write_text(files[0], doc.dump());

    // The question is long enough that the turn itself trims the request
    // again after the start of the run has trimmed it once.
    const std::string question = "one more question " + std::string(40000, 'q');
    r = run({"--continue", question}, server);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(server.request_count(), 3u);

    const nlohmann::json saved = nlohmann::json::parse(vt::read_text(files[0]))["messages"];
    EXPECT_EQ(saved.size(), kMessages + 2);
    if (saved.size() == kMessages + 2) {
        for (std::size_t i = 0; i < kMessages; ++i) ASSERT_EQ(saved[i], long_history[i]) << "message " << i;
        EXPECT_EQ(saved[kMessages]["content"], question);
        EXPECT_NE(saved[kMessages + 1].dump().find("resumed answer"), std::string::npos);
    }

    // The request: the newest messages unchanged, the first of them headed by
    // the summary and a note that counts every message left out.
    const nlohmann::json sent = server.requests()[2].json()["messages"];
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent.back()["content"], question);
    const std::size_t left_out = kMessages - (sent.size() - 1);
    ASSERT_GT(left_out, 0u);
    const std::string head = sent[0]["content"].get<std::string>();
    const std::string note = "[note: " + std::to_string(left_out) + " earlier message(s) were trimmed";
    EXPECT_NE(head.find(note), std::string::npos) << head.substr(0, 400);
    EXPECT_NE(head.find("THE SUMMARY"), std::string::npos) << head.substr(0, 400);
    EXPECT_EQ(head.substr(head.size() - 300), long_history[left_out]["content"]);
    for (std::size_t i = 1; i + 1 < sent.size(); ++i) ASSERT_EQ(sent[i], long_history[left_out + i]) << i;
}

TEST_F(SavedSession, NoAutoSessionSavesNothingAndABadSessionFileIsRefused) {
    vt::ScriptedModelServer server(nlohmann::json{{"replies", {{{"text", "ok"}}}}});
    server.start();
    auto r = run({"--no-auto-session", "q"}, server);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(session_files().empty());
    const auto bad = project / "bad.json";
    std::ofstream(bad) << "{broken";
    r = run({"--session", bad.string(), "q"}, server);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("vesko: --session " + bad.string() + ": session JSON parse error"), std::string::npos)
        << r.err;
}

// A one-shot run whose session cannot be saved (a file stands where its
// folder should be) keeps the answer but fails: the warning, exit code 1 and
// an error result, so no caller takes the conversation for kept.
TEST_F(SavedSession, ARunWhoseSessionCannotBeSavedFails) {
    vt::ScriptedModelServer server(nlohmann::json{{"replies", {{{"text", "the answer"}}, {{"text", "the answer"}}}}});
    server.start();
    vt::write_text(project / "not-a-folder", "x");
    const std::string target = (project / "not-a-folder" / "s.json").string();
    for (const std::string format : {"text", "json"}) {
        auto r = run({"--session", target, "--output-format", format, "q"}, server);
        EXPECT_EQ(r.exit_code, 1) << format << ": " << r.err;
        EXPECT_NE(r.err.find("failed to save session " + target), std::string::npos) << r.err;
        if (format == "json") {
            const auto result = nlohmann::json::parse(r.out, nullptr, false);  // the result is the one line
            EXPECT_EQ(result["is_error"], true) << r.out;
            EXPECT_EQ(result["subtype"], "error_during_execution") << r.out;
            EXPECT_EQ(result["result"], "the answer") << r.out;
            ASSERT_TRUE(result["errors"].is_array()) << r.out;
            EXPECT_NE(result["errors"].back().get<std::string>().find("failed to save session"), std::string::npos);
        } else {
            EXPECT_NE(r.out.find("the answer"), std::string::npos) << r.out;
        }
    }
}

// A run that saves nothing (it failed, or a REPL ended before its first
// prompt) leaves no empty session workspace behind, so the store stays
// healthy for the session doctor; a saved session keeps its workspace.
TEST_F(SavedSession, ARunThatSavesNothingLeavesNoEmptyWorkspace) {
    vt::ScriptedModelServer server(nlohmann::json{{"replies", {{{"status", 401}}, {{"text", "saved"}}}}});
    server.start();
    EXPECT_EQ(run({"fails"}, server).exit_code, 1);
    {
        vt::VeskoCall call;
        call.args = {"--repl"};
        call.env = env_for(server);
        call.cwd = project.str();
        EXPECT_EQ(vt::run_vesko(call).exit_code, 0);  // end of input at the first prompt
    }
    const fs::path sessions_root = home.path() / ".vesko" / "projects";
    auto workspaces = [&] {
        std::vector<fs::path> out;
        if (!fs::exists(sessions_root)) return out;
        for (const auto& p : fs::directory_iterator(sessions_root)) {
            for (const auto& w : fs::directory_iterator(p.path() / "sessions")) {
                if (w.is_directory()) out.push_back(w.path());  // not the saves' lock file
            }
        }
        return out;
    };
    EXPECT_TRUE(workspaces().empty()) << workspaces().front();
    auto r = run({"--session-doctor"}, server);
    EXPECT_EQ(r.exit_code, 0) << r.out;

    ASSERT_EQ(run({"works"}, server).exit_code, 0);
    ASSERT_EQ(workspaces().size(), 1u);
    EXPECT_TRUE(fs::exists(workspaces()[0] / "session.json"));
    r = run({"--session-doctor"}, server);
    EXPECT_EQ(r.exit_code, 0) << r.out;
}

TEST_F(SavedSession, TrajectoryOfARunWithPlantedSecretsHoldsNoneOfThem) {
    const std::string key = "sk-ant-api03-PLANTEDkey0123456789";
    const std::string bearer = "Bearer PLANTEDbearerToken0123456789";
    const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\nPLANTEDpemBody0123456789\n-----END RSA PRIVATE KEY-----";
    vt::ScriptedModelServer server(
        nlohmann::json{{"replies", {{{"text", "echo: " + key + " Authorization: " + bearer + "\n" + pem}}}}});
    server.start();
    const auto traj = project / "traj.jsonl";
    const auto r = run({"--trajectory", traj.string(), "use " + key + " with Authorization: " + bearer + " and " + pem},
                       server);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::ifstream in(traj);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    ASSERT_FALSE(all.empty());
    const auto record = nlohmann::json::parse(all.substr(0, all.find('\n')));
    EXPECT_EQ(record["schema_version"], "2.0");
    EXPECT_EQ(record["task"]["type"], "agent_run");
    EXPECT_NE(record["final"]["answer"].get<std::string>().find("\u00abREDACTED\u00bb"), std::string::npos);
    EXPECT_EQ(all.find("PLANTED"), std::string::npos) << all;
}

}  // namespace
