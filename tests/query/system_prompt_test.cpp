/*
 * Checks the system prompt builder: the default sections, their order and the single blank line
 * between them, and the two bullet forms. It also covers the optional canvas and tool-guidance
 * sections, the model and knowledge-cutoff lines, the environment and shell lines, the environment
 * probed from this machine, and the list helpers. Most cases start from one fixed set of Linux
 * options and assert exact substrings.
 */
#include "query/system_prompt.hpp"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/shell.hpp"
#include "run_command.hpp"

namespace {

using namespace vesko::prompt;

// Fixed values keep the built prompt independent of the machine running the tests, so exact
// substrings can be asserted.
SystemPromptOptions linux_options() {
    SystemPromptOptions o;
    o.working_dir = "/work/project";
    o.model = "claude-sonnet-4-6";
    o.platform = "linux";
    o.shell = "/bin/bash";
    o.os_version = "Linux 6.1.0";
    return o;
}

// Headings of the prompt's sections, in order.
std::vector<std::string> headings(const std::string& prompt) {
    std::vector<std::string> out;
    std::istringstream in(prompt);
    std::string line;
    while (std::getline(in, line)) {
        // Only lines starting with "# " count, so "##" sub-headings and bullet lines are skipped.
        if (line.rfind("# ", 0) == 0) out.push_back(line);
    }
    return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(SystemPrompt, DefaultSectionsInOrderJoinedByOneBlankLine) {
    const std::string prompt = build_system_prompt(linux_options());
    // The prompt begins with a newline before the intro sentence; rfind at position 0 works as a
    // starts-with test.
    EXPECT_EQ(prompt.rfind("\nYou are an interactive agent that helps users with software engineering tasks.", 0), 0u);
    EXPECT_EQ(headings(prompt),
              (std::vector<std::string>{"# System", "# Doing tasks", "# Executing actions with care",
                                        "# Using your tools", "# Tone and style", "# Output efficiency",
                                        "# Environment"}));
    for (const char* heading : {"# System", "# Doing tasks", "# Executing actions with care", "# Using your tools",
                                "# Tone and style", "# Output efficiency", "# Environment"}) {
        // Searching for the heading between newlines finds it only as a whole line. The two
        // characters before it must be newlines and the third must not, which means exactly one
        // blank line.
        const std::size_t at = prompt.find(std::string("\n") + heading + "\n");
        ASSERT_NE(at, std::string::npos) << heading;
        EXPECT_EQ(prompt.substr(at - 1, 2), "\n\n") << heading;
        EXPECT_NE(prompt[at - 2], '\n') << heading << ": more than one blank line";
    }
    EXPECT_FALSE(contains(prompt, "# Canvas"));
    EXPECT_TRUE(contains(prompt, "TodoWrite"));
    const std::string tail = "Vesko is a command-line agent.";
    // The prompt ends on this sentence with no trailing newline.
    EXPECT_EQ(prompt.substr(prompt.size() - tail.size()), tail);
    // Every list line is a bullet or sub-bullet of the two fixed forms.
    std::istringstream in(prompt);
    std::string line;
    while (std::getline(in, line)) {
        // A line whose dash comes after zero to two spaces must use one of the two forms, so a
        // dash at column 0, or a dash with no space after it, fails.
        if (line.rfind("-", 0) == 0 || line.rfind(" -", 0) == 0 || line.rfind("  -", 0) == 0) {
            EXPECT_TRUE(line.rfind(" - ", 0) == 0 || line.rfind("  - ", 0) == 0) << line;
        }
    }
}

TEST(SystemPrompt, OptionalSections) {
    SystemPromptOptions o = linux_options();
    o.canvas = true;
    std::vector<std::string> h = headings(build_system_prompt(o));
    auto index = [&](const char* name) { return std::find(h.begin(), h.end(), name) - h.begin(); };
    // Canvas must sit directly between the tool section and the tone section.
    EXPECT_EQ(index("# Canvas"), index("# Using your tools") + 1);
    EXPECT_EQ(index("# Tone and style"), index("# Canvas") + 1);

    o = linux_options();
    o.minimal_tool_guidance = true;
    o.task_tracking = false;
    std::string prompt = build_system_prompt(o);
    // Minimal guidance without task tracking drops the tool section entirely, and the section
    // before it then meets the tone section across one blank line.
    EXPECT_FALSE(contains(prompt, "# Using your tools"));
    EXPECT_TRUE(contains(prompt, "measure twice, cut once.\n\n# Tone and style\n"));

    o.task_tracking = true;
    const std::string section = using_tools_section(o);
    EXPECT_EQ(section.rfind("# Using your tools\n - ", 0), 0u);
    // With minimal guidance and task tracking, the section is just its heading and one bullet: a
    // single newline and no trailing one.
    EXPECT_EQ(std::count(section.begin(), section.end(), '\n'), 1);
    EXPECT_TRUE(contains(section, "TodoWrite"));

    o.minimal_tool_guidance = false;
    o.task_tracking = false;
    EXPECT_FALSE(contains(using_tools_section(o), "TodoWrite"));
}

TEST(SystemPrompt, ModelAndKnowledgeCutoffLines) {
    struct Case {
        const char* model;
        const char* cutoff;
    } cases[] = {
        {"claude-sonnet-4-6", "August 2025"},
        {"eu-west-claude-sonnet-4-6-v1:0", "August 2025"},
        {"claude-sonnet-4-5-20250929", "January 2025"},
        {"claude-haiku-4-5", "February 2025"},
        {"claude-haiku-4-anything", "February 2025"},
        {"claude-opus-4-6", "May 2025"},
        {"claude-opus-4-5", "May 2025"},
        {"claude-opus-4-1", "January 2025"},
        {"CLAUDE-SONNET-4-6", ""},
        {"gpt-4o", ""},
        {"", ""},
    };
    // The cutoff is found for region-prefixed and date-suffixed ids and for any haiku-4 id, but
    // not for an upper-case id. The model line appears for any non-empty model, and the cutoff
    // line only when a cutoff is known.
    for (const Case& c : cases) {
        EXPECT_EQ(knowledge_cutoff(c.model), c.cutoff) << c.model;
        SystemPromptOptions o = linux_options();
        o.model = c.model;
        const std::string env = environment_section(o);
        EXPECT_EQ(contains(env, " - You are powered by the model "), *c.model != '\0') << c.model;
        if (*c.model) EXPECT_TRUE(contains(env, std::string("the model ") + c.model + ".\n")) << c.model;
        EXPECT_EQ(contains(env, "Assistant knowledge cutoff is "), *c.cutoff != '\0') << c.model;
        if (*c.cutoff) EXPECT_TRUE(contains(env, std::string(" - Assistant knowledge cutoff is ") + c.cutoff + ".\n"));
    }
}

TEST(SystemPrompt, EnvironmentLines) {
    SystemPromptOptions o = linux_options();
    o.is_git_repo = true;
    const std::string env = environment_section(o);
    // The expected opening keeps a space before the first newline, and puts the READ tools
    // sub-bullet right after the working directory.
    EXPECT_EQ(env.rfind("# Environment\nYou have been invoked in the following environment: \n"
                        " - Primary working directory: /work/project\n  - READ tools ",
                        0),
              0u);
    EXPECT_TRUE(contains(env, "\n  - Is a git repository: true\n - Platform: linux\n - Shell: /bin/bash"));
    EXPECT_TRUE(contains(env, "\n - OS Version: Linux 6.1.0\n"));
    EXPECT_TRUE(contains(env, "  - WRITE tools (write_file/edit_file/document_generate) ARE confined to this "
                              "directory (plus any additional working directories)."));
    // The section ends on a period, with no trailing newline.
    EXPECT_EQ(env.back(), '.');
    EXPECT_FALSE(contains(env, "powershell"));
}

// The shell note and the tool guidance both follow the shell the bash tool
// runs, so they never disagree (a POSIX shell is never described as cmd.exe,
// and no note tells the model to write Unix syntax for cmd.exe).
TEST(SystemPrompt, ShellGuidanceFollowsTheRealShell) {
    struct Case {
        const char* shell;
        const char* platform;
        const char* shell_line;
        const char* tool_hint;
    } cases[] = {
        {"/bin/bash", "linux", " - Shell: /bin/bash (use POSIX shell syntax", "through /bin/bash, a POSIX shell"},
        {"/bin/sh", "win32", " - Shell: /bin/sh (use POSIX shell syntax", "through /bin/sh, a POSIX shell"},
        {"cmd.exe", "win32", " - Shell: cmd.exe (use cmd.exe batch syntax", "runs cmd.exe (batch syntax only)"},
        {"fish", "Win32", " - Shell: fish\n", "through fish; write commands in its syntax"},
    };
    // A POSIX shell is described as POSIX even on win32, and cmd.exe is told batch syntax. An
    // unrecognised shell such as fish gets its bare name and no syntax note. "/dev/null not NUL"
    // appears in none of these prompts.
    for (const Case& c : cases) {
        SystemPromptOptions o = linux_options();
        o.shell = c.shell;
        o.platform = c.platform;
        const std::string prompt = build_system_prompt(o);
        EXPECT_TRUE(contains(prompt, c.shell_line)) << c.shell;
        EXPECT_TRUE(contains(using_tools_section(o), c.tool_hint)) << c.shell;
        const bool posix = contains(c.shell_line, "POSIX");
        EXPECT_EQ(contains(prompt, "/dev/null not NUL"), false) << c.shell;
        if (posix) EXPECT_FALSE(contains(using_tools_section(o), "cmd.exe (batch")) << c.shell;
    }
}

TEST(SystemPrompt, EnvironmentOfThisMachine) {
    const PromptEnvironment env = system_prompt_environment();
    // This test depends on the host: it expects Linux, a working POSIX shell and uname.
    EXPECT_EQ(env.platform, "linux");
    EXPECT_EQ(env.shell, vesko::os::posix_shell_path());
    // The shell named is the one the bash tool runs, and it really runs.
    const auto echoed = vesko::testing::run_command(env.shell + " -c 'echo ok 2>/dev/null'");
    EXPECT_EQ(echoed.out, "ok\n");
    const auto uname = vesko::testing::run_command("uname -sr");
    ASSERT_EQ(uname.status, 0) << "uname is needed for this test";
    // The uname output ends with a newline, which os_version does not carry.
    EXPECT_EQ(env.os_version + "\n", uname.out);
    // A passed string replaces the probed OS version.
    EXPECT_EQ(system_prompt_environment("Plan9").os_version, "Plan9");

    SystemPromptOptions o;
    o.platform = env.platform;
    o.shell = env.shell;
    o.os_version = env.os_version;
    // Options built only from the probed values, with every other field at its default, still
    // yield the POSIX shell line.
    EXPECT_TRUE(contains(build_system_prompt(o), " - Shell: " + env.shell + " (use POSIX shell syntax"));
}

TEST(SystemPrompt, ListHelpersAndDeterminism) {
    std::string s;
    append_bullet(s, "a");
    append_sub_bullet(s, "b");
    EXPECT_EQ(s, " - a\n  - b\n");
    EXPECT_EQ(build_system_prompt(linux_options()), build_system_prompt(linux_options()));
    // Each section is non-empty and ends without a newline, which the blank-line checks in the
    // first test depend on.
    for (const std::string& section : {intro_section(), system_section(), doing_tasks_section(), canvas_section(),
                                       tone_and_style_section()}) {
        ASSERT_FALSE(section.empty());
        EXPECT_NE(section.back(), '\n');
    }
    EXPECT_TRUE(contains(doing_tasks_section(), "\n  - /help: Get help with using Vesko"));
    EXPECT_TRUE(contains(doing_tasks_section(),
                         " - If the user asks for help or wants to give feedback inform them of the following:\n"));
}

}  // namespace
