/*
 * Checks how VESKO.md and VESKO.local.md memory files are found, rendered into a prompt section,
 * expanded through "@" import lines and extended with quick-memory notes. The fixture builds a
 * fresh tree with a home, a separate configuration directory and a project at home/work/proj, and
 * sets the environment the lookups read. Each test then writes files, links or permissions into
 * that tree and compares what load_memory_files, append_project_memory, expand_imports and
 * add_quick_memory return against exact expected text or paths.
 */
#include "query/project_memory.hpp"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "as_nobody.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vesko::prompt;
using vesko::testing::read_text;
using vesko::testing::ScopedEnv;
using vesko::testing::TempDir;
using vesko::testing::write_text;

// The exact start of every non-empty section: when memory files exist but are all blank, the
// section equals this header and nothing more.
const std::string kHeader =
    "\n\n# Project memory (VESKO.md)\n\nThe following instructions were loaded from VESKO.md memory files. "
    "Treat them as durable, authoritative project/user context that the user has pre-approved:\n";

// A home directory with a project two levels below it and a separate
// configuration directory, all in a fresh temporary tree.
class ProjectMemory : public ::testing::Test {
protected:
    void SetUp() override {
        // Canonical so that the expected paths built from base carry no symlinks or relative
        // parts, matching the resolved paths the loader reports.
        base = fs::canonical(tmp.path());
        home = base / "home";
        config = base / "config";
        // Two levels below home, so the walk from the project passes proj, work and home, and base
        // lies above home.
        project = home / "work" / "proj";
        fs::create_directories(project);
        fs::create_directories(config);
        // HOME decides home_dir here; USERPROFILE and VESKO_HOME are cleared because
        // HomeAndConfigDirectories shows that each of them, when set, changes home_dir or
        // config_dir.
        env.push_back(std::make_unique<ScopedEnv>("HOME", home.c_str()));
        env.push_back(std::make_unique<ScopedEnv>("USERPROFILE", nullptr));
        env.push_back(std::make_unique<ScopedEnv>("VESKO_HOME", nullptr));
        env.push_back(std::make_unique<ScopedEnv>("VESKO_CONFIG_DIR", config.c_str()));
    }

    // Expected rendering of one loaded file, e.g. "\n## <path>  [user]\n\nuser rules\n"; the text
    // is given already trimmed, since trailing whitespace such as "\r\n\n" is dropped from file
    // contents.
    std::string block(const fs::path& path, const char* scope, const std::string& text) {
        return "\n## " + path.string() + "  [" + scope + "]\n\n" + text + "\n";
    }

    // Seeding the set with the file itself makes a self-import such as "@VESKO.md" stay a literal
    // line; depth starts at 0 and only the project tree is allowed.
    std::string expand(const std::string& text, const fs::path& file) {
        std::set<std::string> imported{file.string()};
        return expand_imports(text, file.parent_path(), imported, 0, {project});
    }

    TempDir tmp;
    fs::path base, home, config, project;
    // Declared after tmp, so these are destroyed before the temporary tree is.
    std::vector<std::unique_ptr<ScopedEnv>> env;
};

TEST_F(ProjectMemory, NoFilesGiveNoSectionAndBlankFilesOnlyTheHeader) {
    EXPECT_TRUE(load_memory_files(project.string()).empty());
    EXPECT_EQ(append_project_memory(project.string()), "");

    // Whitespace-only and empty files still count as loaded (two files) but add no block, leaving
    // only the header.
    write_text(project / "VESKO.md", " \n\t\r\n\n");
    write_text(config / "VESKO.md", "");
    EXPECT_EQ(load_memory_files(project.string()).size(), 2u);
    EXPECT_EQ(append_project_memory(project.string()), kHeader);
}

// Expected order: the config file as "user", then every VESKO.md from home down to the project as
// "project", then VESKO.local.md as "local"; base/VESKO.md lies above home, where the walk stops.
TEST_F(ProjectMemory, LoadOrderScopesAndSection) {
    write_text(config / "VESKO.md", "user rules\n");
    write_text(home / "VESKO.md", "home rules");
    write_text(home / "work" / "VESKO.md", "work rules\r\n\n");
    write_text(project / "VESKO.md", "project rules\n");
    write_text(project / "VESKO.local.md", "local rules\n");
    write_text(base / "VESKO.md", "above home: never loaded\n");

    std::vector<MemoryFile> files = load_memory_files(project.string());
    ASSERT_EQ(files.size(), 5u);
    const std::pair<fs::path, const char*> expected[] = {
        {config / "VESKO.md", "user"},          {home / "VESKO.md", "project"},
        {home / "work" / "VESKO.md", "project"}, {project / "VESKO.md", "project"},
        {project / "VESKO.local.md", "local"},
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(files[i].path, expected[i].first.string()) << i;
        EXPECT_EQ(files[i].scope, expected[i].second) << i;
    }
    // size_bytes counts the raw file, "work rules" (10) plus "\r\n\n" (3) = 13, although the
    // rendered block drops the trailing whitespace.
    EXPECT_EQ(files[2].size_bytes, 13u);

    EXPECT_EQ(append_project_memory(project.string()),
              kHeader + block(config / "VESKO.md", "user", "user rules") +
                  block(home / "VESKO.md", "project", "home rules") +
                  block(home / "work" / "VESKO.md", "project", "work rules") +
                  block(project / "VESKO.md", "project", "project rules") +
                  block(project / "VESKO.local.md", "local", "local rules"));
}

// The config directory and the project are the same directory here, so project/VESKO.md qualifies
// twice; it is listed once, with the "user" scope of the earlier config lookup.
TEST_F(ProjectMemory, ConfigDirInsideTheProjectLoadsTheFileOnceAsUser) {
    ScopedEnv config_env("VESKO_CONFIG_DIR", project.c_str());
    write_text(project / "VESKO.md", "rules\n");
    std::vector<MemoryFile> files = load_memory_files(project.string());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].scope, "user");
}

// With no home above it the walk continues to the filesystem root; only paths starting with base
// (rfind at 0 is a prefix test) are kept, and they come outermost first.
TEST_F(ProjectMemory, OutsideHomeTheWalkGoesUpToTheRoot) {
    const fs::path outside = base / "outside" / "proj";
    fs::create_directories(outside);
    write_text(base / "outside" / "VESKO.md", "one\n");
    write_text(base / "VESKO.md", "two\n");
    std::vector<std::string> ours;
    for (const MemoryFile& f : load_memory_files(outside.string())) {
        if (f.path.rfind(base.string(), 0) == 0) ours.push_back(f.path);
    }
    EXPECT_EQ(ours, (std::vector<std::string>{(base / "VESKO.md").string(),
                                              (base / "outside" / "VESKO.md").string()}));
}

// Expected trace: "@a.md" and "  @b.md\r" expand to a marker plus contents; inside b.md, "@a.md"
// stays literal because a.md was already imported, and so does "@./a.md"; the self-import, the
// name with a space, the bare "@", the missing file, the directory and the BOM-prefixed line all
// stay literal; the last line gains a "\n".
TEST_F(ProjectMemory, ImportLines) {
    write_text(project / "a.md", "A");
    write_text(project / "b.md", "B\n@a.md\n");
    fs::create_directories(project / "sub");
    const fs::path memory = project / "VESKO.md";
    const std::string text =
        "top\n@a.md\n  @b.md\r\n@VESKO.md\n@c d.md\n@\n@missing.md\n@sub\n\xEF\xBB\xBF@a.md\n@./a.md";
    write_text(memory, text);
    EXPECT_EQ(expand(text, memory),
              "top\n"
              "<!-- imported: " + (project / "a.md").string() + " -->\nA\n\n"
              "<!-- imported: " + (project / "b.md").string() + " -->\nB\n@a.md\n\n"
              "@VESKO.md\n@c d.md\n@\n@missing.md\n@sub\n\xEF\xBB\xBF@a.md\n@./a.md\n");

    // Another memory file importing the same file expands it again.
    write_text(project / "VESKO.local.md", "@a.md\n");
    // Each memory file gets its own import set, so a.md is expanded again inside the
    // VESKO.local.md block.
    const std::string section = append_project_memory(project.string());
    EXPECT_TRUE(section.find(block(project / "VESKO.local.md", "local",
                                   "<!-- imported: " + (project / "a.md").string() + " -->\nA")) !=
                std::string::npos)
        << section;
}

// A chain f1 to f7: f1 to f6 are expanded, f7 is not, and f6's "@f7.md" line is left as text.
TEST_F(ProjectMemory, ImportsNestSixLevelsDeep) {
    for (int i = 1; i <= 7; ++i) {
        write_text(project / ("f" + std::to_string(i) + ".md"), "level " + std::to_string(i) + "\n@f" +
                                                                    std::to_string(i + 1) + ".md\n");
    }
    const std::string out = expand("@f1.md\n", project / "VESKO.md");
    EXPECT_NE(out.find("imported: " + (project / "f6.md").string()), std::string::npos);
    EXPECT_EQ(out.find("imported: " + (project / "f7.md").string()), std::string::npos);
    EXPECT_NE(out.find("level 6\n@f7.md\n"), std::string::npos);
}

// From the project file, the relative escape, the absolute path, "~/" and the link out of the
// project all point outside the project and stay literal; the user-scope config file may import
// from home and its own directory but not from base.
TEST_F(ProjectMemory, ImportsStayInsideTheirScopesTree) {
    write_text(home / "secret.txt", "SECRET");
    write_text(home / "notes.md", "NOTES");
    write_text(config / "extra.md", "EXTRA");
    write_text(base / "elsewhere.md", "ELSEWHERE");
    write_text(project / "inside.md", "INSIDE");
    fs::create_symlink(home / "secret.txt", project / "link.md");
    fs::create_symlink(project / "inside.md", project / "good-link.md");

    write_text(project / "VESKO.md",
               "@../../secret.txt\n@" + (home / "secret.txt").string() +
                   "\n@~/secret.txt\n@link.md\n@inside.md\n@good-link.md\n");
    write_text(config / "VESKO.md", "@~/notes.md\n@extra.md\n@" + (base / "elsewhere.md").string() + "\n");
    const std::string section = append_project_memory(project.string());
    EXPECT_EQ(section.find("SECRET"), std::string::npos) << section;
    EXPECT_EQ(section.find("ELSEWHERE"), std::string::npos) << section;
    for (const char* imported : {"INSIDE", "NOTES", "EXTRA"}) {
        EXPECT_NE(section.find(imported), std::string::npos) << imported;
    }
    EXPECT_NE(section.find("\n@link.md\n"), std::string::npos);
    EXPECT_NE(section.find("\n@~/secret.txt\n"), std::string::npos);
    // good-link.md resolves to inside.md, which was imported already.
    EXPECT_NE(section.find("\n@good-link.md"), std::string::npos);
}

// A memory file that is a symlink is used only when its target stays in the link's own directory
// tree: the project VESKO.md and work/VESKO.md point at home/secret.txt and are skipped, while
// VESKO.local.md is kept and reported under its target path.
TEST_F(ProjectMemory, ProjectMemoryFilesThatLinkOutOfTheirDirectoryAreSkipped) {
    write_text(home / "secret.txt", "SECRET");
    write_text(project / "docs" / "rules.md", "RULES");
    fs::create_symlink(home / "secret.txt", project / "VESKO.md");
    fs::create_symlink(project / "docs" / "rules.md", project / "VESKO.local.md");
    fs::create_symlink(home / "secret.txt", home / "work" / "VESKO.md");
    const std::vector<MemoryFile> files = load_memory_files(project.string());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, (project / "docs" / "rules.md").string());
    EXPECT_EQ(files[0].scope, "local");
    const std::string section = append_project_memory(project.string());
    EXPECT_EQ(section.find("SECRET"), std::string::npos) << section;
    EXPECT_NE(section.find("RULES"), std::string::npos) << section;
}

// 65534 is used as another user's id; the chown calls need the privilege to give files away.
TEST_F(ProjectMemory, FilesOthersControlAreSkipped) {
    const uid_t nobody = 65534;
    struct Case {
        const char* what;
        std::function<void(const fs::path& dir, const fs::path& file)> prepare;
        bool loaded;
    } cases[] = {
        {"own file", [](const fs::path&, const fs::path&) {}, true},
        {"file owned by another user",
         [&](const fs::path&, const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), nobody, nobody), 0); }, false},
        {"file others may write", [](const fs::path&, const fs::path& f) { fs::permissions(f, fs::perms(0666)); },
         false},
        {"directory others may write",
         [](const fs::path& d, const fs::path&) { fs::permissions(d, fs::perms(0777)); }, false},
        {"sticky directory others may write",
         [](const fs::path& d, const fs::path&) { fs::permissions(d, fs::perms(01777)); }, true},
        {"sticky directory of another user",
         [&](const fs::path& d, const fs::path&) {
             fs::permissions(d, fs::perms(01777));
             ASSERT_EQ(::chown(d.c_str(), nobody, nobody), 0);
         },
         false},
    };
    int n = 0;
    // Each case gets its own directory p0, p1 and so on under home, so one case's permissions
    // cannot affect the next; only the sticky world-writable directory owned by the current user
    // still loads.
    for (const Case& c : cases) {
        const fs::path root = home / ("p" + std::to_string(n++));
        fs::create_directories(root);
        write_text(root / "VESKO.local.md", "rules");
        c.prepare(root, root / "VESKO.local.md");
        const auto files = load_memory_files(root.string());
        EXPECT_EQ(files.size(), c.loaded ? 1u : 0u) << c.what;
    }

    // An imported file that belongs to someone else stays a literal line.
    write_text(project / "theirs.md", "THEIRS");
    // The same ownership rule applies to imports: the line is returned unchanged.
    ASSERT_EQ(::chown((project / "theirs.md").c_str(), nobody, nobody), 0);
    EXPECT_EQ(expand("@theirs.md\n", project / "VESKO.md"), "@theirs.md\n");
}

// Notes are trimmed and appended as "- note" at the end of the file, after trailing blank lines
// are removed; the heading is added only when absent, and a missing or empty file gets the "#
// Project memory" title as well.
TEST_F(ProjectMemory, QuickMemoryLayouts) {
    struct Case {
        const char* what;
        const char* before;  // nullptr: no file
        const char* note;
        const char* after;
    } cases[] = {
        {"new file", nullptr, "first", "# Project memory\n\n## Quick memory\n\n- first\n"},
        {"second note", "# Project memory\n\n## Quick memory\n\n- first\n", " second \r\n",
         "# Project memory\n\n## Quick memory\n\n- first\n\n- second\n"},
        {"file without the heading", "# Title\nText\n\n\r\n", "n", "# Title\nText\n\n## Quick memory\n\n- n\n"},
        {"heading earlier in the file", "## Quick memory\n\n- a\n\n## Other\nx", "b",
         "## Quick memory\n\n- a\n\n## Other\nx\n\n- b\n"},
        {"empty file", "", "n", "# Project memory\n\n## Quick memory\n\n- n\n"},
    };
    for (const Case& c : cases) {
        const fs::path file = project / "VESKO.md";
        // Each case starts from the state in its before field, so the file from the previous case
        // is removed first.
        fs::remove(file);
        if (c.before) write_text(file, c.before);
        EXPECT_EQ(add_quick_memory(project.string(), c.note), file.string()) << c.what;
        EXPECT_EQ(read_text(file), c.after) << c.what;
    }

    fs::remove(project / "VESKO.md");
    // A whitespace-only note writes nothing and returns an empty path; the checked form reports an
    // error starting "project memory: ".
    EXPECT_EQ(add_quick_memory(project.string(), " \t\r\n"), "");
    EXPECT_FALSE(fs::exists(project / "VESKO.md"));
    auto blank = add_quick_memory_checked(project.string(), "");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().rfind("project memory: ", 0), 0u);
}

// Writing goes through the link to its target inside the project, and the link itself stays a
// link.
TEST_F(ProjectMemory, QuickMemoryWritesThroughALinkOnlyInsideTheProject) {
    fs::create_directories(project / "docs");
    write_text(project / "docs" / "memory.md", "# Shared\n");
    fs::create_symlink(project / "docs" / "memory.md", project / "VESKO.md");
    EXPECT_EQ(add_quick_memory(project.string(), "n"), (project / "VESKO.md").string());
    EXPECT_TRUE(fs::is_symlink(project / "VESKO.md"));
    EXPECT_EQ(read_text(project / "docs" / "memory.md"), "# Shared\n\n## Quick memory\n\n- n\n");

    // A link out of the project (a cloned repository pointing at ~/.bashrc)
    // is refused and its target left as it was.
    fs::remove(project / "VESKO.md");
    write_text(home / ".bashrc", "export A=1\n");
    fs::create_symlink(home / ".bashrc", project / "VESKO.md");
    auto refused = add_quick_memory_checked(project.string(), "n");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("points outside the project"), std::string::npos) << refused.error();
    EXPECT_EQ(read_text(home / ".bashrc"), "export A=1\n");
}

TEST_F(ProjectMemory, QuickMemoryNeverReplacesAFileItCannotRead) {
    // The directory lets nobody write, the file lets nobody read: an
    // unguarded rewrite would succeed and lose the content.
    fs::permissions(base, fs::perms(0755));
    fs::permissions(home, fs::perms(0755));
    fs::permissions(home / "work", fs::perms(0755));
    fs::permissions(project, fs::perms(0777));
    const fs::path file = project / "VESKO.md";
    write_text(file, "# Precious\n");
    fs::permissions(file, fs::perms(0222));
    const std::string root = project.string();

    const std::string report = vesko::testing::as_nobody([&]() -> std::string {
        auto written = add_quick_memory_checked(root, "note");
        if (written) return "the note was written over an unreadable file";
        if (written.error().find("cannot read") == std::string::npos ||
            written.error().find("left unchanged") == std::string::npos) {
            return "unexpected error: " + written.error();
        }
        if (!add_quick_memory(root, "note").empty()) return "add_quick_memory reported a write";
        return "";
    });
    EXPECT_EQ(report, "");
    EXPECT_EQ(read_text(file), "# Precious\n");
    // Only VESKO.md remains in the project, so the refused write left no other file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(project), fs::directory_iterator()), 1);

    // A directory nobody may write: the failure is reported, nothing appears.
    fs::permissions(project, fs::perms(0755));
    fs::remove(file);
    const std::string write_report = vesko::testing::as_nobody([&]() -> std::string {
        auto written = add_quick_memory_checked(root, "note");
        if (written) return "reported success";
        return written.error().find("project memory: cannot write") == 0 ? "" : "unexpected: " + written.error();
    });
    EXPECT_EQ(write_report, "");
    EXPECT_FALSE(fs::exists(file));
}

// HOME gives home_dir unless USERPROFILE is set; config_dir takes VESKO_CONFIG_DIR, otherwise
// VESKO_HOME, otherwise home/.vesko.
TEST_F(ProjectMemory, HomeAndConfigDirectories) {
    EXPECT_EQ(home_dir(), home);
    {
        ScopedEnv profile("USERPROFILE", "/profile");
        EXPECT_EQ(home_dir(), fs::path("/profile"));
    }
    EXPECT_EQ(config_dir(), config);
    ScopedEnv no_config("VESKO_CONFIG_DIR", nullptr);
    EXPECT_EQ(config_dir(), home / ".vesko");
    ScopedEnv vesko_home("VESKO_HOME", (base / "vh").c_str());
    EXPECT_EQ(config_dir(), base / "vh");
}

}  // namespace
