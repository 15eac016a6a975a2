// Keeps the libraries layered one way. Every `#include "<folder>/..."` under
// src/ must name the file's own folder or one that its row below allows, and
// every library's CMakeLists may link only the project libraries of its row.
// The rows follow the order in which the subsystems are built: a folder may
// use the ground library and the folders of the subsystems it needs, never a
// later one. A new folder adds its row here. src/app, the program's
// composition root, stands above them all: it alone may use every folder,
// and no folder may use it. Beneath them all stands src/os, the platform
// layer: only it includes the system headers of either platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Allowed = std::map<std::string, std::set<std::string>>;

// The program's entry and the wiring between libraries that may not reach
// each other.
const std::string kCompositionRoot = "app";

// folder -> folders it may include besides itself.
const Allowed& allowed_table() {
    static const Allowed table = [] {
        Allowed t;
        // The platform layer stands beneath everything, the ground library
        // included: it is the one place that calls the operating system.
        t["os"] = {};
        t["base"] = {"os"};
        t["diagnostics"] = {"base", "os"};
        t["platform"] = {"base", "os", "diagnostics"};
        t["model_access"] = {"base", "os", "diagnostics", "platform"};
        t["query"] = {"base", "os", "diagnostics", "platform", "model_access"};
        t["perm"] = {"base", "os", "diagnostics", "platform"};
        // The dispatcher renders plan files as canvases of the artifact store.
        t["agent"] = {"base", "os", "diagnostics", "platform", "model_access", "query", "perm", "artifacts"};
        t["tools"] = t["agent"];
        // document_generate drafts through the section pipeline;
        // document_to_pdf lays its text out with the PDF writer.
        t["tools"].insert({"agent", "settings", "hooks", "agent_defs", "documents"});
        t["settings"] = {"base", "os", "diagnostics", "platform", "perm"};
        t["hooks"] = t["settings"];
        t["hooks"].insert("settings");
        t["cli"] = {"base",     "os",       "diagnostics", "platform", "model_access", "query",    "perm",
                    "agent",    "tools",    "settings",    "hooks",    "agent_defs",   "artifacts", "documents"};
        t["run_modes"] = t["cli"];
        t["run_modes"].insert("cli");
        t["run_modes"].insert({"subagents", "contract", "agent_defs"});
        // The MCP server mode frames its JSON-RPC messages with the MCP
        // client's helpers.
        t["run_modes"].insert("mcp");
        t["run_modes"].insert("artifacts");
        // Prompt retrieval and answer grounding.
        t["run_modes"].insert("retrieval");
        // The agent-engine run hands its turns to the agents bridge.
        t["run_modes"].insert({"agents_bridge", "corvane", "trellis", "delve", "delve/backends", "kv", "memory"});
        // The plan and DAG runs hand their graphs to DAG execution; the REPL's
        // /cluster reads a fleet and probes its nodes; --worker-exec reads and
        // answers the worker wire protocol.
        t["run_modes"].insert({"dag", "cluster"});
        // Sessions and trajectories stand beside the run modes: their REPL
        // commands are registered by the composition root.
        t["sessions"] = t["cli"];
        t["sessions"].insert("cli");
        t["trajectory"] = t["sessions"];
        t["trajectory"].insert("kv");
        t["mcp"] = t["tools"];
        t["plugins"] = t["mcp"];
        t["plugins"].insert("mcp");
        t["agent_defs"] = {"base", "os", "diagnostics", "platform", "model_access", "perm", "settings", "hooks"};
        t["subagents"] = t["tools"];
        t["subagents"].insert({"tools", "settings", "hooks", "agent_defs", "contract"});
        t["contract"] = t["tools"];
        t["contract"].insert({"tools", "settings", "hooks", "agent_defs"});
        t["corvane"] = {"base", "os", "diagnostics"};
        t["trellis"] = {"base", "os", "diagnostics", "corvane"};
        t["delve/backends"] = {"base", "os", "diagnostics", "corvane"};
        t["delve"] = {"base", "os", "diagnostics", "corvane", "trellis", "delve/backends"};
        t["kv"] = {"base", "os", "diagnostics"};
        t["artifacts"] = {"base", "os", "diagnostics", "platform"};
        // The PDF writer replaces its files through the platform's atomic write.
        t["documents"] = {"base", "os", "diagnostics", "platform"};
        t["memory"] = {"base", "os", "diagnostics", "kv"};
        // The bridge runs turns of the frameworks on the turn engine, under
        // the task contract, with the key-value store and long-term memory.
        t["agents_bridge"] = t["contract"];
        t["agents_bridge"].insert({"contract", "corvane", "trellis", "delve", "delve/backends", "kv", "memory"});
        // Remote-agent nodes run as tasks on the worker cluster.
        t["agents_bridge"].insert("cluster");
        // HTTP workers are reached through the HTTP client of model access;
        // map-reduce checkpoints live in a key-value store.
        t["cluster"] = {"base", "os", "diagnostics", "platform", "model_access", "kv"};
        // The asynchronous transport stands on the cluster's records and wire.
        t["cluster_asio"] = t["cluster"];
        t["cluster_asio"].insert("cluster");
        // Retrieval stands on long-term memory's term vectors, the built-in
        // tools' C outline and project file index, the HTTP client and the
        // MCP client's URL policy, and hands provider threads that miss their
        // time-out to the platform's worker drain.
        t["retrieval"] = t["mcp"];
        t["retrieval"].insert({"tools", "mcp", "kv", "memory"});
        // DAG execution stands on the bridge: its nodes run agent turns,
        // tool calls and remote agents, with results in the key-value store.
        t["dag"] = t["agents_bridge"];
        t["dag"].insert({"agents_bridge", "cluster"});
        // The composition root: every folder, and only it.
        std::set<std::string> everything;
        for (const auto& [folder, _] : t) everything.insert(folder);
        t[kCompositionRoot] = everything;
        return t;
    }();
    return table;
}

fs::path source_root() { return fs::path(VESKO_TEST_SOURCE_DIR) / "src"; }

// The table folder a path under src/ belongs to: the longest row name that is
// a prefix of its directory ("delve/backends/x.hpp" -> "delve/backends").
std::string folder_of(const std::string& dir_path) {
    std::string best;
    for (const auto& [folder, _] : allowed_table()) {
        if (dir_path == folder || dir_path.rfind(folder + "/", 0) == 0) {
            if (folder.size() > best.size()) best = folder;
        }
    }
    return best;
}

struct Violation {
    std::string file;
    int line;
    std::string from;
    std::string to;
};

struct FolderInclude {
    int line;
    std::string to;
};

// The other table folders the include lines of `text` name, from a file in
// folder `from`.
std::vector<FolderInclude> folder_includes(const std::string& text, const std::string& from) {
    std::vector<FolderInclude> out;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::size_t p = line.find_first_not_of(" \t");
        if (p == std::string::npos || line.compare(p, 8, "#include") != 0) continue;
        std::size_t q = line.find('"', p);
        if (q == std::string::npos) continue;
        std::size_t e = line.find('"', q + 1);
        if (e == std::string::npos) continue;
        const std::string target = line.substr(q + 1, e - q - 1);
        const std::size_t slash = target.rfind('/');
        if (slash == std::string::npos) continue;
        const std::string to = folder_of(target.substr(0, slash));
        if (to.empty() || to == from) continue;
        out.push_back({number, to});
    }
    return out;
}

// Checks the include lines of `text` (a file at `relative` under src/).
std::vector<Violation> check_includes(const std::string& relative, const std::string& text,
                                      const std::string& from) {
    std::vector<Violation> out;
    for (const FolderInclude& inc : folder_includes(text, from)) {
        if (allowed_table().at(from).count(inc.to) == 0) out.push_back({relative, inc.line, from, inc.to});
    }
    return out;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string describe(const Violation& v) {
    return "src/" + v.file + ":" + std::to_string(v.line) + ": folder '" + v.from +
           "' includes folder '" + v.to + "', which it may not use";
}

struct SourceFile {
    std::string relative;  // under src/
    std::string folder;    // its table row, "" when it has none
    std::string text;
};

std::vector<SourceFile> source_files() {
    std::vector<SourceFile> out;
    for (const auto& entry : fs::recursive_directory_iterator(source_root())) {
        if (!entry.is_regular_file()) continue;
        const std::string ext = entry.path().extension().string();
        if (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".c") continue;
        const std::string relative = fs::relative(entry.path(), source_root()).generic_string();
        const std::string dir = fs::path(relative).parent_path().generic_string();
        out.push_back({relative, folder_of(dir), read_all(entry.path())});
    }
    std::sort(out.begin(), out.end(), [](const SourceFile& a, const SourceFile& b) { return a.relative < b.relative; });
    return out;
}

TEST(Layering, EveryIncludeRunsDownTheTable) {
    ASSERT_TRUE(fs::is_directory(source_root())) << source_root();
    std::vector<std::string> problems;
    std::size_t files = 0;
    for (const SourceFile& file : source_files()) {
        if (file.folder.empty()) {
            problems.push_back("src/" + file.relative + ": folder '" +
                               fs::path(file.relative).parent_path().generic_string() +
                               "' has no row in the layering table");
            continue;
        }
        ++files;
        for (const Violation& v : check_includes(file.relative, file.text, file.folder)) {
            problems.push_back(describe(v));
        }
    }
    EXPECT_GT(files, 50u);
    for (const std::string& p : problems) ADD_FAILURE() << p;
}

// What the sources do, whatever the table says: no two folders include each
// other, directly or through others.
TEST(Layering, NoTwoFoldersIncludeEachOther) {
    // folder -> folder it includes -> the first line that does.
    std::map<std::string, std::map<std::string, std::string>> uses;
    for (const SourceFile& file : source_files()) {
        if (file.folder.empty()) continue;
        for (const FolderInclude& inc : folder_includes(file.text, file.folder)) {
            uses[file.folder].emplace(inc.to, "src/" + file.relative + ":" + std::to_string(inc.line));
        }
    }
    ASSERT_FALSE(uses.empty());
    // Reachability over the include graph (the folders are few).
    std::set<std::string> folders;
    for (const auto& [from, tos] : uses) {
        folders.insert(from);
        for (const auto& [to, _] : tos) folders.insert(to);
    }
    std::map<std::string, std::set<std::string>> reach;
    for (const auto& [from, tos] : uses) {
        for (const auto& [to, _] : tos) reach[from].insert(to);
    }
    for (const std::string& via : folders) {
        for (const std::string& from : folders) {
            if (!reach[from].count(via)) continue;
            for (const std::string& to : reach[via]) reach[from].insert(to);
        }
    }
    for (const std::string& a : folders) {
        for (const std::string& b : reach[a]) {
            if (a >= b || !reach[b].count(a)) continue;
            std::string where;
            if (uses[a].count(b)) where += " (" + uses[a][b] + ")";
            if (uses[b].count(a)) where += " (" + uses[b][a] + ")";
            ADD_FAILURE() << "folders '" << a << "' and '" << b << "' include each other" << where;
        }
    }
}

// The composition root may use every folder; no other folder may, and none
// may use it. Only it links the whole set of libraries, and only it holds
// the program's entry.
TEST(Layering, OnlyTheCompositionRootUsesEverything) {
    const Allowed& t = allowed_table();
    ASSERT_TRUE(t.count(kCompositionRoot));
    std::set<std::string> others;
    for (const auto& [folder, _] : t) {
        if (folder != kCompositionRoot) others.insert(folder);
    }
    EXPECT_EQ(t.at(kCompositionRoot), others);
    for (const auto& [folder, allowed] : t) {
        if (folder == kCompositionRoot) continue;
        EXPECT_EQ(allowed.count(kCompositionRoot), 0u) << "'" << folder << "' may use the composition root";
        EXPECT_LT(allowed.size() + 1, others.size()) << "'" << folder << "' may use every other folder";
    }
    for (const auto& [folder, _] : t) {
        const fs::path cmake = source_root() / folder / "CMakeLists.txt";
        if (folder == kCompositionRoot || !fs::exists(cmake)) continue;
        EXPECT_EQ(read_all(cmake).find("vesko_all_libs"), std::string::npos)
            << "src/" << folder << "/CMakeLists.txt links every library";
    }
    EXPECT_NE(read_all(source_root() / kCompositionRoot / "CMakeLists.txt").find("add_executable(vesko "),
              std::string::npos);
    for (const SourceFile& file : source_files()) {
        if (file.relative == kCompositionRoot + "/main.cpp") {
            EXPECT_NE(file.text.find("int main("), std::string::npos);
        } else {
            EXPECT_EQ(file.text.find("int main("), std::string::npos)
                << "src/" << file.relative << " holds a program entry outside the composition root";
        }
    }
}

TEST(Layering, LibrariesLinkOnlyWhatTheirRowAllows) {
    std::vector<std::string> problems;
    for (const auto& [folder, allowed] : allowed_table()) {
        const fs::path cmake = source_root() / folder / "CMakeLists.txt";
        if (!fs::exists(cmake)) continue;
        const std::string text = read_all(cmake);
        // Project libraries named anywhere in the file ("vesko_<folder>").
        std::size_t pos = 0;
        while ((pos = text.find("vesko_", pos)) != std::string::npos) {
            std::size_t end = pos + 6;
            while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) ||
                                         text[end] == '_')) {
                ++end;
            }
            const std::string name = text.substr(pos + 6, end - pos - 6);
            pos = end;
            if (name == "library" || name == "test" || name == "all_libs") continue;
            std::string lib_folder = name;
            std::replace(lib_folder.begin(), lib_folder.end(), '_', '/');
            // Folder names hold underscores too: prefer the literal name.
            if (allowed_table().count(name)) lib_folder = name;
            if (!allowed_table().count(lib_folder)) continue;
            if (lib_folder == folder) continue;
            if (!allowed.count(lib_folder)) {
                problems.push_back("src/" + folder + "/CMakeLists.txt links vesko_" + name +
                                   ", which folder '" + folder + "' may not use");
            }
        }
    }
    for (const std::string& p : problems) ADD_FAILURE() << p;
}

// Every pair of rows runs at most one way: no folder may use a folder that
// may use it back (directly or through others).
TEST(Layering, TableHasNoCycles) {
    const Allowed& t = allowed_table();
    for (const auto& [from, tos] : t) {
        for (const std::string& to : tos) {
            ASSERT_TRUE(t.count(to)) << "row '" << from << "' names unknown folder '" << to << "'";
            EXPECT_EQ(t.at(to).count(from), 0u) << "'" << from << "' and '" << to << "' use each other";
            // Transitivity: a folder may use whatever the folders it uses may use.
            for (const std::string& below : t.at(to)) {
                EXPECT_TRUE(tos.count(below) || below == from)
                    << "'" << from << "' may use '" << to << "' but not what '" << to
                    << "' uses: '" << below << "'";
            }
        }
    }
}

// The headers of the operating systems this program is built for: POSIX and
// Linux on one side, Windows on the other. The C and C++ standard headers
// (<cstdio>, <csignal>, <cerrno>) are not among them.
bool is_system_header(const std::string& name) {
    static const std::set<std::string> posix = {
        "unistd.h", "fcntl.h", "signal.h", "dlfcn.h", "pthread.h", "poll.h", "termios.h",
        "pwd.h", "grp.h", "dirent.h", "spawn.h", "pty.h", "utmp.h", "util.h", "netdb.h",
        "sched.h", "syslog.h", "errno.h", "glob.h", "fnmatch.h", "libgen.h", "ucontext.h",
        "execinfo.h", "link.h", "elf.h", "semaphore.h", "aio.h", "ifaddrs.h", "langinfo.h"};
    static const std::set<std::string> windows = {
        "windows.h", "winsock2.h", "ws2tcpip.h", "winternl.h", "winbase.h", "winerror.h",
        "winnt.h", "winioctl.h", "io.h", "process.h", "direct.h", "conio.h", "shlobj.h",
        "shellapi.h", "shlwapi.h", "sddl.h", "aclapi.h", "accctrl.h", "wincred.h",
        "dbghelp.h", "bcrypt.h", "ntstatus.h", "tlhelp32.h", "psapi.h", "userenv.h",
        "knownfolders.h", "combaseapi.h", "objbase.h", "iphlpapi.h", "mswsock.h", "afunix.h"};
    static const std::vector<std::string> prefixes = {"sys/", "netinet/", "arpa/", "linux/", "asm/",
                                                      "bits/", "net/"};
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (posix.count(lower) || windows.count(lower)) return true;
    for (const std::string& p : prefixes) {
        if (lower.rfind(p, 0) == 0) return true;
    }
    return false;
}

// The "<...>" includes of `text` that name a system header, as "line: name".
std::vector<std::string> system_includes(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::size_t p = line.find_first_not_of(" \t");
        if (p == std::string::npos || line.compare(p, 8, "#include") != 0) continue;
        std::size_t q = line.find('<', p);
        if (q == std::string::npos) continue;
        std::size_t e = line.find('>', q + 1);
        if (e == std::string::npos) continue;
        const std::string name = line.substr(q + 1, e - q - 1);
        if (is_system_header(name)) out.push_back(std::to_string(number) + ": <" + name + ">");
    }
    return out;
}

// Only src/os includes a system header of either platform: everything else
// calls the platform layer, whose headers (the face) include none either, so
// the same callers build for both platforms.
TEST(Layering, OnlyThePlatformLayerIncludesSystemHeaders) {
    std::vector<std::string> problems;
    for (const SourceFile& file : source_files()) {
        const bool implementation = file.relative.rfind("os/posix/", 0) == 0 ||
                                    file.relative.rfind("os/win/", 0) == 0;
        if (implementation) continue;
        for (const std::string& f : system_includes(file.text)) {
            problems.push_back("src/" + file.relative + ":" + f +
                               (file.folder == "os" ? " in a header of the platform layer's face"
                                                    : " outside the platform layer"));
        }
    }
    for (const std::string& p : problems) ADD_FAILURE() << p;
}

// The type a `thread_local` declaration on `line` declares (its words before
// the variable's name), "" when the line declares none.
std::string thread_local_type(const std::string& line) {
    const std::size_t comment = line.find("//");
    const std::size_t at = line.find("thread_local");
    if (at == std::string::npos || (comment != std::string::npos && comment < at)) return "";
    std::string rest = line.substr(at + 12);
    rest = rest.substr(0, rest.find_first_of("={;("));
    std::istringstream words(rest);
    std::vector<std::string> parts;
    for (std::string w; words >> w;) {
        if (w != "static" && w != "const" && w != "extern") parts.push_back(w);
    }
    if (parts.size() < 2) return "";
    parts.pop_back();  // the name
    std::string type;
    for (const std::string& w : parts) type += (type.empty() ? "" : " ") + w;
    return type;
}

// Windows' C++ runtime frees a thread's thread_local storage before it runs
// the destructors of the objects in it, so a thread_local whose type has a
// destructor is read after it is freed whenever its thread ends. Such objects
// are os::thread_object<T>(); a thread_local is a pointer or a type with no
// destructor. The POSIX-only implementation files are not built for Windows.
TEST(Layering, ThreadLocalsHaveNoDestructors) {
    const std::set<std::string> trivial = {
        "bool", "int", "std::size_t", "std::uint64_t", "std::mt19937", "std::mt19937_64",
        "std::optional<detail::RunIdGenerator>", "std::optional<corvane::detail::RunIdGenerator>",
        "os::CrashContext", "T"};
    std::vector<std::string> problems;
    for (const SourceFile& file : source_files()) {
        if (file.relative.rfind("os/posix/", 0) == 0) continue;
        std::istringstream in(file.text);
        std::string line;
        int number = 0;
        while (std::getline(in, line)) {
            ++number;
            const std::string type = thread_local_type(line);
            if (type.empty() || type.find('*') != std::string::npos || trivial.count(type)) continue;
            problems.push_back("src/" + file.relative + ":" + std::to_string(number) + ": thread_local of type '" +
                               type + "', which has a destructor or is not known to have none");
        }
    }
    for (const std::string& p : problems) ADD_FAILURE() << p;
    EXPECT_EQ(thread_local_type("    thread_local std::vector<std::string> slots;"), "std::vector<std::string>");
    EXPECT_EQ(thread_local_type("extern thread_local const std::string* current = nullptr;"), "std::string*");
    EXPECT_EQ(thread_local_type("// a thread_local std::string here"), "");
}

TEST(Layering, SystemHeadersOfBothPlatformsAreKnown) {
    EXPECT_EQ(system_includes("#include <unistd.h>\n#include <cstdio>\n  #include <sys/stat.h>\n"
                              "#include <Windows.h>\n#include <nlohmann/json.hpp>\n#include <winsock2.h>\n"),
              (std::vector<std::string>{"1: <unistd.h>", "3: <sys/stat.h>", "4: <Windows.h>", "6: <winsock2.h>"}));
}

TEST(Layering, CheckerNamesFileLineAndFolders) {
    const auto found = check_includes("platform/x.cpp",
                                      "#include \"base/text.hpp\"\n"
                                      "  #include \"query/session.hpp\"\n"
                                      "#include <nlohmann/json.hpp>\n"
                                      "#include \"delve/backends/protocol.hpp\"\n",
                                      "platform");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(describe(found[0]),
              "src/platform/x.cpp:2: folder 'platform' includes folder 'query', which it may not use");
    EXPECT_EQ(found[1].to, "delve/backends");
}

}  // namespace
