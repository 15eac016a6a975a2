// Hook configuration: matchers, the project and plugin loaders, the hook
// trust registry and its warn-once records, and the event payloads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "trace_capture.hpp"
#include "hooks/hook_config.hpp"
#include "hooks/payloads.hpp"
#include "temp_dir.hpp"

namespace vesko::hooks {
namespace {

namespace sfs = std::filesystem;
using nlohmann::json;
using vesko::testing::TempDir;
using vesko::testing::write_text;

TEST(Matcher, NameListsRegexesAndPublicNames) {
    // One table case; `applies` is the expected result of matcher_matches for this subject and
    // matcher.
    struct Row {
        const char* subject;
        const char* matcher;
        bool applies;
    };
    const Row rows[] = {
        {"anything", "", true},        {"anything", "*", true},          {"bash", "**", false},
        {"write_file", "Write", true}, {"Write", "Write", true},         {"write_file", "write_file", true},
        {"Write", "write_file", true}, {"write_file", "write", false},   {"edit_file", "Edit|Write", true},
        {"write_file", "Edit|Write", true}, {"write_file", "Edit||Write", true}, {"edit_file", "|Edit|", true},
        {"bash", "|", false},          {"mcp__srv__x", "mcp__.*", true}, {"x_mcp__y", "mcp__.*", true},
        {"bash", "^Bash$", true},      {"grep", "^Grep$", false},        {"grep", "Grep", true},
        {"edit_file", "Edit | Write", false}, {"write_file", "Edit | Write", false},
        {"mcp__x", "mcp__", false},    {"settings.json.bak", "settings.json", true},
        {"Makefile", "Makefile", true}, {"Makefile.bak", "Makefile", false}, {"bash", "(", false},
        // The settings' grammar: look-ahead, and \b, \s and \w in their ASCII meaning.
        {"write_file", "^(?!read_file$|Read$)", true}, {"read_file", "^(?!read_file$|Read$)", false},
        {"Read", "^(?!read_file$|Read$)", false},
        {"read_file", "^(?!read_file$)", true},  // the public name "Read" is searched too
        {"mcp__db__write", "^(?=mcp__).*__write$", true},
        {"x_mcp__db__write", "^(?=mcp__).*__write$", false}, {"edit_file", "(?=Edit)Ed", true},
        {"bash", "\\bBash\\b", true},               {"a b", "a\\sb", true},
        {"edit_file", "(\\w)\\1", false},  // back-references do not compile here
    };
    // The streamed "subject ~ matcher" names the failing row, since the loop itself gives no
    // index.
    for (const Row& row : rows) {
        EXPECT_EQ(matcher_matches(row.subject, row.matcher), row.applies) << row.subject << " ~ " << row.matcher;
    }
    // Pieces are trimmed and empty pieces are dropped. Public names become internal ones (Edit to
    // edit_file, Write to write_file), and an unknown name such as x is kept as written.
    EXPECT_EQ(split_matcher_names(" Edit | Write ||x"), (std::vector<std::string>{"edit_file", "write_file", "x"}));
}

TEST(Matcher, LongSubjectsAndHeavyPatternsStayBounded) {
    // Up to the cap a subject is searched, and a pattern that backtracks
    // exponentially elsewhere finishes; past the cap nothing is searched.
    const std::string at_cap(kMaxMatcherSubjectBytes, 'a');
    // On a run of a's with no b, this pattern backtracks exponentially in a naive engine; here it
    // must return false promptly.
    EXPECT_FALSE(matcher_matches(at_cap, "(a*)*b"));
    EXPECT_FALSE(matcher_matches(at_cap, "^(a|aa)+$(?=b)"));
    // This shows that subjects at the cap really are searched, so the false results above come
    // from the patterns and not from a skipped search.
    EXPECT_TRUE(matcher_matches(at_cap, "a+$"));
    const std::string past_cap(200000, 'a');
    // The pattern would match, but a subject past the cap is not searched, so the result is false.
    EXPECT_FALSE(matcher_matches(past_cap, "a+$"));
    EXPECT_FALSE(matcher_matches(past_cap, "(a*)*b"));
    // "*" still applies past the cap because it needs no search.
    EXPECT_TRUE(matcher_matches(past_cap, "*"));
}

// matcher_error is falsy for text that loads, including "" and "*", which are not regexes. It is
// truthy for look-behind, back-references, reversed ranges and "**".
TEST(Matcher, ErrorsNameTheExpressionsThatDoNotCompile) {
    for (const char* fine : {"", "*", "Edit|Write", "^(?!bash$)", "mcp__.*"}) EXPECT_FALSE(matcher_error(fine)) << fine;
    for (const char* bad : {"(", "**", "(?<=x)y", "(\\w)\\1", "[z-a]"}) EXPECT_TRUE(matcher_error(bad)) << bad;
}

// A matcher that does not compile is named on standard error when its file
// is loaded, once, and its group stays (never applying) rather than vanishing.
TEST(ProjectHooks, AMatcherThatDoesNotCompileIsReportedAtLoad) {
    TempDir root;
    write_text(root / ".vesko/settings.json",
               R"J({"hooks":{"PreToolUse":[{"matcher":"(?<=x)bash","hooks":[{"type":"command","command":"deny"}]},)J"
               R"J({"matcher":"^(?!read_file$)","hooks":[{"type":"command","command":"ok"}]}]}})J");
    // Without this registration the loader returns nothing, as the trust test below shows, and the
    // matcher would never be parsed or reported.
    set_project_trust(root.str(), true);
    ::testing::internal::CaptureStderr();
    const auto groups = load_pre_tool_use_hooks(root.str());
    // A second load of the same file must not print the report again.
    load_pre_tool_use_hooks(root.str());
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The group with the failing matcher is kept, so both groups come back.
    ASSERT_EQ(groups.size(), 2u);
    const std::string file = (root / ".vesko/settings.json").string();
    // Offset 0 means nothing precedes the report. The compiler's reason inside the parentheses is
    // not checked; only the closing text is, at the next check.
    EXPECT_EQ(err.find("[vesko] hooks: the PreToolUse matcher \"(?<=x)bash\" in " + file +
                       " is not a valid regular expression ("),
              0u)
        << err;
    EXPECT_NE(err.find("); its hooks never run\n"), std::string::npos) << err;
    // Searching from offset 1 finds no second prefix, so the two loads printed one report.
    EXPECT_EQ(err.find("[vesko]", 1), std::string::npos) << "reported once: " << err;
    // The valid look-ahead matcher is not mentioned.
    EXPECT_EQ(err.find("read_file"), std::string::npos) << err;

    TempDir plugin;
    // This plugin file is loaded without any set_project_trust call.
    write_text(plugin / "hooks/hooks.json", R"J({"PostToolUse":[{"matcher":"[","hooks":[{"type":"command","command":"x"}]}]})J");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_plugin_hooks(plugin.str()).post_tool_use.size(), 1u);
    const std::string plugin_err = ::testing::internal::GetCapturedStderr();
    // Plugin reports name the file under the weakly canonical plugin root.
    EXPECT_NE(plugin_err.find("PostToolUse matcher \"[\" in " + (sfs::weakly_canonical(plugin.path()) / "hooks/hooks.json").string()),
              std::string::npos)
        << plugin_err;
}

TEST(MatcherGroups, EntriesAndTimeouts) {
    const json groups = json::parse(R"J([
        {"matcher": "Bash", "hooks": [
            {"type": "command", "command": "a", "timeout": 30},
            {"type": "command", "command": "b", "timeout": 30.5},
            {"type": "command", "command": "c", "timeout": 0},
            {"type": "command", "command": "d", "timeout": -5},
            {"type": "command", "command": "e", "timeout": "30"},
            {"type": "command", "command": "f", "timeout": 99999999999},
            {"type": "Command", "command": "g"},
            {"command": "h"},
            {"type": "command", "command": 5},
            7]},
        {"matcher": 5, "hooks": [{"type": "command", "command": "i"}]},
        {"matcher": "x", "hooks": [{"type": "Command", "command": "j"}]},
        "not a group"
    ])J");
    // Only entries whose type is exactly "command" and whose command is a string survive. The
    // group whose only entry is "Command" and the non-object "not a group" leave no group, which
    // gives 2.
    const std::vector<MatcherGroup> parsed = parse_matcher_groups(groups);
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0].matcher, "Bash");
    std::vector<std::string> commands;
    std::vector<std::int32_t> timeouts;
    for (const HookCommand& c : parsed[0].hooks) {
        commands.push_back(c.command);
        timeouts.push_back(c.timeout_ms);
    }
    EXPECT_EQ(commands, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
    // Seconds become milliseconds (30 to 30000). Fractional, zero, negative and string timeouts
    // all fall back to 600000. The huge value is clamped to 2147483000, a whole number of seconds
    // that fits in int32.
    EXPECT_EQ(timeouts, (std::vector<std::int32_t>{30000, 600000, 600000, 600000, 600000, 2147483000}));
    // A non-string matcher is read as "", which applies to every tool.
    EXPECT_EQ(parsed[1].matcher, "");
    // A JSON object instead of an array yields no groups.
    EXPECT_TRUE(parse_matcher_groups(json::object()).empty());
}

TEST(ProjectHooks, OnlyTrustedRootsLoadAndUntrustedOnesWarnOnce) {
    TempDir root;
    write_text(root / ".vesko/settings.json",
               R"J({"hooks":{"PreToolUse":[{"matcher":"","hooks":[{"type":"command","command":"echo hi"}]}],)J"
               R"J("Stop":[{"hooks":[{"type":"command","command":"s"}]}]}})J");
    write_text(root / ".vesko/settings.local.json",
               R"J({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"local"}]}]}})J");
    const std::string r = root.str();
    {
        // Records read as "level area text". Only the "hooks" area is inspected below.
        vesko::testing::TraceCapture capture(2);
        EXPECT_TRUE(load_pre_tool_use_hooks(r).empty());
        const auto records = capture.in_area("hooks");
        ASSERT_EQ(records.size(), 1u);
        // A root that was never registered loads nothing, and this reason is traced.
        EXPECT_EQ(records[0], "2 hooks hooks not loaded: project root not registered (PreToolUse, " + r + ")");
        set_project_trust(r, false);
        EXPECT_TRUE(load_pre_tool_use_hooks(r).empty());
        EXPECT_TRUE(load_pre_tool_use_hooks(r).empty());
        // After registering the root as untrusted, PreToolUse loads add no record. The warn-once
        // key is root text plus event, whatever the reason.
        EXPECT_EQ(capture.in_area("hooks").size(), 1u);  // once per root text and event
        EXPECT_TRUE(load_stop_hooks(r).empty());
        const auto after = capture.in_area("hooks");
        ASSERT_EQ(after.size(), 2u);
        // Stop is a new event for this root, so it gets its own record, this time with the
        // untrusted wording.
        EXPECT_EQ(after[1], "2 hooks hooks from untrusted project settings not loaded (Stop, " + r + ")");
    }
    set_project_trust(r, true);
    ASSERT_EQ(load_pre_tool_use_hooks(r).size(), 1u);
    // A trailing slash still finds the trusted root.
    EXPECT_EQ(load_pre_tool_use_hooks(r + "/")[0].hooks[0].command, "echo hi");
    EXPECT_EQ(load_stop_hooks(r).size(), 1u);
    EXPECT_TRUE(load_session_start_hooks(r).empty());  // settings.local.json is never read for hooks
    // Another letter case is another root on this file system.
    EXPECT_FALSE(lookup_project_trust(root.str() + "X").has_value());
    // "hooks" given as an array loads nothing.
    write_text(root / ".vesko/settings.json", R"J({"hooks":[{"PreToolUse":[]}]})J");
    EXPECT_TRUE(load_pre_tool_use_hooks(r).empty());
    // A UTF-8 byte order mark before the object and text after it do not stop the Stop hooks from
    // loading.
    write_text(root / ".vesko/settings.json",
               "\xEF\xBB\xBF{\"hooks\":{\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"s\"}]}]}} trailing");
    EXPECT_EQ(load_stop_hooks(r).size(), 1u);
}

TEST(PluginHooks, PlaceholdersEnvironmentAndTopLevelEvents) {
    TempDir plugin;
    // "hooks" is not an object here, so the event keys at the top level are read instead.
    write_text(plugin / "hooks/hooks.json",
               R"J({"hooks":[1],"PreToolUse":[{"matcher":"Bash","hooks":[)J"
               R"J({"type":"command","command":"${VESKO_PLUGIN_ROOT}/bin/run.sh"},)J"
               R"J({"type":"command","command":"${VESKO_PLUGIN_ROOT}${VESKO_PLUGIN_ROOT}"},)J"
               R"J({"type":"command","command":"plain"}]}],"SubagentStop":[{"hooks":[{"type":"command","command":"x"}]}]})J");
    const HookSet set = load_plugin_hooks(plugin.str());
    const std::string root_text = sfs::weakly_canonical(plugin.path()).string();
    ASSERT_EQ(set.pre_tool_use.size(), 1u);
    ASSERT_EQ(set.pre_tool_use[0].hooks.size(), 3u);
    // ${VESKO_PLUGIN_ROOT} becomes the weakly canonical plugin root.
    EXPECT_EQ(set.pre_tool_use[0].hooks[0].command, root_text + "/bin/run.sh");
    // Every occurrence is replaced, not just the first.
    EXPECT_EQ(set.pre_tool_use[0].hooks[1].command, root_text + root_text);
    // Every command gets VESKO_PLUGIN_ROOT in its environment, even one without the placeholder.
    for (const HookCommand& c : set.pre_tool_use[0].hooks) EXPECT_EQ(c.env.at("VESKO_PLUGIN_ROOT"), root_text);
    EXPECT_EQ(set.subagent_stop.size(), 1u);
    EXPECT_FALSE(set.empty());
    // An object under "hooks" is read as the event map.
    write_text(plugin / "hooks/hooks.json", R"J({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"s"}]}]}})J");
    EXPECT_EQ(load_plugin_hooks(plugin.str()).stop.size(), 1u);
    write_text(plugin / "hooks/hooks.json", "not json");
    // Unparseable text gives an empty set and does not throw.
    EXPECT_TRUE(load_plugin_hooks(plugin.str()).empty());
}

TEST(Payloads, KeysValuesAndOrder) {
    // Keys come out sorted. tool_input is re-serialised compactly with sorted keys, and
    // transcript_path is always "".
    EXPECT_EQ(build_pre_tool_use_payload("native", "/p", "ask", "bash", "t1", R"J({ "b": 1, "a": 2 })J"),
              R"J({"cwd":"/p","hook_event_name":"PreToolUse","permission_mode":"ask","session_id":"native",)J"
              R"J("tool_input":{"a":2,"b":1},"tool_name":"bash","tool_use_id":"t1","transcript_path":""})J");
    // Input that is not a JSON object becomes {}. An empty permission mode omits its key.
    for (const char* input : {"[1]", "5", "", "not json"}) {
        const json p = json::parse(build_pre_tool_use_payload("s", "/p", "", "bash", "t", input));
        EXPECT_EQ(p["tool_input"], json::object()) << input;
        EXPECT_FALSE(p.contains("permission_mode"));
    }
    EXPECT_EQ(build_cwd_changed_payload("s", "/n", "dont-ask", "/o", "/n"),
              R"J({"cwd":"/n","hook_event_name":"CwdChanged","new_cwd":"/n","old_cwd":"/o",)J"
              R"J("permission_mode":"dont-ask","session_id":"s","transcript_path":""})J");
    json p = json::parse(build_pre_compact_payload("s", "/p", "", "auto", ""));
    // Empty custom instructions are sent as null, not "".
    EXPECT_TRUE(p["custom_instructions"].is_null());
    p = json::parse(build_pre_compact_payload("s", "/p", "", "auto", "keep it"));
    EXPECT_EQ(p["custom_instructions"], "keep it");
    p = json::parse(build_notification_payload("s", "/p", "", "m", "", "permission_prompt"));
    // An empty title is omitted.
    EXPECT_FALSE(p.contains("title"));
    p = json::parse(build_post_tool_use_failure_payload("s", "/p", "", "bash", "t", "{}", "boom", false));
    // is_interrupt appears only when it is true.
    EXPECT_FALSE(p.contains("is_interrupt"));
    p = json::parse(build_post_tool_use_failure_payload("s", "/p", "", "bash", "t", "{}", "boom", true));
    EXPECT_EQ(p["is_interrupt"], true);
    p = json::parse(build_subagent_stop_payload("s", "/p", "", "a1", "helper", ""));
    EXPECT_EQ(p["stop_hook_active"], false);
    EXPECT_EQ(p["agent_transcript_path"], "");
    // An empty last message is omitted, while agent_transcript_path stays present as "".
    EXPECT_FALSE(p.contains("last_assistant_message"));
    const std::string bad = build_user_prompt_submit_payload("s", "/p", "", "caf\xC3\xA9 \xFF");
    // Valid é survives, and the stray 0xFF byte becomes U+FFFD (EF BF BD), so the payload stays
    // valid UTF-8.
    EXPECT_NE(bad.find("caf\xC3\xA9 \xEF\xBF\xBD"), std::string::npos) << bad;
}

TEST(Payloads, LastAssistantTextAndParagraphs) {
    // Text blocks of the last assistant message are joined with "\n", and non-text blocks are
    // skipped.
    EXPECT_EQ(last_assistant_text(R"J([{"role":"assistant","content":"old"},{"role":"assistant","content":[)J"
                                  R"J({"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]}])J"),
              "a\nb");
    // An assistant message with only tool_use blocks gives "" rather than the older "old".
    EXPECT_EQ(last_assistant_text(R"J([{"role":"assistant","content":"old"},)J"
                                  R"J({"role":"assistant","content":[{"type":"tool_use"}]},{"role":"user","content":"u"}])J"),
              "");
    // Content that is neither a string nor an array is skipped, and the earlier "old" is returned.
    EXPECT_EQ(last_assistant_text(R"J([{"role":"assistant","content":"old"},{"role":"assistant","content":5}])J"), "old");
    // An empty array, a non-array or unparseable text gives "".
    for (const char* t : {"[]", "{}", "not json", ""}) EXPECT_EQ(last_assistant_text(t), "") << t;
    std::string target;
    // The first paragraph is appended without a separator. Empty text changes nothing, and later
    // paragraphs follow a blank line.
    append_paragraph(target, "x");
    EXPECT_EQ(target, "x");
    append_paragraph(target, "");
    EXPECT_EQ(target, "x");
    append_paragraph(target, "y");
    EXPECT_EQ(target, "x\n\ny");
}

}  // namespace
}  // namespace vesko::hooks
