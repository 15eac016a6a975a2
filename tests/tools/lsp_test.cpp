// The language-server client and the LSP tool: message framing and parsing,
// language ids and file URIs, then whole exchanges with the real clangd on a
// small C project with a compile_commands.json (diagnostics, definition,
// references, hover, symbols), servers that die or hang (killed and
// reported, the next call starts afresh), and a model-given `server` judged as
// the shell command it runs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/language_servers.hpp"
#include "agent/tool_dispatcher.hpp"
#include "agent/tool_handlers.hpp"
#include "temp_dir.hpp"
#include "tools/builtin_handlers.hpp"
#include "tools/lsp_client.hpp"
#include "tools/lsp_tool.hpp"

namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using vesko::query::ToolResult;
using vesko::testing::read_text;
using vesko::testing::write_text;

// Each test that needs a real server first asserts that this program exists.
constexpr const char* kClangd = "/usr/bin/clangd";
// The tests that talk to clangd name it through VESKO_CLANGD, so a loaded
// machine cannot make the PATH probe's four seconds run out and leave them
// with the built-in checker; the answers are labelled with the program named.
constexpr const char* kLabel = kClangd;

// ---- Framing and parsing

TEST(LspFraming, ExtractsWholeMessagesOnly) {
    using vesko::lsp::frame_message;
    using vesko::lsp::try_extract_message;
    // Two framed messages in one buffer come out one per call, in order, each removed from the
    // buffer. A third call finds nothing and leaves the buffer empty.
    std::string buffer = frame_message("{\"a\":1}") + frame_message("{\"b\":2}");
    EXPECT_EQ(try_extract_message(buffer), "{\"a\":1}");
    EXPECT_EQ(try_extract_message(buffer), "{\"b\":2}");
    EXPECT_FALSE(try_extract_message(buffer));
    EXPECT_TRUE(buffer.empty());

    // A message split over reads; the header name in any case.
    const std::string whole = "content-LENGTH:  5\r\n\r\nhello";
    // The frame is 27 bytes: 22 of header with its blank line, then "hello". The first 10 bytes
    // end inside the header.
    buffer = whole.substr(0, 10);
    EXPECT_FALSE(try_extract_message(buffer));
    EXPECT_EQ(buffer, whole.substr(0, 10));  // a read ending inside the headers leaves the buffer as it was
    // Bytes 10 to 25 complete the header and carry "hell", one short of the declared 5, so there
    // is still no message.
    buffer += whole.substr(10, 16);
    EXPECT_FALSE(try_extract_message(buffer));
    buffer += whole.substr(26);
    EXPECT_EQ(try_extract_message(buffer), "hello");

    // A header block without a length is dropped; what follows is read anew.
    buffer = "X-Other: 1\r\n\r\n" + frame_message("{}");
    EXPECT_FALSE(try_extract_message(buffer));
    EXPECT_EQ(try_extract_message(buffer), "{}");
    // Invalid UTF-8 from the server is repaired.
    buffer = frame_message("a\xFF" "b");
    EXPECT_EQ(try_extract_message(buffer), "a\xEF\xBF\xBD" "b");
}

TEST(LspFraming, PublishDiagnosticsFields) {
    // The array has six entries: five objects and a bare 7.
    const std::string note = R"({"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":{"uri":"file:///p/a.c",
      "diagnostics":[
        {"range":{"start":{"line":2,"character":4}},"severity":2,"message":"m1","source":"clang","code":42},
        {"severity":0,"message":"m2","code":-7},
        {"severity":9,"message":"m3","code":3.9},
        {"message":"m4","code":"E1"},
        {"message":"m5","code":true},
        7]}})";
    auto parsed = vesko::lsp::parse_publish_diagnostics(note);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->uri, "file:///p/a.c");
    // The bare 7 is skipped, leaving five of the six entries.
    ASSERT_EQ(parsed->diagnostics.size(), 5u);
    const auto& d = parsed->diagnostics;
    // Line and character are kept as the numbers sent, with no shift.
    EXPECT_EQ(d[0].line, 2);
    EXPECT_EQ(d[0].character, 4);
    EXPECT_EQ(d[0].severity, 2);
    EXPECT_EQ(d[0].source, "clang");
    // Numeric codes become text, with 3.9 cut to "3". A string code is kept, and a boolean gives
    // "".
    const std::vector<std::string> codes = {"42", "-7", "3", "E1", ""};
    for (std::size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(d[i].code, codes[i]) << i;
    // Severities 0 and 9 both become 1, which severity_name calls "error".
    EXPECT_EQ(d[1].severity, 1);
    EXPECT_EQ(d[2].severity, 1);
    EXPECT_STREQ(vesko::lsp::severity_name(d[1].severity), "error");
    // A notification with another method, or text that is not JSON, gives no result.
    EXPECT_FALSE(vesko::lsp::parse_publish_diagnostics(R"({"method":"window/logMessage","params":{}})"));
    EXPECT_FALSE(vesko::lsp::parse_publish_diagnostics("not json"));
}

TEST(LspFraming, LanguageIdsUrisAndServers) {
    // The id follows the last extension in any case, so "a.test.TS" is typescript, and .h counts
    // as C. No extension, or one not known such as .gz, gives "".
    const std::pair<const char*, const char*> ids[] = {
        {"a.test.TS", "typescript"}, {"x.tsx", "typescriptreact"}, {"m.mjs", "javascript"}, {"s.py", "python"},
        {"main.c", "c"},             {"util.h", "c"},              {"k.cc", "cpp"},         {"k.hpp", "cpp"},
        {"Makefile", ""},            {"archive.tar.gz", ""},
    };
    for (const auto& [path, id] : ids) EXPECT_EQ(vesko::lsp::language_id_for_path(path), id) << path;
    // A space and each byte of a non-ASCII character are percent-encoded, with upper-case hex.
    EXPECT_EQ(vesko::lsp::path_to_file_uri("/a b/na\xC3\xAFve.c"), "file:///a%20b/na%C3%AFve.c");
    // Backslashes become slashes, and a drive path gets a leading "/".
    EXPECT_EQ(vesko::lsp::path_to_file_uri("C:\\x\\y.c"), "file:///C:/x/y.c");
    // "%", "#" and "?" are escaped too, so the name cannot be read as an escape, a fragment or a
    // query.
    EXPECT_EQ(vesko::lsp::path_to_file_uri("/p/100%#?.c"), "file:///p/100%25%23%3F.c");
    EXPECT_EQ(vesko::lsp::path_to_file_uri(""), "file://");

    using vesko_agent::language_server_command;
    EXPECT_EQ(language_server_command("javascriptreact"),
              (std::vector<std::string>{"typescript-language-server", "--stdio"}));
    EXPECT_EQ(language_server_command("rust"), std::vector<std::string>{"rust-analyzer"});
    EXPECT_TRUE(language_server_command("cobol").empty());
}

// The four hooks stand in for the environment variable, the program's own folder, file checks and
// the PATH probe, so the search order is tested without touching the system.
TEST(ClangdSearch, OrderOfThePlacesTried) {
    std::set<std::string> files;
    bool probed = false;
    vesko_agent::ClangdLocator l;
    std::string env;
    l.env_override = [&] { return env; };
    l.own_dir = [] { return std::string("/opt/vesko/bin"); };
    l.is_file = [&](const std::string& p) { return files.count(p) > 0; };
    l.probe_path = [&] { return probed; };

    EXPECT_EQ(vesko_agent::search_clangd(l), "");
    // A clangd that a project ships is never a candidate, wherever it sits.
    for (const char* planted : {"/proj/third_party/llvm/bin/clangd", "/proj/clangd", "./clangd", "clangd"})
        files.insert(planted);
    EXPECT_EQ(vesko_agent::search_clangd(l), "");
    // Once the probe succeeds, the result is the bare name. Each candidate added after it wins
    // over those before: llvm/bin beside the program beats the probe, and clangd directly beside
    // the program beats that. An override naming an existing file beats all of them, while one
    // naming no file is passed over.
    probed = true;
    EXPECT_EQ(vesko_agent::search_clangd(l), "clangd");
    files.insert("/opt/vesko/bin/llvm/bin/clangd");
    EXPECT_EQ(vesko_agent::search_clangd(l), "/opt/vesko/bin/llvm/bin/clangd");
    files.insert("/opt/vesko/bin/clangd");
    EXPECT_EQ(vesko_agent::search_clangd(l), "/opt/vesko/bin/clangd");
    env = "/missing/clangd";  // passed over
    EXPECT_EQ(vesko_agent::search_clangd(l), "/opt/vesko/bin/clangd");
    files.insert("/custom/clangd");
    env = "/custom/clangd";
    EXPECT_EQ(vesko_agent::search_clangd(l), "/custom/clangd");

    // The default search finds the installed clangd and starts it with the
    // flags of the tool.
    ASSERT_TRUE(stdfs::exists(kClangd)) << "clangd is needed for these tests (apt-get install clangd)";
    // With VESKO_CLANGD set for this scope, the real search picks the installed program.
    vesko::testing::ScopedEnv chosen("VESKO_CLANGD", kClangd);
    const auto command = vesko_agent::clangd_command("/nonexistent-root");
    // The command is the program and exactly two flags.
    ASSERT_EQ(command.size(), 3u);
    EXPECT_EQ(command[0], kClangd);
    EXPECT_EQ(command[1], "--log=error");
    EXPECT_EQ(command[2], "--background-index=false");
}

// ---- Whole exchanges

struct CProject {
    vesko::testing::TempDir dir;
    vesko_agent::ToolDispatcher d;
    int next_id = 0;

    // Like Project, but with the LSP tool on and a small C project: main.c calls a static function
    // and a function declared in util.h, and broken.c uses an undeclared name.
    // compile_commands.json lists main.c and broken.c with -I., so util.h is found from the root.
    CProject() {
        d.root = stdfs::canonical(dir.path());
        d.shell_cwd = d.root.string();
        d.run_mode = vesko::settings::RunMode::everything;
        d.run_mode_name = "everything";
        d.lsp_enabled = true;
        d.runaway_guard_enabled = false;
        auto table = std::make_shared<vesko_agent::ToolHandlerTable>();
        vesko_agent::register_builtin_tools(*table);
        d.handlers = table;
        write_text(d.root / "util.h", "int twice(int v);\n");
        write_text(d.root / "main.c",
                   "#include \"util.h\"\n"
                   "\n"
                   "static int square(int v) {\n"
                   "    return v * v;\n"
                   "}\n"
                   "\n"
                   "int main(void) {\n"
                   "    int total = square(3);\n"
                   "    total += twice(total);\n"
                   "    return total;\n"
                   "}\n");
        write_text(d.root / "broken.c", "int f(void) {\n    return undefined_name;\n}\n");
        json db = json::array();
        for (const char* file : {"main.c", "broken.c"}) {
            db.push_back({{"directory", d.root.string()},
                          {"file", (d.root / file).string()},
                          {"arguments", json::array({"cc", "-std=c11", "-I.", "-c", file})}});
        }
        write_text(d.root / "compile_commands.json", db.dump(2));
    }
    // Every call goes to the tool named "LSP" through the dispatcher.
    ToolResult call(const json& input) {
        auto r = d.dispatch("LSP", input.dump(), "call-" + std::to_string(++next_id));
        EXPECT_TRUE(r.has_value());
        return r.value_or(ToolResult{});
    }
    // A small executable script in the project.
    std::string script(const std::string& name, const std::string& body) {
        const stdfs::path p = d.root / name;
        write_text(p, body);
        // owner_all gives the owner read, write and execute, so the script can be started as a
        // server.
        stdfs::permissions(p, stdfs::perms::owner_all);
        return p.string();
    }
};

// Signal 0 sends nothing; kill only checks that the process exists and may be signalled. A pid of
// 0 or less is treated as not alive, since kill would address a process group for those.
bool process_alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

int read_pid(const stdfs::path& file) {
    const std::string text = read_text(file);
    // A missing or empty file reads as 0, which the callers' ASSERT_GT turns into a failure.
    return text.empty() ? 0 : std::stoi(text);
}

TEST(LspWithClangd, DiagnosticsDefinitionReferencesHoverAndSymbols) {
    ASSERT_TRUE(stdfs::exists(kClangd)) << "clangd is needed for these tests (apt-get install clangd)";
    vesko::testing::ScopedEnv chosen("VESKO_CLANGD", kClangd);
    CProject p;

    // With no operation given, the call reports diagnostics.
    ToolResult broken = p.call({{"path", "broken.c"}});
    ASSERT_FALSE(broken.is_error) << broken.content;
    EXPECT_EQ(broken.content.rfind("broken.c: 1 diagnostic(s)\n  2:12 error: Use of undeclared identifier 'undefined_name'", 0),
              0u)
        << broken.content;
    EXPECT_NE(broken.content.find("[clang undeclared_var_use]"), std::string::npos) << broken.content;

    ToolResult clean = p.call({{"path", "main.c"}});
    EXPECT_EQ(clean.content, "No diagnostics for main.c (" + std::string(kLabel) + ").");

    ToolResult def = p.call({{"path", "main.c"}, {"operation", "definition"}, {"line", 8}, {"character", 17}});
    EXPECT_EQ(def.content, "main.c: 1 definition(s) (" + std::string(kLabel) + ")\n  main.c:3:12\n");
    ToolResult decl = p.call({{"path", "main.c"}, {"operation", "definition"}, {"line", 9}, {"character", 14}});
    EXPECT_NE(decl.content.find("  util.h:1:5\n"), std::string::npos) << decl.content;

    // Both the definition and the one call of square are listed.
    ToolResult refs = p.call({{"path", "main.c"}, {"operation", "references"}, {"line", 3}, {"character", 12}});
    EXPECT_EQ(refs.content, "main.c: 2 reference(s) (" + std::string(kLabel) + ")\n  main.c:3:12\n  main.c:8:17\n");

    ToolResult hover = p.call({{"path", "main.c"}, {"operation", "hover"}, {"line", 8}, {"character", 9}});
    ASSERT_FALSE(hover.is_error) << hover.content;
    EXPECT_EQ(hover.content.rfind("main.c: hover (", 0), 0u) << hover.content;
    EXPECT_NE(hover.content.find("total"), std::string::npos) << hover.content;
    EXPECT_NE(hover.content.find("int"), std::string::npos) << hover.content;

    ToolResult symbols = p.call({{"path", "main.c"}, {"operation", "documentSymbol"}});
    EXPECT_EQ(symbols.content, "main.c: 2 symbol(s) (" + std::string(kLabel) +
                                   ")\n  function square (lines 3-5)\n  function main (lines 7-11)\n");

    // Bad requests are refused before any server starts.
    EXPECT_EQ(p.call({{"path", "main.c"}, {"operation", "hover"}}).content,
              "LSP: `hover` needs integer `line` and `character`, both counted from 1");
    EXPECT_EQ(p.call({{"path", "main.c"}, {"operation", "rename"}}).content,
              "LSP: `operation` must be one of diagnostics, definition, references, hover, documentSymbol");
    EXPECT_EQ(p.call({{"path", "../outside.c"}}).content, "LSP: path escapes rootDir or is absolute: ../outside.c");
    EXPECT_EQ(p.call({{"path", "nothere.c"}}).content, "LSP: not a file: nothere.c");
    EXPECT_EQ(p.call({{"path", "."}}).content, "LSP: not a file: .");
    EXPECT_EQ(p.call({{"path", 3}}).content, "LSP: missing or non-string `path`");
    write_text(p.d.root / "notes.xyz", "x");
    EXPECT_EQ(p.call({{"path", "notes.xyz"}}).content,
              "LSP: no language server configured for \"notes.xyz\" (language=''). Pass `server` to override.");
    // With the tool disabled, even a valid request is refused.
    p.d.lsp_enabled = false;
    EXPECT_EQ(p.call({{"path", "main.c"}}).content, "LSP: tool not enabled");
}

TEST(LspWithClangd, DeadAndHungServersAreKilledAndReportedAndTheNextCallStartsAfresh) {
    ASSERT_TRUE(stdfs::exists(kClangd)) << "clangd is needed for these tests (apt-get install clangd)";
    vesko::testing::ScopedEnv chosen("VESKO_CLANGD", kClangd);
    CProject p;
    // The hanging and stalling scripts write their pid here, so the test can check afterwards that
    // the process is gone.
    const stdfs::path pid_file = p.d.root / "server.pid";
    const std::string dies = p.script("dies.sh", "#!/bin/sh\nexit 3\n");
    // exec makes sleep take over the shell's pid, so the pid written is that of the process that
    // hangs.
    const std::string hangs = p.script("hangs.sh", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 120\n");
    // Answers initialize, then never answers again and ignores the shutdown.
    const std::string stalls = p.script("stalls.sh",
                                        "#!/bin/bash\n"
                                        "echo $$ > '" + pid_file.string() + "'\n"
                                        "n=0\n"
                                        "while IFS= read -r line; do\n"
                                        "  line=${line%$'\\r'}\n"
                                        "  [ -z \"$line\" ] && break\n"
                                        "  case ${line,,} in content-length:*) n=${line#*:}; n=${n// /} ;; esac\n"
                                        "done\n"
                                        "head -c \"$n\" > /dev/null\n"
                                        "body='{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"capabilities\":{}}}'\n"
                                        "printf 'Content-Length: %d\\r\\n\\r\\n%s' ${#body} \"$body\"\n"
                                        "exec sleep 120 < /dev/null\n");
    const auto content = p.d.root / "main.c";
    // handle_lsp is called directly with a 1500 ms limit. Any extra fields are merged over the
    // path and server.
    auto lsp = [&](const std::string& server, const json& extra = json::object()) {
        json input = {{"path", "main.c"}, {"server", server}};
        input.update(extra);
        return vesko_agent::handle_lsp(input, p.d.root, 1500);
    };

    const auto start = std::chrono::steady_clock::now();
    // dies.sh exits at once, before answering initialize.
    EXPECT_EQ(lsp(dies).content, "LSP: LSP server exited during initialize");

    ToolResult hung = lsp(hangs);
    EXPECT_TRUE(hung.is_error);
    EXPECT_EQ(hung.content, "LSP: LSP initialize timed out");
    const int hung_pid = read_pid(pid_file);
    ASSERT_GT(hung_pid, 0);
    // The timed-out server must have been killed, not left sleeping for 120 s.
    EXPECT_FALSE(process_alive(hung_pid)) << "the hung server was left running";

    // The file is removed so the pid read next can only come from stalls.sh.
    stdfs::remove(pid_file);
    ToolResult stalled = lsp(stalls, {{"operation", "definition"}, {"line", 8}, {"character", 17}});
    // Initialize was answered, so the limit runs out on the definition request, and the reply
    // names the method and the 1500 ms.
    EXPECT_EQ(stalled.content, "LSP: LSP textDocument/definition timed out after 1500 ms");
    const int stalled_pid = read_pid(pid_file);
    ASSERT_GT(stalled_pid, 0);
    EXPECT_FALSE(process_alive(stalled_pid)) << "the stalled server was left running";
    // A server that stays silent while diagnostics are awaited gives none, not an error.
    EXPECT_EQ(lsp(stalls).content, "No diagnostics for main.c (" + stalls + ").");
    // Every wait above is bounded by the 1500 ms limit rather than the scripts' 120-second sleeps,
    // so the whole run stays well under a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

    // The reply names the program, the first word of the command.
    EXPECT_EQ(lsp("no-such-server --stdio").content, "LSP: failed to spawn LSP server 'no-such-server'");
    EXPECT_EQ(lsp("  ").content, "LSP: no LSP server command");

    // The next call starts a fresh clangd and works.
    ToolResult fresh = vesko_agent::handle_lsp(json{{"path", "broken.c"}}, p.d.root, 15000);
    EXPECT_EQ(fresh.content.rfind("broken.c: 1 diagnostic(s)\n", 0), 0u) << fresh.content;
    (void)content;
}

TEST(LspServerInput, JudgedAsTheShellCommandItRuns) {
    CProject p;
    const std::string marker = (p.d.root / "ran").string();
    // The script leaves a marker file when it runs, so each refusal can be checked to have started
    // nothing.
    const std::string server = p.script("server.sh", "#!/bin/sh\ntouch '" + marker + "'\nexit 1\n");

    // With the shell tools off, any `server` is refused outright.
    p.d.shell_tools_enabled = false;
    EXPECT_EQ(p.call({{"path", "main.c"}, {"server", server}}).content,
              "LSP: `server` starts a program; shell commands are disabled by --no-bash");
    p.d.shell_tools_enabled = true;

    // A whitelist holding only clangd refuses the script, with the reply passed on from the bash
    // check.
    p.d.bash_whitelist = {"clangd"};
    ToolResult listed = p.call({{"path", "main.c"}, {"server", server}});
    EXPECT_EQ(listed.content.rfind("LSP: `server` refused: bash: command \"", 0), 0u) << listed.content;
    p.d.bash_whitelist.clear();

    // Under a whitelist the program started is the one the check resolved
    // (the search skips relative PATH entries), never the project's own.
    {
        vesko::testing::TempDir bin;
        const std::string right = (p.d.root / "right").string(), wrong = (p.d.root / "wrong").string();
        write_text(bin.path() / "lspfake", "#!/bin/sh\ntouch '" + right + "'\n");
        stdfs::permissions(bin.path() / "lspfake", stdfs::perms::owner_all);
        p.script("lspfake", "#!/bin/sh\ntouch '" + wrong + "'\n");
        const char* old_path = std::getenv("PATH");
        // "." leads PATH, so a lookup that honoured relative entries would find the project's
        // lspfake first.
        vesko::testing::ScopedEnv dot_first("PATH", (".:" + bin.str() + ":" + (old_path ? old_path : "")).c_str());
        p.d.bash_whitelist = {"lspfake"};
        // Both fakes exit without answering, so the reply is the same either way; the marker files
        // tell which one ran.
        EXPECT_EQ(p.call({{"path", "main.c"}, {"server", "lspfake --stdio"}}).content,
                  "LSP: LSP server exited during initialize");
        p.d.bash_whitelist.clear();
        EXPECT_TRUE(stdfs::exists(right));
        EXPECT_FALSE(stdfs::exists(wrong)) << "the project's own lspfake ran instead of the resolved one";
    }

    // A deny rule in the shell tool's form, Bash(<command>:*), also blocks the same program when
    // it is given as `server`.
    p.d.deny_tool_values = {"Bash(" + server + ":*)"};
    ToolResult denied = p.call({{"path", "main.c"}, {"server", server}});
    EXPECT_TRUE(denied.is_error);
    EXPECT_EQ(denied.content.rfind("LSP: `server` refused: ", 0), 0u) << denied.content;
    EXPECT_FALSE(stdfs::exists(marker)) << "a refused server must not run";

    p.d.deny_tool_values.clear();
    // With no rule against it, the script runs, leaves its marker and exits during initialize.
    ToolResult ran = p.call({{"path", "main.c"}, {"server", server}});
    EXPECT_EQ(ran.content, "LSP: LSP server exited during initialize");
    EXPECT_TRUE(stdfs::exists(marker));
}

}  // namespace

namespace {

TEST(LspWithoutClangd, CFilesFallBackToTheBuiltInScanAndOutline) {
    CProject p;
    write_text(p.d.root / "semi.c", "int main(void) {\n    int x = 1\n    return x;\n}\n");
    ToolResult broken, clean, symbols, def;
    {
        // No clangd anywhere: not on PATH, not beside the program, not in the project.
        vesko::testing::ScopedEnv no_path("PATH", "/nonexistent");
        vesko::testing::ScopedEnv no_override("VESKO_CLANGD", nullptr);
        // With both scoped changes in place, the search for this root finds nothing.
        ASSERT_TRUE(vesko_agent::clangd_command(p.d.root).empty());
        broken = p.call({{"path", "semi.c"}});
        clean = p.call({{"path", "util.h"}});
        symbols = p.call({{"path", "main.c"}, {"operation", "documentSymbol"}});
        def = p.call({{"path", "main.c"}, {"operation", "definition"}, {"line", 8}, {"character", 17}});
    }
    EXPECT_EQ(broken.content, "semi.c: 1 diagnostic(s)\n  2:14 error: missing ; [builtin]\n");
    // util.h holds a single declaration and gets no diagnostics, and the label reads "built-in"
    // where a program would be named.
    EXPECT_EQ(clean.content, "No diagnostics for util.h (built-in).");
    EXPECT_EQ(symbols.content,
              "main.c: 2 symbol(s) (built-in)\n  function square (lines 3-5)\n  function main (lines 7-11)\n");
    // The definition operation has no built-in fallback.
    EXPECT_EQ(def.content, "LSP: `definition` needs a language server and no clangd was found");
    // The failed search stays cached for this root, also once clangd is on PATH again.
    EXPECT_TRUE(vesko_agent::clangd_command(p.d.root).empty());

    // VESKO_CLANGD naming the program wins, for a root not searched before.
    CProject other;
    vesko::testing::ScopedEnv no_path("PATH", "/nonexistent");
    vesko::testing::ScopedEnv chosen("VESKO_CLANGD", kClangd);
    // front() is the program; the flags follow it as in the ClangdSearch test.
    EXPECT_EQ(vesko_agent::clangd_command(other.d.root).front(), kClangd);
}

}  // namespace

namespace {

// A scripted language server in bash: reads the initialize request, answers
// after a configuration request of its own, reads initialized and didOpen,
// then writes `after_open` (one write per element, 300 ms apart) and idles.
std::string scripted_server(CProject& p, const std::vector<std::string>& after_open) {
    // read_msg reads header lines up to the blank one, takes Content-Length in any case, then
    // discards that many body bytes. The configuration request with id 7 comes before the
    // initialize answer, so the client meets a request from the server while it waits for its own
    // reply. The two read_msg calls at the end take in initialized and didOpen.
    std::string s =
        "#!/bin/bash\n"
        "read_msg() { n=0; while IFS= read -r line; do line=${line%$'\\r'}; [ -z \"$line\" ] && break;\n"
        "  case ${line,,} in content-length:*) n=${line#*:}; n=${n// /} ;; esac; done; head -c \"$n\" > /dev/null; }\n"
        "frame() { printf 'Content-Length: %d\\r\\n\\r\\n%s' ${#1} \"$1\"; }\n"
        "read_msg\n"
        "frame '{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"workspace/configuration\",\"params\":{\"items\":[]}}'\n"
        "frame '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"capabilities\":{}}}'\n"
        "read_msg; read_msg\n";
    // Each write is put in single quotes in the script, so an after_open text must contain no
    // single quote.
    for (const std::string& write : after_open) s += "printf '%s' '" + write + "'\nsleep 0.3\n";
    // The server then stays alive and silent, with its input from /dev/null.
    s += "exec sleep 30 < /dev/null\n";
    return p.script("scripted_server.sh", s);
}

// Builds a whole framed publishDiagnostics notification for one URI, ready for the script to
// print.
std::string published(const std::string& uri, const json& diagnostics) {
    const std::string body =
        json{{"jsonrpc", "2.0"}, {"method", "textDocument/publishDiagnostics"},
             {"params", {{"uri", uri}, {"diagnostics", diagnostics}}}}.dump();
    return vesko::lsp::frame_message(body);
}

TEST(LspClient, WhichNotificationEndsTheWait) {
    CProject p;
    const std::string file = (p.d.root / "main.c").string();
    const std::string uri = vesko::lsp::path_to_file_uri(file);
    const std::string text = read_text(file);
    const json one = json::array({{{"message", "later"}}});
    using Clock = std::chrono::steady_clock;

    // Another file's notice is ignored; the first notice for the file ends the wait, even an empty one.
    {
        // Three writes 300 ms apart: another file's notice with one diagnostic, then an empty
        // notice for main.c, then one with a single diagnostic.
        const std::string server = scripted_server(p, {published("file:///elsewhere.c", one), published(uri, json::array()),
                                                       published(uri, one)});
        const auto start = Clock::now();
        // The wait would last 10 s; the close of the idle server takes a few seconds at most.
        const auto r = vesko::lsp::collect_diagnostics({server}, p.d.root.string(), file, text, 10000);
        EXPECT_TRUE(r.ok) << r.error;
        // The empty notice ended the wait, so the later diagnostic is not in the result.
        EXPECT_TRUE(r.diagnostics.empty());
        // 9000 ms leaves room for closing the server while still showing that the 10000 ms wait
        // did not run out.
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(9000)) << "the empty notice did not end the wait";
    }
    // The file's notice carries its diagnostics. (Two notices arriving in one
    // read, where the later wins, depend on how the pipe delivers them; the
    // framing test covers two messages in one buffer.)
    {
        const std::string server = scripted_server(p, {published(uri, one)});
        const auto r = vesko::lsp::collect_diagnostics({server}, p.d.root.string(), file, text, 4000);
        ASSERT_EQ(r.diagnostics.size(), 1u);
        EXPECT_EQ(r.diagnostics[0].message, "later");
    }
    // A differently spelled URI of the same file never matches: the whole period passes.
    {
        std::string odd = uri;
        odd.replace(0, 7, "FILE://");
        const std::string server = scripted_server(p, {published(odd, one)});
        const auto start = Clock::now();
        const auto r = vesko::lsp::collect_diagnostics({server}, p.d.root.string(), file, text, 1500);
        EXPECT_TRUE(r.ok);
        EXPECT_TRUE(r.diagnostics.empty());
        // No notice matched, so the wait ran its full 1500 ms.
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1500));
    }
}

}  // namespace
