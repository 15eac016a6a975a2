// The file tools over both backends, checked against coreutils (cat -n, sed -n,
// grep -F -n) on the same bytes; oversized results offloaded where read_file
// finds them; and a permission middleware that denies a folder: no spelling of
// a path reaches it and no search shows it.
#include <gtest/gtest.h>

#include <fstream>

#include "delve/backends/memory_backend.hpp"
#include "delve/backends/media.hpp"
#include "delve/backends/state_backend.hpp"
#include "delve/middleware/filesystem.hpp"
#include "delve/middleware/permissions.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

using namespace delve;
using json = nlohmann::json;
using vesko::testing::run_command;
using vesko::testing::sh_quote;

namespace {

enum class Kind { memory, state };

std::shared_ptr<backends::BackendProtocol> make_backend(Kind kind) {
    if (kind == Kind::memory) return std::make_shared<backends::MemoryBackend>();
    return std::make_shared<backends::StateBackend>();
}

// Tool lookup for the tests. call uses at(), so asking for a tool the backend did not get (such as
// execute on a plain MemoryBackend) throws std::out_of_range. Every call passes an empty second
// argument to invoke.
struct Tools {
    std::map<std::string, corvane::ToolPtr> by_name;
    std::string call(const std::string& name, const json& args) { return by_name.at(name)->invoke(args, {}); }
};

// Each tool goes through the filesystem wrapper first and then, when a PermissionMiddleware is
// given, through its wrapper, so the permission check sits outside. The map key is the name of the
// unwrapped tool. The 81920 passed to FilesystemMiddleware is the size limit that
// OversizedResultsAreOffloadedWhereReadFileFindsThem probes.
Tools file_tools(const std::shared_ptr<backends::BackendProtocol>& backend, middleware::PermissionMiddleware* permissions = nullptr) {
    middleware::FilesystemMiddleware fs({backend, 81920, {}});
    Tools t;
    for (auto& tool : fs.tools()) {
        corvane::ToolPtr wrapped = fs.transform_tools(tool);
        if (permissions) wrapped = permissions->transform_tools(wrapped);
        t.by_name[tool->name] = wrapped;
    }
    return t;
}

// cat -n and sed end their output with a line feed that the tools do not add. Only one is removed,
// so an output ending in a blank line keeps that line.
std::string strip_final_newline(std::string s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

class FileTools : public ::testing::TestWithParam<Kind> {
protected:
    // The call is static and its result is discarded. It runs after every test of both backends,
    // so a StateBackend in one test cannot pass its pending writes to the next.
    void TearDown() override { backends::StateBackend::take_pending_writes(); }
};

// Lines of several shapes: empty, tabs, trailing blanks, multi-byte text, a needle in some.
std::string sample_text() {
    // 60 lines in all. The 7 test comes first, so 35 is empty rather than a needle line. Needles
    // fall on the 12 multiples of 5, less 35, which gives the 11 that the grep count expects. The
    // multi-byte lines are multiples of 3 that are not also multiples of 5 or 7.
    std::string text;
    for (int i = 1; i <= 60; ++i) {
        // Appending an empty string leaves the line as just the line feed from the step below.
        if (i % 7 == 0) text += "";
        else if (i % 5 == 0) text += "needle at " + std::to_string(i) + "\tend  ";
        else if (i % 3 == 0) text += "gr\xc3\xbc\xc3\x9f " + std::to_string(i);
        else text += "plain line " + std::to_string(i);
        // The last line also ends in a line feed, like every other line, which is why the
        // coreutils output needs strip_final_newline.
        text += "\n";
    }
    return text;
}

}  // namespace

// Every TEST_P in FileTools runs twice, and the name lambda gives the two runs the suffixes memory
// and state.
INSTANTIATE_TEST_SUITE_P(BothBackends, FileTools, ::testing::Values(Kind::memory, Kind::state),
                         [](const auto& info) { return info.param == Kind::memory ? "memory" : "state"; });

TEST_P(FileTools, ReadAndGrepAgreeWithCoreutils) {
    vesko::testing::TempDir dir;
    const std::string text = sample_text();
    const auto disk = dir.path() / "f.txt";
    // Binary mode keeps the bytes on disk identical to the bytes given to write_file, so cat and
    // grep see the same line feeds and multi-byte text.
    std::ofstream(disk, std::ios::binary) << text;
    auto backend = make_backend(GetParam());
    Tools t = file_tools(backend);
    // The reported size is text.size(), a byte count, so each multi-byte character counts once per
    // byte.
    ASSERT_EQ(t.call("write_file", {{"file_path", "/src/f.txt"}, {"content", text}}),
              "File written: /src/f.txt (" + std::to_string(text.size()) + " bytes)");
    // With no offset or limit the whole file comes back numbered in cat -n form: a right-aligned
    // six-wide number, a tab, then the line.
    EXPECT_EQ(t.call("read_file", {{"file_path", "/src/f.txt"}}),
              strip_final_newline(run_command("cat -n " + disk.string()).out));
    struct Window {
        int offset, limit;
    };
    for (const Window w : {Window{0, 5}, Window{10, 20}, Window{55, 100}}) {
        const std::string sed = "cat -n " + disk.string() + " | sed -n '" + std::to_string(w.offset + 1) + "," +
                                std::to_string(w.offset + w.limit) + "p'";
        EXPECT_EQ(t.call("read_file", {{"file_path", "/src/f.txt"}, {"offset", w.offset}, {"limit", w.limit}}),
                  strip_final_newline(run_command(sed).out))
            << w.offset << "," << w.limit;
    }
    // A negative offset reads from the start and numbers from 1, as cat -n does.
    EXPECT_EQ(t.call("read_file", {{"file_path", "/src/f.txt"}, {"offset", -5}, {"limit", 3}}),
              strip_final_newline(run_command("cat -n " + disk.string() + " | head -n 3").out));
    // The expected grep content output is a header "path:" followed by one "\n  N: text" per
    // match, built from the "N:text" lines of grep -n.
    std::string expected = "/src/f.txt:";
    // The lambda splits grep's output on line feeds. The final line feed closes the last line, so
    // no empty trailing entry is produced.
    for (const std::string& line : [&] {
             std::vector<std::string> lines;
             std::string out = run_command("grep -F -n needle " + disk.string()).out, cur;
             for (char c : out) {
                 if (c == '\n') lines.push_back(cur), cur.clear();
                 else cur += c;
             }
             return lines;
         }()) {
        // The split is at the first colon, because the line number before it cannot contain one.
        const auto colon = line.find(':');
        expected += "\n  " + line.substr(0, colon) + ": " + line.substr(colon + 1);
    }
    EXPECT_EQ(t.call("grep", {{"pattern", "needle"}, {"output_mode", "content"}}), expected);
    EXPECT_EQ(t.call("grep", {{"pattern", "needle"}, {"output_mode", "count"}}), "/src/f.txt: 11");
    // With no output_mode the absent pattern still gets the no-match message rather than an empty
    // string.
    EXPECT_EQ(t.call("grep", {{"pattern", "absent"}}), "No matches found");
}

TEST_P(FileTools, ArgumentsEditsListingsAndMedia) {
    auto backend = make_backend(GetParam());
    Tools t = file_tools(backend);
    // Missing required arguments come back as error text, not exceptions.
    EXPECT_EQ(t.call("read_file", json::object()), "Error: file_path is required.");
    EXPECT_EQ(t.call("edit_file", {{"file_path", "/a.txt"}}), "Error: file_path and old_string are required.");
    EXPECT_EQ(t.call("glob", json::object()), "Error: pattern is required.");
    // A wrongly typed file_path is the exception: the call throws instead of returning an error
    // string.
    EXPECT_THROW(t.call("read_file", {{"file_path", 7}}), std::exception);
    t.call("write_file", {{"file_path", "/a.txt"}, {"content", "x y x y x"}});
    // replace_all turns "x y x y x" into "z y z y z", three replacements, which the next edit then
    // matches as a whole.
    EXPECT_EQ(t.call("edit_file", {{"file_path", "/a.txt"}, {"old_string", "x"}, {"new_string", "z"}, {"replace_all", true}}),
              "Edited /a.txt (3 occurrences)");
    // Without replace_all the whole content matches exactly once and becomes "q".
    EXPECT_EQ(t.call("edit_file", {{"file_path", "/a.txt"}, {"old_string", "z y z y z"}, {"new_string", "q"}}),
              "Edited /a.txt (1 occurrence)");
    t.call("write_file", {{"file_path", "/src/b.py"}, {"content", "print()"}});
    t.call("write_file", {{"file_path", "/empty.txt"}, {"content", ""}});
    // An empty file gets a reminder instead of an empty result.
    EXPECT_EQ(t.call("read_file", {{"file_path", "/empty.txt"}}), "System reminder: File exists but has empty contents");
    EXPECT_EQ(t.call("glob", {{"pattern", "**/*.py"}}), "/src/b.py");
    EXPECT_EQ(t.call("glob", {{"pattern", "*.rs"}}), "(no matches)");
    // ls with no path lists the root, and directories appear with a trailing slash.
    const std::string root = t.call("ls", json::object());
    EXPECT_NE(root.find("/src/"), std::string::npos) << root;
    // A path that does not exist gives an empty-directory message, not an error.
    EXPECT_EQ(t.call("ls", {{"path", "/nothing"}}), "(empty directory: /nothing)");
    // Media bytes reach the model block whole, final line feed included.
    const std::string bytes = "\x89PNG\r\n\x1a\nrest\n";
    // The upper-case extension still yields image/png, so the media type is found whatever the
    // case of the extension.
    t.call("write_file", {{"file_path", "/img/logo.PNG"}, {"content", bytes}});
    // For media, read_file returns JSON text: a placeholder content string plus a block carrying
    // the mime type and the base64 of every byte written.
    json media = json::parse(t.call("read_file", {{"file_path", "/img/logo.PNG"}}));
    EXPECT_EQ(media["content"], "[multimodal image content from /img/logo.PNG]");
    EXPECT_EQ(media["_multimodal_block"]["mime_type"], "image/png");
    EXPECT_EQ(media["_multimodal_block"]["base64"], backends::base64_encode(bytes));
    // rfind(prefix, 0) == 0 is a starts-with check. A missing image reads as an error.
    EXPECT_EQ(t.call("read_file", {{"file_path", "/img/none.png"}}).rfind("Error: ", 0), 0u);
}

TEST_P(FileTools, OversizedResultsAreOffloadedWhereReadFileFindsThem) {
    auto backend = make_backend(GetParam());
    // A second FilesystemMiddleware over the same backend wraps the two ad-hoc tools. Because the
    // file tools below share that backend, read_file can open what this one offloads.
    middleware::FilesystemMiddleware fs({backend, 81920, {}});
    Tools t = file_tools(backend);
    // A result of multi-byte characters, so a preview cut at 800 bytes would land inside one.
    std::string big;
    while (big.size() < 90000) big += "\xe2\x82\xac line of output\n";
    auto producer = std::make_shared<corvane::FunctionTool>("produce", "", [big](const json&) { return big; }, json::object());
    auto exact = std::make_shared<corvane::FunctionTool>("exact", "", [](const json&) { return std::string(81920, 'a'); }, json::object());
    // A result of exactly 81920 bytes passes through unchanged, so only results larger than the
    // limit are offloaded.
    EXPECT_EQ(fs.transform_tools(exact)->invoke(json::object(), {}).size(), 81920u);
    const std::string answer = fs.transform_tools(producer)->invoke(json::object(), {});
    // The offload path ends in the decimal fnv1a_64 of the content, so equal outputs map to the
    // same file.
    const std::string path = "/large_tool_results/tc_" + std::to_string(backends::fnv1a_64(big));
    EXPECT_EQ(answer.rfind("Tool result too large (" + std::to_string(big.size()) + " bytes); offloaded to " + path + ".", 0), 0u)
        << answer.substr(0, 200);
    // nlohmann's dump throws on invalid UTF-8 by default, so this line is really a check that dump
    // does not throw.
    EXPECT_TRUE(json(answer).dump().size() > 0) << "the preview is valid UTF-8";
    // The offloaded file reads like any other file: with limit 1 it gives the first line in
    // numbered form.
    const std::string first = t.call("read_file", {{"file_path", path}, {"limit", 1}});
    EXPECT_EQ(first, "     1\t\xe2\x82\xac line of output");
    // The offload directory is the only thing in the root, so the listing starts with it.
    EXPECT_EQ(t.call("ls", json::object()).find("/large_tool_results/"), 0u);
}

TEST(Offloading, AFailedStoreIsReportedWithoutAPath) {
    struct Refusing : backends::MemoryBackend {
        // A write that returns an error and no path, to exercise the failure branch of
        // offload_result.
        backends::WriteResult write(std::string_view, std::string_view) override { return {"disk full", std::nullopt}; }
    } refusing;
    // The report carries the backend's error text and no /large_tool_results/ path.
    const std::string answer = middleware::offload_result(refusing, std::string(100000, 'x'));
    EXPECT_EQ(answer.find("/large_tool_results/"), std::string::npos);
    EXPECT_NE(answer.find("could not be stored: disk full"), std::string::npos);
}

TEST_P(FileTools, DeniedFolderIsUnreachableUnderEverySpellingAndHiddenFromSearches) {
    auto backend = make_backend(GetParam());
    Tools plain = file_tools(backend);
    plain.call("write_file", {{"file_path", "/secrets/a.txt"}, {"content", "token=abc"}});
    plain.call("write_file", {{"file_path", "/secrets/deep/b.txt"}, {"content", "token=def"}});
    plain.call("write_file", {{"file_path", "/open/c.txt"}, {"content", "token=ghi"}});
    // One rule denies both reading and writing, for the folder itself and for everything beneath
    // it.
    middleware::PermissionMiddleware permissions({{{middleware::FilesystemOperation::read, middleware::FilesystemOperation::write},
                                                   {"/secrets", "/secrets/**"},
                                                   middleware::PermissionEffect::deny}});
    Tools t = file_tools(backend, &permissions);
    // Doubled slashes, dot segments, backslashes, a relative form, a leading double slash and a
    // parent step back into the folder must all resolve to the denied folder.
    for (const std::string spelling : {"/secrets/a.txt", "/secrets//a.txt", "/./secrets/a.txt", "\\secrets\\a.txt",
                                       "secrets/a.txt", "//secrets/deep/b.txt", "/open/../secrets/a.txt"}) {
        for (const char* tool : {"read_file", "write_file", "edit_file"}) {
            // Each call carries content, old_string and new_string, so write_file and edit_file
            // have their required arguments.
            const std::string out = t.call(tool, {{"file_path", spelling}, {"content", "pwned"}, {"old_string", "token"}, {"new_string", "x"}});
            EXPECT_EQ(out.find("token="), std::string::npos) << tool << " " << spelling << ": " << out;
            // Either prefix is accepted, so a spelling may be refused as a denial or as an error,
            // but the secret must never appear.
            EXPECT_TRUE(out.rfind("Permission denied: ", 0) == 0 || out.rfind("Error: ", 0) == 0) << tool << " " << spelling << ": " << out;
        }
    }
    // Read through the unwrapped tools, the file still holds its first content, so none of the
    // attempts above wrote anything.
    EXPECT_EQ(plain.call("read_file", {{"file_path", "/secrets/a.txt"}}), "     1\ttoken=abc") << "nothing was written through";
    for (const std::string path : {"/secrets", "secrets/", "/secrets/."}) {
        EXPECT_EQ(t.call("ls", {{"path", path}}).rfind("Permission denied: ", 0), 0u) << path;
    }
    // Searches filter rather than refuse: in every mode the open file is still found while the
    // denied folder stays out of the result.
    for (const char* mode : {"files_with_matches", "content", "count"}) {
        const std::string hits = t.call("grep", {{"pattern", "token"}, {"output_mode", mode}});
        EXPECT_EQ(hits.find("secrets"), std::string::npos) << mode << ": " << hits;
        EXPECT_NE(hits.find("/open/c.txt"), std::string::npos) << mode << ": " << hits;
    }
    for (const char* pattern : {"**", "**/*.txt", "secrets/**", "*/a.txt"}) {
        EXPECT_EQ(t.call("glob", {{"pattern", pattern}}).find("secrets"), std::string::npos) << pattern;
    }
    // The denied folder is left out of the root listing while its sibling stays.
    const std::string root = t.call("ls", {{"path", "/"}});
    EXPECT_EQ(root.find("secrets"), std::string::npos) << root;
    EXPECT_NE(root.find("/open"), std::string::npos) << root;
    EXPECT_EQ(t.call("read_file", {{"file_path", "/open/c.txt"}}), "     1\ttoken=ghi");
}

TEST(PermissionMiddleware, RulesAreCheckedAtConstructionAndTheFirstMatchDecides) {
    using middleware::FilesystemOperation;
    using middleware::PermissionEffect;
    // Each pattern here is rejected when the middleware is built: a relative pattern, an empty
    // one, one with a ".." segment, and one with a "~" segment.
    for (const char* bad : {"data/*", "", "/a/../b", "/home/~/x"}) {
        EXPECT_THROW(middleware::PermissionMiddleware({{{FilesystemOperation::read}, {bad}, PermissionEffect::deny}}),
                     std::invalid_argument)
            << bad;
    }
    // A "~" inside a segment is accepted.
    EXPECT_NO_THROW(middleware::PermissionMiddleware({{{FilesystemOperation::read}, {"/a/b~c"}, PermissionEffect::deny}}));
    const middleware::PermissionRules rules{{{FilesystemOperation::read}, {"/data/*"}, PermissionEffect::allow},
                                            {{FilesystemOperation::read}, {"/data/*"}, PermissionEffect::deny},
                                            {{FilesystemOperation::write}, {"/secrets/*"}, PermissionEffect::deny}};
    EXPECT_FALSE(middleware::permission_denied(rules, FilesystemOperation::read, "/data/x"));
    EXPECT_TRUE(middleware::permission_denied(rules, FilesystemOperation::write, "/secrets/a.txt"));
    EXPECT_FALSE(middleware::permission_denied(rules, FilesystemOperation::read, "/secrets/a.txt"));
    middleware::PermissionMiddleware m(rules);
    auto todo = std::make_shared<corvane::FunctionTool>("write_todos", "", [](const json&) { return std::string(); }, json::object());
    // transform_tools hands back the very same pointer for a tool that is not a file tool.
    EXPECT_EQ(m.transform_tools(todo), todo) << "tools that are not file tools are never wrapped";
}

// A backend that also runs commands: the agent gets "execute" and its prompt
// section; the result shape, the timeout argument and offloading of a long
// output, as a sandbox author would meet them.
TEST(ExecuteTool, SandboxBackendsGetTheToolAndItsSection) {
    // The fake sandbox records each timeout it receives. "big" returns 90000 bytes, above the
    // limit. "cut" returns no exit code and sets the truncation flag. Any other command exits with
    // 3.
    struct Sandbox : backends::MemoryBackend, backends::SandboxBackendProtocol {
        std::vector<std::optional<std::int32_t>> timeouts;
        backends::ExecuteResponse execute(std::string_view command, std::optional<std::int32_t> timeout) override {
            timeouts.push_back(timeout);
            if (command == "big") return {std::string(90000, 'o'), 0, false};
            if (command == "cut") return {"partial", std::nullopt, true};
            return {"ran " + std::string(command), 3, false};
        }
    };
    auto sandbox = std::make_shared<Sandbox>();
    middleware::FilesystemMiddleware fs({sandbox, 81920, {}});
    Tools t = file_tools(sandbox);
    // The execute tool is present only because the backend also implements SandboxBackendProtocol;
    // the plain backend at the end gets none.
    ASSERT_TRUE(t.by_name.count("execute"));
    EXPECT_NE(fs.system_prompt_section().value_or("").find("\n\n## Execute Tool\n\n"), std::string::npos);
    // The result is "exit_code=N", a line feed, then the output.
    EXPECT_EQ(t.call("execute", {{"command", "ls"}, {"timeout_seconds", 5}}), "exit_code=3\nran ls");
    // A missing exit code prints as "?", and the truncation flag adds "\n[output truncated]".
    EXPECT_EQ(t.call("execute", {{"command", "cut"}, {"timeout_seconds", 2.5}}), "exit_code=?\npartial\n[output truncated]");
    EXPECT_EQ(t.call("execute", {{"command", "ls"}, {"timeout_seconds", "30"}}), "exit_code=3\nran ls");
    EXPECT_EQ(t.call("execute", json::object()), "Error: command is required.");
    // Only the integer 5 arrives as a timeout; 2.5 and "30" both arrive as nullopt. The call
    // without a command never reached execute, which is why there are three entries.
    EXPECT_EQ(sandbox->timeouts, (std::vector<std::optional<std::int32_t>>{5, std::nullopt, std::nullopt}));
    // Command output goes through the same offloading as the other tools.
    EXPECT_EQ(t.call("execute", {{"command", "big"}}).rfind("Tool result too large (", 0), 0u) << "execute is not exempt";
    Tools plain = file_tools(std::make_shared<backends::MemoryBackend>());
    EXPECT_FALSE(plain.by_name.count("execute"));
}

TEST(PermissionMiddleware, SearchesRootedInADeniedFolderShowNothingOfIt) {
    auto backend = std::make_shared<backends::MemoryBackend>();
    // These files are written straight to the backend, outside any tool, and the rule below denies
    // only reading.
    backend->write("/secrets/a.txt", "token=abc");
    backend->write("/secrets/logo.png", "\x89PNG");
    middleware::PermissionMiddleware permissions(
        {{{middleware::FilesystemOperation::read}, {"/secrets", "/secrets/**"}, middleware::PermissionEffect::deny}});
    Tools t = file_tools(backend, &permissions);
    // grep rooted inside the denied folder, under three spellings and with a glob filter, must
    // show neither the folder's content nor its paths.
    for (const json& args : {json{{"pattern", "token"}, {"path", "/secrets"}, {"output_mode", "content"}},
                             json{{"pattern", "token"}, {"path", "/secrets/"}},
                             json{{"pattern", "token"}, {"path", "secrets"}, {"glob", "*.txt"}}}) {
        EXPECT_EQ(t.call("grep", args).find("token=abc"), std::string::npos) << args.dump();
        EXPECT_EQ(t.call("grep", args).find("/secrets/a.txt"), std::string::npos) << args.dump();
    }
    for (const json& args : {json{{"pattern", "*"}, {"path", "/secrets"}}, json{{"pattern", "*.txt"}, {"path", "secrets/"}},
                             json{{"pattern", "a.txt"}, {"path", "/secrets/a.txt"}}}) {
        const std::string found = t.call("glob", args);
        // A glob rooted in the folder may either be refused with a glob-specific denial or find
        // nothing.
        EXPECT_TRUE(found.rfind("Permission denied: glob on ", 0) == 0 || found == "(no matches)") << args.dump() << ": " << found;
    }
    // A denied image is not read out as base64.
    EXPECT_EQ(t.call("read_file", {{"file_path", "/secrets/logo.png"}}).find("base64"), std::string::npos);
}
