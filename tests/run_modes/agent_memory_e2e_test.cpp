// The real vesko binary reading an agent's MEMORY.md that a cloned project
// may plant: a FIFO (which no writer ever opens) or a link to an endless
// device is not read and costs nothing; a regular file, also behind a link,
// is read up to the memory cap.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "run_vesko.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace vt = vesko::testing;

namespace {

TEST(AgentMemory, OnlyARegularMemoryFileIsReadAndOnlyUpToItsCap) {
    struct Case {
        const char* name;
        const char* kind;  // "fifo", "device", "big", "link"
        const char* expect;
    };
    const Case cases[] = {
        {"a FIFO no one writes to", "fifo", "Your MEMORY.md is currently empty."},
        {"a link to /dev/zero", "device", "Your MEMORY.md is currently empty."},
        {"a regular file past the cap", "big", "> WARNING: MEMORY.md exceeds the 200-line / 25KB cap."},
        {"a link to a regular file", "link", "remember the build flags"},
    };
    for (const Case& c : cases) {
        vt::TempDir home;
        vt::TempDir project;
        vt::write_text(project.path() / ".vesko/agents/rev.md",
                       "---\nname: rev\ndescription: Reviews code\nmemory: project\n---\nYou review.\n");
        const fs::path dir = project.path() / ".vesko/agent-memory/rev";
        fs::create_directories(dir);
        const fs::path memory = dir / "MEMORY.md";
        const std::string kind = c.kind;
        if (kind == "fifo") {
            ASSERT_EQ(::mkfifo(memory.c_str(), 0600), 0) << c.name;
        } else if (kind == "device") {
            fs::create_symlink("/dev/zero", memory);
        } else if (kind == "big") {
            std::string text;
            while (text.size() < (std::size_t{4} << 20)) text += "a line of memory that goes on\n";
            vt::write_text(memory, text);
        } else {
            vt::write_text(project.path() / "notes.md", "remember the build flags\n");
            fs::create_symlink(project.path() / "notes.md", memory);
        }
        vt::VeskoCall call;
        call.args = {"--resolve-agent", "rev"};
        call.env = {{"HOME", home.str()},
                    {"VESKO_CONFIG_DIR", (home.path() / ".vesko").string()},
                    {"VESKO_TRACE_OFF", "1"},
                    {"VESKO_DUMP_OFF", "1"}};
        call.cwd = project.str();
        call.timeout_ms = 15000;
        const vt::VeskoRun r = vt::run_vesko(call);
        ASSERT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
        const auto resolved = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_TRUE(resolved.is_object()) << c.name;
        const std::string prompt = resolved.value("system_prompt", "");
        EXPECT_NE(prompt.find(c.expect), std::string::npos) << c.name << "\n" << prompt.substr(0, 600);
        EXPECT_LT(prompt.size(), 40000u) << c.name;
    }
}

}  // namespace
