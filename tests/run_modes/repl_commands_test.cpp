// The REPL command table in-process: how lines reach commands, replacing
// rows, and the commands whose effects on the REPL state and the session's
// dispatcher are easy to get wrong.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "agent/tool_dispatcher.hpp"
#include "cli/run_policy.hpp"
#include "run_modes/repl.hpp"
#include "run_modes/repl_commands.hpp"
#include "query/features.hpp"
#include "run_modes/tool_layer.hpp"
#include "as_nobody.hpp"
#include "temp_dir.hpp"

namespace {

namespace rm = vesko::run_modes;
namespace vt = vesko::testing;

// One REPL's command surroundings without the loop: the state, a session
// with the real tool layer, and captured output.
class ReplCommands : public ::testing::Test {
protected:
    // Points args, a local run policy and the session at the same temporary project, then builds
    // the tool layer and loads the default table. The roots are set before make_tool_layer runs
    // because the layer is built from args and the policy, so files a test creates under
    // project.path() are the ones the commands see.
    ReplCommands() {
        args.root = project.str();
        vesko::cli::RunPolicy policy;
        policy.root = project.str();
        session.root = project.str();
        session.tools = rm::make_tool_layer(args, &policy, false);
        table = rm::default_repl_commands();
    }

    // Every test line goes through the same context, so the reply, the streams and any change to
    // state, args or the dispatcher land in the fixture members the assertions then read.
    rm::ReplReply run(const std::string& line) { return table.dispatch(context, line); }
    // Dereferenced without a check, so tests that call this rely on the context reaching a
    // dispatcher through the session's tool layer; tests use it to set run modes and to read the
    // flags commands change.
    vesko_agent::ToolDispatcher& dispatcher() { return *context.dispatcher(); }
    // Returns what was written since the last take and empties the stream, so the next assertion
    // sees only the next commands' output; a test that skips a take sees the older text
    // concatenated in front.
    std::string take_out() {
        std::string s = out.str();
        out.str("");
        return s;
    }
    std::string take_err() {
        std::string s = err.str();
        err.str("");
        return s;
    }

    // Declaration order is construction order: context binds references to args, session, state,
    // store, out and err, so it has to stay declared after all of them.
    vt::TempDir project;
    vesko::cli::Args args;
    vesko::cli::CliSession session;
    rm::ReplState state;
    rm::ReplSessionStore store;
    std::ostringstream out, err;
    // The stdin_console flag of this context is switched by the permissions test and set back to
    // true afterwards.
    rm::ReplContext context{args, session, state, store, out, err, true};
    rm::ReplCommandTable table;
};

// Each line goes through match() alone, without running a handler, so the table checks only which
// row a line reaches and the argument it is handed.
TEST_F(ReplCommands, LinesReachCommandsByTheirMatchRules) {
    struct Row {
        const char* line;
        const char* command;  // "" for none
        const char* argument;
    };
    // The rows show the rules: /exit matches only with nothing after it; a word row needs a blank
    // after the name and passes everything after that one blank untouched, so "/model  gpt-x "
    // yields " gpt-x "; "/modelx" is no match; "/plan-mode plan" reaches plan-mode rather than
    // plan; the split form of add-dir trims the rest.
    const Row rows[] = {
        {"/exit", "exit", ""},
        {"/exit now", "", ""},                   // matched exactly only
        {"/tools x", "", ""},                    // goes on to the custom lookup
        {"/model", "model", ""},
        {"/model  gpt-x ", "model", " gpt-x "},  // the argument after the one blank, as is
        {"/modelx", "", ""},
        {"/plan-mode plan", "plan-mode", "plan"},
        {"/plan a goal", "plan", "a goal"},
        {"/add-dir   /tmp \t", "add-dir", "/tmp"},  // split form: rest trimmed
        {"/output-style", "output-style", ""},
        {"/", "", ""},
        {"/theme dark", "", ""},  // a UI-only row has no REPL handler
    };
    // The argument starts as "unchanged" and is compared only on a match, since a miss makes no
    // promise about what it holds.
    for (const Row& r : rows) {
        std::string argument = "unchanged";
        const rm::ReplCommand* c = table.match(r.line, argument);
        EXPECT_EQ(c ? c->name : std::string(), r.command) << r.line;
        if (c != nullptr) EXPECT_EQ(argument, r.argument) << r.line;
    }
}

// Before the replacement /save reaches a row that reports it is not part of this build; add() with
// the same name replaces that row. The exact "saved to x.json", with no newline, shows the handler
// gets just the text after "/save ".
TEST_F(ReplCommands, LaterRowsReplaceEarlierOnesAndUnknownLinesReachTheFallback) {
    run("/save x.json");
    EXPECT_NE(take_err().find("not part of this build"), std::string::npos);
    table.add({"save", rm::ReplMatch::word, [](rm::ReplContext& c, const std::string& a) {
                   c.out << "saved to " << a;
                   return rm::ReplReply{};
               }});
    run("/save x.json");
    EXPECT_EQ(take_out(), "saved to x.json");

    // With no fallback set, unknown lines get the built-in message on err; set_fallback then
    // receives the whole line, slash included.
    run("/nothing here");
    EXPECT_EQ(take_err(), "[vesko] unknown slash command: /nothing here (try /help, or /commands for custom)\n");
    table.set_fallback([](rm::ReplContext&, const std::string& line) {
        return rm::ReplReply{rm::ReplReply::run_prompt, "expanded " + line};
    });
    const auto reply = run("/nothing here");
    EXPECT_EQ(reply.action, rm::ReplReply::run_prompt);
    EXPECT_EQ(reply.prompt, "expanded /nothing here");
    // /quit still exits after the fallback is set, so the fallback sees only lines no row matches.
    EXPECT_EQ(run("/quit").action, rm::ReplReply::exit);
}

// rfind(prefix, 0) == 0 is a starts-with test: /help must open with its header.
TEST_F(ReplCommands, HelpListsTheSharedTableWithoutUiOnlyRows) {
    run("/help");
    const std::string help = take_out();
    EXPECT_EQ(help.rfind("[vesko] REPL slash commands:\n", 0), 0u);
    EXPECT_NE(help.find("\nShared operator commands:\n  /help \u2014 List available commands\n"), std::string::npos);
    // UI-only rows stay out of the REPL help, while shared_command_help(true) still lists them, as
    // the /theme check shows.
    for (const char* ui : {"/clear \u2014", "/theme", "/wrap"}) EXPECT_EQ(help.find(ui), std::string::npos) << ui;
    EXPECT_NE(rm::shared_command_help(true).find("  /theme <arg> \u2014 Switch UI theme\n"), std::string::npos);
}

// Changing the workflow empties the conversation and raises context_epoch; repeating the same
// workflow leaves both alone, so the epoch is still 1 after the second /workflow ask.
TEST_F(ReplCommands, WorkflowChangesEmptyTheConversationOnceAndPlanModeRestoresTheRunMode) {
    state.conversation = R"([{"role":"user","content":"hi"}])";
    run("/workflow ask");
    EXPECT_EQ(take_out(), "workflow=ask context_epoch=1 (visible terminal transcript preserved)\n");
    EXPECT_TRUE(state.conversation.empty());
    state.conversation = R"([{"role":"user","content":"again"}])";
    run("/workflow ask");
    EXPECT_EQ(take_out(), "workflow=ask context_epoch=1 (visible terminal transcript preserved)\n");
    EXPECT_FALSE(state.conversation.empty()) << "an unchanged workflow keeps the conversation";

    // Entering plan records the run mode in effect (accept_edits); leaving plan puts that mode
    // back even though it was changed to readonly in between.
    dispatcher().run_mode = vesko::settings::RunMode::accept_edits;
    run("/workflow plan");
    EXPECT_TRUE(dispatcher().in_plan_mode);
    dispatcher().run_mode = vesko::settings::RunMode::readonly;
    run("/workflow agent");
    EXPECT_FALSE(dispatcher().in_plan_mode);
    EXPECT_EQ(dispatcher().run_mode, vesko::settings::RunMode::accept_edits);
    // The epoch counts changes only: ask gives 1, plan 2, agent 3; workflow agent is stored as 0.
    EXPECT_EQ(session.workflow, 0);
    EXPECT_EQ(state.context_epoch, 3u);
    take_out();

    // An unknown workflow word prints usage on err and is not applied.
    run("/workflow sideways");
    EXPECT_EQ(take_err(), "usage: /workflow agent|ask|plan|debug\n");
}

// A word outside the accepted set prints usage on err and nothing on out. parallel sets multitask
// to 1 and turns foreground_agents off; off turns it back on.
TEST_F(ReplCommands, MultitaskTakesFourWordsAndShowsTheScheduling) {
    run("/multitask sometimes");
    EXPECT_EQ(take_err(), "usage: /multitask on|off\n");
    EXPECT_EQ(take_out(), "");
    run("/multitask parallel");
    EXPECT_EQ(take_out(), "scheduling=multitask\n");
    EXPECT_EQ(dispatcher().multitask, 1u);
    EXPECT_FALSE(dispatcher().foreground_agents);
    run("/multitask off");
    EXPECT_TRUE(dispatcher().foreground_agents);
    run("/multitask");
    // Two lines because both off and the bare command print the scheduling.
    EXPECT_EQ(take_out(), "scheduling=sequential\nscheduling=sequential\n");
}

// Forty alternating turns of 2000 repeated letters each, 80000 characters in all: they fit the
// default 160000-token budget but force drops under 5000.
TEST_F(ReplCommands, CompactUsesTheGivenBudgetAndKeepsAValidConversation) {
    nlohmann::json conversation = nlohmann::json::array();
    for (int i = 0; i < 40; ++i) {
        conversation.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", std::string(2000, 'a' + i % 26)}});
    }
    state.conversation = conversation.dump();
    // A budget of 0 is taken as no override, so the default 160000 applies and nothing is dropped.
    run("/compact 0");
    std::string o = take_out();
    EXPECT_NE(o.find("budget 160000 tokens\n  within budget \u2014 no turns dropped\n"), std::string::npos) << o;
    run("/compact 5000");
    o = take_out();
    EXPECT_NE(o.find("budget 5000 tokens\n  dropped "), std::string::npos) << o;
    const auto kept = nlohmann::json::parse(state.conversation);
    ASSERT_TRUE(kept.is_array());
    EXPECT_LT(kept.size(), conversation.size());
    // Without a session the dropped turns go to the project's store, named
    // relative to the project in the summary.
    const std::string lead = "  archived dropped history: ";
    const auto at = o.find(lead);
    ASSERT_NE(at, std::string::npos) << o;
    // Cuts the path out of the summary line, from the end of the lead to the newline that ends
    // that line.
    const std::string archive = o.substr(at + lead.size(), o.find('\n', at) - at - lead.size());
    EXPECT_EQ(archive.rfind(".vesko/artifacts/blobs/", 0), 0u) << archive;
    const auto archived = nlohmann::json::parse(vt::read_text(project.path() / archive));
    // The archive plus the kept turns add up to the original 40, so no separate summary message is
    // added; the first and last checks show the archive is the oldest prefix in order.
    ASSERT_EQ(archived.size() + kept.size(), conversation.size()) << "the summary rides on the first kept message";
    EXPECT_EQ(archived[0], conversation[0]);
    EXPECT_EQ(archived.back(), conversation[archived.size() - 1]);
    EXPECT_NE(state.conversation.find("Earlier conversation archived at " + archive + " (sha256 "), std::string::npos);

    // A store that cannot be written: the turns are still dropped, the
    // summary says so without naming a file.
    std::filesystem::remove_all(project.path() / ".vesko" / "artifacts");
    // Putting a regular file where the artifacts folder should be makes the store unwritable.
    vt::write_text(project.path() / ".vesko" / "artifacts", "not a folder");
    state.conversation = conversation.dump();
    run("/compact 5000");
    o = take_out();
    EXPECT_NE(o.find("  dropped "), std::string::npos) << o;
    EXPECT_EQ(o.find(lead), std::string::npos) << o;
    // The generic note replaces the archive reference when nothing could be written.
    EXPECT_NE(state.conversation.find("Earlier conversation was compacted."), std::string::npos);

    // An empty history is reported as such before any budget is computed.
    state.conversation.clear();
    run("/compact");
    EXPECT_EQ(take_out(), "  (history is empty \u2014 nothing to compact)\n");
}

// A budget that not even the latest turn fits is reported as such, not as
// "within budget"; an argument that is not a count keeps the configured
// budget instead of wrapping round to an enormous one.
TEST_F(ReplCommands, CompactSaysWhenNothingCanBeDroppedAndIgnoresArgumentsThatAreNotCounts) {
    // Exactly one user/assistant pair of 4000 characters each, so there is no older turn to drop.
    const std::string one_turn = nlohmann::json::array({{{"role", "user"}, {"content", std::string(4000, 'q')}},
                                                        {{"role", "assistant"}, {"content", std::string(4000, 'r')}}})
                                     .dump();
    struct Row {
        const char* argument;
        const char* budget_line;
        const char* verdict;
    };
    // "10" is honoured but too small for the one turn; "-5" and "abc" are not counts and keep
    // 160000, where the pair fits; "12abc" is read by its leading digits as 12.
    const Row rows[] = {
        {"10", "budget 10 tokens\n", "  over budget, but nothing can be dropped: the latest turn is kept whole\n"},
        {"-5", "budget 160000 tokens\n", "  within budget \u2014 no turns dropped\n"},
        {"12abc", "budget 12 tokens\n", "  over budget, but nothing can be dropped: the latest turn is kept whole\n"},
        {"abc", "budget 160000 tokens\n", "  within budget \u2014 no turns dropped\n"},
    };
    for (const Row& r : rows) {
        state.conversation = one_turn;
        run(std::string("/compact ") + r.argument);
        const std::string o = take_out();
        EXPECT_NE(o.find(std::string(r.budget_line) + r.verdict), std::string::npos) << r.argument << "\n" << o;
        // In every row the conversation comes back byte for byte unchanged.
        EXPECT_EQ(state.conversation, one_turn) << r.argument;
    }
}

// Two runs of 2 requests, 100 input and 10 output tokens and 1500 ms each; only the second reports
// a cost, with one cost report.
TEST_F(ReplCommands, UsageIsCountedPerModelAndClearKeepsTheModelTotals) {
    rm::RunOutcome run1;
    run1.usage.requests = 2;
    run1.usage.input_tokens = 100;
    run1.usage.output_tokens = 10;
    run1.elapsed_ms = 1500;
    // With no second name the key is the first one; in the next call the non-empty "backup"
    // becomes the key, and with both names empty and the flag false it is "default".
    rm::add_run_usage(state, run1, rm::repl_model_key("main-model", "", true));
    rm::RunOutcome run2 = run1;
    run2.total_cost_usd = 0.25;
    run2.usage.cost_reports = 1;
    rm::add_run_usage(state, run2, rm::repl_model_key("main-model", "backup", true));
    EXPECT_EQ(rm::repl_model_key("", "", false), "default");

    run("/cost");
    const std::string cost = take_out();
    // Four requests against one cost report give "3 of 4"; the two 1500 ms durations add up to the
    // "3 s" below.
    EXPECT_NE(cost.find("  cost: not reported by provider for 3 of 4 turns\n"), std::string::npos) << cost;
    EXPECT_NE(cost.find("    backup:\n      input tokens:    100\n      output tokens:   10\n      cost:            "),
              std::string::npos)
        << cost;
    EXPECT_NE(cost.find("    main-model:\n      input tokens:    100\n      output tokens:   10\n"), std::string::npos);
    EXPECT_NE(cost.find("  Total duration (API): 3 s\n"), std::string::npos) << cost;

    // /clear resets the cost total and the turn count that /stats shows, while the per-model
    // breakdown and the API duration stay.
    run("/clear");
    take_out();
    run("/cost");
    const std::string after = take_out();
    EXPECT_NE(after.find("  Total cost:           not reported by provider\n"), std::string::npos) << after;
    EXPECT_NE(after.find("    main-model:\n"), std::string::npos) << "per-model usage outlives /clear";
    EXPECT_NE(after.find("  Total duration (API): 3 s\n"), std::string::npos);
    run("/stats");
    EXPECT_NE(take_out().find("  turns (LLM calls): 0\n"), std::string::npos);
}

// Paths are canonicalized before comparison, so extra/../extra is recognised as already added, and
// the file is named by its canonical path when refused; all three messages go to err and only one
// directory is recorded.
TEST_F(ReplCommands, AddDirTwiceSaysAlreadyAddedAndRefusesFiles) {
    const auto dir = project.path() / "extra";
    std::filesystem::create_directories(dir);
    vt::write_text(project.path() / "file.txt", "x");
    run("/add-dir " + dir.string());
    run("/add-dir " + (project.path() / "extra" / ".." / "extra").string());
    run("/add-dir " + (project.path() / "file.txt").string());
    const std::string canonical = std::filesystem::canonical(dir).string();
    EXPECT_EQ(take_err(), "[vesko] added directory: " + canonical + "\n[vesko] already added: " + canonical +
                              "\n[vesko] /add-dir: not a directory: " +
                              std::filesystem::canonical(project.path() / "file.txt").string() + "\n");
    EXPECT_EQ(dispatcher().added_dirs.size(), 1u);
}

// Choosing a style rebuilds system_prompt from base_system_prompt plus the style body, dropping
// the command-line style; the listing marks the current style with an asterisk.
TEST_F(ReplCommands, OutputStyleDefaultRestoresTheBaseSystemPrompt) {
    std::filesystem::create_directories(project.path() / ".vesko" / "output-styles");
    vt::write_text(project.path() / ".vesko" / "output-styles" / "terse.md",
                   "---\ndescription: Few words\n---\nAnswer in one line.\n");
    state.base_system_prompt = "BASE";
    state.system_prompt = "BASE plus a style from the command line";
    run("/output-style terse");
    EXPECT_EQ(take_err(), "[vesko] output style \u2192 terse [project]\n");
    EXPECT_EQ(state.system_prompt.rfind("BASE", 0), 0u);
    EXPECT_NE(state.system_prompt.find("Answer in one line."), std::string::npos);
    run("/output-style");
    EXPECT_NE(take_err().find(" * terse  \u2014 Few words [project]\n"), std::string::npos);
    run("/output-style default");
    // default puts back the base prompt exactly, with no style text left over.
    EXPECT_EQ(state.system_prompt, "BASE");
    EXPECT_EQ(state.output_style, "default");
    take_err();
    run("/output-style nosuch");
    EXPECT_EQ(take_err(), "[vesko] unknown output style \"nosuch\" (see /output-style)\n");
}

// The key is set and the model empty; neither /doctor nor /model may echo the key, and an empty
// model is shown as the upstream default.
TEST_F(ReplCommands, DoctorAndModelNeverShowTheKey) {
    state.api_key = "sk-secret-value";
    state.model = "";
    run("/doctor");
    run("/model");
    const std::string o = take_out();
    EXPECT_EQ(o.find("sk-secret-value"), std::string::npos);
    EXPECT_NE(o.find("  api_key: (set)\n"), std::string::npos);
    EXPECT_NE(o.find("  current model: (upstream default)\n"), std::string::npos);
}

// Rows run in order against the same args: words map to fixed budgets, a number is taken as given,
// MAX is matched regardless of case and an unknown word gives 0.
TEST_F(ReplCommands, EffortSetsTheThinkingBudgetOfLaterPrompts) {
    const std::pair<const char*, int> rows[] = {
        {"high", 16000}, {"low", 1024}, {"2048", 2048}, {"none", 0}, {"MAX", 32000}, {"bogus", 0}};
    for (const auto& [word, tokens] : rows) {
        run(std::string("/effort ") + word);
        EXPECT_EQ(take_out(), "  thinking budget set to " + std::to_string(tokens) + " tokens\n") << word;
        EXPECT_EQ(args.thinking_budget, tokens);
    }
    // The bare command shows "off (default)" because the last row left the budget at 0.
    run("/effort");
    EXPECT_EQ(take_out(), "  thinking budget: off (default)\n  usage: /effort low|medium|high|none|<N>\n");
}

// A file under .vesko/commands becomes a command named after the file; its front matter gives the
// hint and description, and $ARGUMENTS is replaced by the text after the name.
TEST_F(ReplCommands, CustomCommandsAreListedAndRunAsPrompts) {
    run("/commands");
    EXPECT_NE(take_out().find("  Custom commands (0) \u2014 invoke with /<name> [args]:\n    (none \u2014 add .vesko/commands/<name>.md)\n"),
              std::string::npos);
    std::filesystem::create_directories(project.path() / ".vesko" / "commands");
    vt::write_text(project.path() / ".vesko" / "commands" / "review.md",
                   "---\ndescription: Review a branch\nargument-hint: <branch>\n---\nReview $ARGUMENTS carefully.\n");
    run("/commands");
    EXPECT_NE(take_out().find("    /review  [project]  <branch>  \u2014 Review a branch\n"), std::string::npos);

    const auto reply = run("/review main");
    EXPECT_EQ(reply.action, rm::ReplReply::run_prompt);
    EXPECT_NE(reply.prompt.find("Review main carefully."), std::string::npos) << reply.prompt;
    EXPECT_EQ(take_err(), "[vesko] /review [project] \u2192 expanding custom command\n");
    // A name no command has is still unknown; a REPL command wins over a
    // custom command of the same name.
    vt::write_text(project.path() / ".vesko" / "commands" / "tools.md", "not this\n");
    // tools.md is not run: the exact /tools row matches first and returns next.
    EXPECT_EQ(run("/tools").action, rm::ReplReply::next);
    // Custom names are matched whole, so /reviewed does not reach review.
    EXPECT_EQ(run("/reviewed").action, rm::ReplReply::next);
    EXPECT_NE(take_err().find("[vesko] unknown slash command: /reviewed"), std::string::npos);
}

// A folder below .vesko/commands that cannot be read makes the listing fail;
// the command says so and the REPL goes on (the process used to abort, and
// the conversation of the sitting was lost with it).
TEST_F(ReplCommands, ACommandsFolderThatCannotBeReadIsNamedAndTheReplGoesOn) {
    namespace fs = std::filesystem;
    const fs::path commands = project.path() / ".vesko" / "commands";
    fs::create_directories(commands / "locked");
    vt::write_text(commands / "hi.md", "Say hi to $ARGUMENTS\n");
    // The parent folders are opened to everyone so the other user can get as far as commands; only
    // locked refuses it.
    for (const fs::path& p : {project.path(), project.path() / ".vesko", commands}) {
        fs::permissions(p, fs::perms::all);
    }
    fs::permissions(commands / "locked", fs::perms::none);
    // The lambda returns a message instead of asserting, so the permissions are restored before
    // the result is checked.
    const std::string report = vt::as_nobody([&]() -> std::string {
        for (const char* line : {"/commands", "/hi bob"}) {
            const auto reply = run(line);
            if (reply.action != rm::ReplReply::next) return std::string(line) + ": not the next line";
            const std::string err = take_err();
            // The command word is the line up to the first blank, so "/hi bob" is reported as
            // "/hi".
            const std::string word = std::string(line).substr(0, std::string(line).find(' '));
            if (err.find("[vesko] " + word + " failed: ") == std::string::npos ||
                err.find("Permission denied") == std::string::npos)
                return std::string(line) + ": " + err;
        }
        return "";
    });
    // Restored before the expectation so the locked folder is readable again whatever the report
    // says.
    fs::permissions(commands / "locked", fs::perms::owner_all);
    EXPECT_EQ(report, "");
}

// A 100-character description is cut to 77 characters plus "...", 80 in all, in the skills
// listing.
TEST_F(ReplCommands, AgentsAndSkillsListWhatTheProjectDefines) {
    std::filesystem::create_directories(project.path() / ".vesko" / "skills" / "deploy");
    vt::write_text(project.path() / ".vesko" / "skills" / "deploy" / "SKILL.md",
                   "---\nname: deploy\ndescription: " + std::string(100, 'd') + "\n---\nSteps.\n");
    run("/skills");
    const std::string skills = take_out();
    EXPECT_NE(skills.find("    [project] deploy \u2014 " + std::string(77, 'd') + "...\n"), std::string::npos) << skills;

    run("/agents");
    const std::string agents = take_out();
    EXPECT_NE(agents.find("    [built-in] general-purpose"), std::string::npos) << agents;
    EXPECT_NE(agents.find("  (use `--resolve-agent <name>` outside the REPL\n"), std::string::npos);

    // /doctor counts the same definitions /agents lists.
    const auto header = agents.find("  Active agent definitions (");
    ASSERT_NE(header, std::string::npos);
    // 28 is the length of the two spaces and "Active agent definitions (" before the count, so the
    // substring is the text between the parentheses.
    const std::string count = agents.substr(header + 28, agents.find(')', header) - header - 28);
    EXPECT_NE(count, "0");
    run("/doctor");
    const std::string doctor = take_out();
    EXPECT_NE(doctor.find("\n  agents: " + count + "\n"), std::string::npos) << doctor;
}

// The feature toggles are process-wide: the test puts them back.
TEST_F(ReplCommands, RouterAndFeaturesSwitchTheProcessTogglesAndRagIsRefused) {
    namespace ft = vesko::features;
    // Toggles are saved and all switched off so each printed status starts from a known state; the
    // loop at the end puts them back.
    std::array<bool, ft::kAreaCount> before{};
    for (std::uint32_t i = 0; i < ft::kAreaCount; ++i) before[i] = ft::is_enabled(ft::table(), i);
    for (std::uint32_t i = 0; i < ft::kAreaCount; ++i) ft::set_enabled(ft::table(), i, false);

    // A single word does not set the router: it stays off with both models at default; two words
    // set fast and strong and switch it on.
    run("/router fast-only");
    EXPECT_EQ(take_out(), "  router: off fast=(default) strong=(default)\n");
    run("/router quick strong-one");
    EXPECT_EQ(take_out(), "  router: on fast=quick strong=strong-one\n");
    EXPECT_EQ(args.fast_model, "quick");
    // /rag adds a folder and switches retrieval on; "off" empties the list,
    // --rag-dir folders included.
    args.rag_dirs = {"from-command-line"};
    run("/rag");
    EXPECT_EQ(take_out(), "  rag: off dirs=1\n");
    run("/rag more-docs");
    EXPECT_EQ(take_out(), "  rag: on dirs=2\n");
    EXPECT_EQ(args.rag_dirs.back(), "more-docs");
    EXPECT_TRUE(ft::is_enabled(ft::table(), ft::retrieval));
    run("/rag off");
    EXPECT_EQ(take_out(), "  rag: off dirs=0\n");
    EXPECT_TRUE(args.rag_dirs.empty());
    EXPECT_FALSE(ft::is_enabled(ft::table(), ft::retrieval));
    // After cluster, distributed is on and the router is still on from above; critic off leaves
    // the same line, so both prints are identical.
    run("/features cluster");
    run("/features critic off");
    EXPECT_EQ(take_out(),
              "  sandbox=off distributed=on trajectory=off critic=off router=on rag=off\n"
              "  sandbox=off distributed=on trajectory=off critic=off router=on rag=off\n");
    // An unknown feature is reported on err and the unchanged status is still printed on out.
    run("/features warp on");
    EXPECT_EQ(take_err(), "unknown feature: warp\n");
    EXPECT_EQ(take_out(), "  sandbox=off distributed=on trajectory=off critic=off router=on rag=off\n");
    run("/trajectory off");
    EXPECT_EQ(take_out(), "  trajectory: off\n  usage: /trajectory <path.jsonl> | off\n");

    for (std::uint32_t i = 0; i < ft::kAreaCount; ++i) ft::set_enabled(ft::table(), i, before[i]);
}

// With no run policy built, /permissions reports the default ask mode and an untrusted folder.
TEST_F(ReplCommands, PermissionsInitAndProfilesWithoutAPolicyOrStore) {
    ASSERT_EQ(vesko::cli::current_run_policy(), nullptr) << "no run policy is built in this test process";
    run("/permissions");
    const std::string perms = take_out();
    EXPECT_NE(perms.find("  run mode:   ask (source: default)\n"), std::string::npos) << perms;
    EXPECT_NE(perms.find(" (not trusted)\n"), std::string::npos) << perms;
    // Approvals: asked at a terminal; with standard input piped the console's
    // confirmer denies without asking, and /permissions says so.
    dispatcher().confirmer = [](const vesko::perm::PermissionRequest&) { return vesko::perm::AskReply{}; };
    for (const bool console : {true, false}) {
        context.stdin_console = console;
        run("/permissions");
        const std::string shown = take_out();
        EXPECT_NE(shown.find(console ? "  approvals:  prompts on this terminal\n"
                                     : "  approvals:  none: tools that need approval are denied\n"),
                  std::string::npos)
            << shown;
    }
    context.stdin_console = true;

    vt::TempDir config_dir;
    // An empty config folder leaves /mcp with no servers of any kind.
    vt::ScopedEnv config("VESKO_CONFIG_DIR", config_dir.str().c_str());
    run("/mcp");
    EXPECT_EQ(take_out(), "  Configured MCP servers (0):  connected: 0, 0 total MCP tools\n"
                          "  (no .mcp.json / user config / plugin MCP servers found)\n"
                          "  (use `--mcp-auth <server>` for the OAuth flow on remote http/sse servers)\n");

    // With no_hooks set, /init stops at the hooks step and says why.
    args.no_hooks = true;
    run("/init");
    EXPECT_EQ(take_out(), "  /init: hooks skipped (--no-hooks)\n");

    // An empty profile store of a home of the test's own.
    vt::TempDir vesko_home;
    // An empty VESKO_HOME means the profile does not exist, so nothing is applied, state.model is
    // untouched and /models prints nothing.
    vt::ScopedEnv env("VESKO_HOME", vesko_home.str().c_str());
    const std::string model_before = state.model;
    run("/profile nosuch");
    const std::string o = take_out();
    EXPECT_EQ(o.find("effective next prompt"), std::string::npos) << o;
    EXPECT_EQ(state.model, model_before);
    run("/models");
    EXPECT_EQ(take_out(), "");
}

}  // namespace

namespace {

// n1 has no transport given and w1 is an http node at port 9 of the local host; the probe reports
// n1 online and w1 offline.
TEST_F(ReplCommands, ClusterReadsAFleetAndProbesItsNodes) {
    vt::write_text(project / "fleet.json",
                   R"({"name":"lab","nodes":[{"id":"n1","max_parallel":2,"weight":2},
                                             {"id":"w1","transport":"http","address":"http://127.0.0.1:9"}]})");
    vt::write_text(project / "bad.json", "{oops");
    vt::write_text(project / "empty.json", R"({"nodes":[]})");
    const std::string fleet = (project / "fleet.json").string();
    struct Row {
        std::string line;
        std::string output;
    };
    // Errors come in order: no path gives usage, an unopenable path names it, a non-regular file
    // is refused before reading, bad JSON and an empty node list are rejected. A trailing word
    // other than status prints only the summary, while none or status also probes each node.
    const Row rows[] = {
        {"/cluster", "  usage: /cluster <fleet.json> [status]\n"},
        {"/cluster " + (project / "missing.json").string(), "  cannot open: " + (project / "missing.json").string() + "\n"},
        {"/cluster " + (project / "bad.json").string(), "  invalid fleet JSON\n"},
        // A device is refused, not read without end.
        {"/cluster /dev/zero", "  cannot open: /dev/zero (not a regular file)\n"},
        {"/cluster " + (project / "empty.json").string(), "  invalid fleet: fleet has no nodes\n"},
        {"/cluster " + fleet + " deploy", "  fleet: lab  nodes=2  capacity=8\n"},
        {"/cluster " + fleet, "  fleet: lab  nodes=2  capacity=8\n    n1 -> online\n    w1 -> offline\n"},
        {"/cluster " + fleet + " status", "  fleet: lab  nodes=2  capacity=8\n    n1 -> online\n    w1 -> offline\n"},
    };
    for (const auto& row : rows) {
        run(row.line);
        EXPECT_EQ(take_out(), row.output) << row.line;
    }
}

}  // namespace
