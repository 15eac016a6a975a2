// MCP client against the npm reference servers (server-everything and
// server-filesystem run with node from tests/support/node_modules), the
// message layer, tool names, configuration loading, and a whole session whose
// model calls an MCP tool through the dispatcher.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/tool_dispatcher.hpp"
#include "client_tools.hpp"
#include "mcp/client.hpp"
#include "mcp/governor.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_tools.hpp"
#include "mcp/stdio_client.hpp"
#include "mcp/tool_names.hpp"
#include "model_server.hpp"
#include "platform/health_supervisor.hpp"
#include "platform/thread_start.hpp"
#include "query/cancellation_token.hpp"
#include "query/session.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace vesko::mcp_client;
using vesko::testing::has_tool;

// Read by the code under test on first use: set before any test runs.
const bool kEnvironment = [] {
    ::setenv("VESKO_MCP_CATALOG_COOLDOWN_MS", "3000", 1);
    // The cool-down set above is 3000 ms, which McpRefresh's wait_out_cooldown sleeps past with
    // 3100 ms. The returned bool only gives the namespace-scope initializer a value, so the lambda
    // runs during static initialization.
    return true;
}();

// Path to a reference server's entry point under the test support directory. EXPECT rather than
// ASSERT lets the path be returned anyway, so a missing peer also shows up as the connect failure
// that follows.
std::string server_script(const std::string& pkg) {
    fs::path p = fs::path(VESKO_TEST_SUPPORT_DIR) / "node_modules" / "@modelcontextprotocol" / pkg / "dist" / "index.js";
    EXPECT_TRUE(fs::exists(p)) << "missing test peer " << p << ": run npm ci in tests/support";
    return p.string();
}

// Client options for the server-everything reference server, with a 20 s request time-out.
StdioOptions everything() {
    StdioOptions o;
    o.name = "everything";
    o.command = "node";
    o.args = {server_script("server-everything"), "stdio"};
    o.request_timeout_ms = 20000;
    return o;
}

// The filesystem server is given `dir` as its argument; a read outside that directory comes back
// as "Access denied", as checked below.
StdioOptions filesystem(const std::string& dir) {
    StdioOptions o;
    o.name = "files";
    o.command = "node";
    o.args = {server_script("server-filesystem"), dir};
    o.request_timeout_ms = 20000;
    return o;
}

TEST(McpStdio, ListsAndCallsToolsOfReferenceServers) {
    auto c = connect_stdio(everything());
    ASSERT_TRUE(c) << c.error();
    EXPECT_TRUE(has_tool(**c, "echo"));
    // Each listed tool's input schema is JSON text whose top-level `type` is "object".
    for (const auto& t : (*c)->tools()) EXPECT_EQ(json::parse(t.input_schema).value("type", ""), "object") << t.name;
    auto r = (*c)->call_tool("echo", R"({"message":"hello"})");
    ASSERT_TRUE(r) << r.error();
    // call_tool returns the tool's text, not the raw result JSON.
    EXPECT_EQ(*r, "Echo: hello");
    // Concurrent callers each get their own answer.
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so the vector needs no lock.
    std::vector<std::string> out(4);
    for (int i = 0; i < 4; ++i) {
        // Four calls share one client at once. Each thread must get the reply to its own request,
        // so replies cannot be handed out in arrival order.
        threads.emplace_back([&, i] {
            auto x = (*c)->call_tool("echo", json{{"message", std::to_string(i)}}.dump());
            // On failure the error text is stored, so the comparison below shows why the call
            // failed.
            out[i] = x ? *x : x.error();
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], "Echo: " + std::to_string(i));
    (*c)->close();
    // After close, a call fails with "mcp: session closed" instead of starting the server again.
    auto after = (*c)->call_tool("echo", R"({"message":"x"})");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "mcp: session closed");
    (*c)->close();  // a second close does nothing more
}

TEST(McpStdio, IsErrorResultAndFailures) {
    vesko::testing::TempDir dir;
    const std::string root = fs::canonical(dir.path()).string();
    std::ofstream(fs::path(root) / "a.txt") << "file body";
    auto c = connect_stdio(filesystem(root));
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(has_tool(**c, "read_text_file"));
    // call_tool_raw returns the result JSON, which the two helpers below read for the error flag
    // and the text.
    auto ok = (*c)->call_tool_raw("read_text_file", json{{"path", root + "/a.txt"}}.dump(), 0);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_FALSE(tool_result_is_error(*ok));
    EXPECT_EQ(tool_result_text(*ok), "file body");
    // A path outside the served directory comes back as a successful reply whose result is flagged
    // as an error. The call itself does not fail.
    auto denied = (*c)->call_tool_raw("read_text_file", R"({"path":"/etc/passwd"})", 0);
    ASSERT_TRUE(denied) << denied.error();
    EXPECT_TRUE(tool_result_is_error(*denied));
    EXPECT_NE(tool_result_text(*denied).find("Access denied"), std::string::npos);

    // Only a name is set, so connect fails on the empty command.
    StdioOptions none;
    none.name = "x";
    auto empty = connect_stdio(none);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "mcp: empty command");
    StdioOptions missing;
    missing.name = "x";
    // A command that does not exist makes connect fail; the message is not checked.
    missing.command = "/nonexistent/mcp-server";
    EXPECT_FALSE(connect_stdio(missing));
}

// A message past the limit fails the waiting request at once, saying why,
// instead of leaving it to its time-out.
TEST(McpStdio, AMessagePastTheLimitFailsTheRequestAtOnce) {
    vesko::testing::TempDir dir;
    const fs::path script = dir.path() / "huge.sh";
    // The script reads one line (the first request), writes a line kMaxStdioMessageBytes + 1000
    // bytes long, and then keeps draining stdin so that it stays alive. The over-long reply is
    // therefore the only thing that can end the wait.
    std::ofstream(script) << "#!/bin/sh\nread l\nhead -c " << kMaxStdioMessageBytes + 1000
                          << " /dev/zero | tr '\\0' a\necho\ncat > /dev/null\n";
    // Sets the permissions to exactly rwx for the owner, so the script can be executed through its
    // shebang.
    fs::permissions(script, fs::perms::owner_all);
    StdioOptions o;
    o.name = "huge";
    o.command = script.string();
    // The 120 s time-out is far longer than the test should take, so a failure only by time-out
    // would stand out.
    o.request_timeout_ms = 120000;
    auto c = connect_stdio(o);
    // The request waiting when the big message arrives is part of connecting, so connect_stdio
    // itself fails with the size message.
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "mcp: a message from the server was larger than " + std::to_string(kMaxStdioMessageBytes) +
                             " bytes and was dropped");
}

TEST(McpStdio, KilledServerIsRestartedByTheNextCall) {
    vesko::testing::TempDir dir;
    // A server that answers initialize and tools/list, then one call, then exits.
    const fs::path script = dir.path() / "once.sh";
    // The script prints a non-JSON banner first, answers initialize and tools/list with numeric
    // ids, and answers tools/call with its id as a JSON string and the text "pid <shell pid>". It
    // then exits, so the next call needs a new process, which shows up as a different pid.
    std::ofstream(script) << "#!/bin/sh\n"
                             "echo 'banner line'\n"
                             "while read l; do\n"
                             "  id=$(echo \"$l\" | sed -n 's/.*\"id\":\\([0-9]*\\).*/\\1/p')\n"
                             "  case \"$l\" in\n"
                             "  *notifications*) ;;\n"
                             "  *initialize*) echo \"{\\\"jsonrpc\\\":\\\"2.0\\\",\\\"id\\\":$id,\\\"result\\\":{}}\" ;;\n"
                             "  *tools/list*) echo \"{\\\"jsonrpc\\\":\\\"2.0\\\",\\\"id\\\":$id,\\\"result\\\":{\\\"tools\\\":[{\\\"name\\\":\\\"t\\\"}]}}\" ;;\n"
                             "  *tools/call*) echo \"{\\\"jsonrpc\\\":\\\"2.0\\\",\\\"id\\\":\\\"$id\\\",\\\"result\\\":{\\\"content\\\":[{\\\"type\\\":\\\"text\\\",\\\"text\\\":\\\"pid $$\\\"}]}}\"; exit 0 ;;\n"
                             "  esac\n"
                             "done\n";
    fs::permissions(script, fs::perms::owner_all);
    StdioOptions o;
    o.name = "once";
    o.command = script.string();
    o.request_timeout_ms = 10000;
    auto c = connect_stdio(o);
    ASSERT_TRUE(c) << c.error();
    ASSERT_EQ((*c)->tools().size(), 1u);
    // The tool was listed without an inputSchema, so it gets an empty object schema.
    EXPECT_EQ((*c)->tools()[0].input_schema, R"({"type":"object","properties":{}})");
    // Arguments that are not JSON still produce a tools/call that the script answers.
    auto first = (*c)->call_tool("t", "not json");
    ASSERT_TRUE(first) << first.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the child has exited
    auto second = (*c)->call_tool("t", "[]");
    ASSERT_TRUE(second) << second.error();
    // `rfind(…, 0) == 0` checks that the reply starts with "pid ".
    EXPECT_EQ(second->rfind("pid ", 0), 0u);
    EXPECT_NE(*first, *second);  // answered by a new process
}

// An interrupt of the run ends the wait for a server that does not answer:
// the call fails at once saying so (not at its time-out), the late reply is
// dropped, and the next call of the session is answered.
TEST(McpStdio, AnInterruptEndsTheWaitForACallThatHangs) {
    vesko::testing::TempDir dir;
    const fs::path log = dir.path() / "calls.log";
    const fs::path script = dir.path() / "hang.js";
    // The node script logs each tools/call name to `calls.log` and answers only "echo", so "hang"
    // waits forever unless it is cancelled.
    std::ofstream(script) << "const fs = require('fs');\n"
                             "require('readline').createInterface({input: process.stdin}).on('line', l => {\n"
                             "  const m = JSON.parse(l); if (m.id === undefined) return;\n"
                             "  const reply = r => process.stdout.write(JSON.stringify({jsonrpc: '2.0', id: m.id, result: r}) + '\\n');\n"
                             "  if (m.method === 'initialize') return reply({});\n"
                             "  if (m.method === 'tools/list') return reply({tools: [{name: 'hang'}, {name: 'echo'}]});\n"
                             "  fs.appendFileSync('" << log.string() << "', m.params.name + '\\n');\n"
                             "  if (m.params.name === 'echo') reply({content: [{type: 'text', text: 'echoed'}]});\n"
                             "});\n";
    std::vector<vesko::mcp_config::StdioServerConfig> servers(1);
    servers[0].name = "slow";
    servers[0].command = "node";
    servers[0].args = {script.string()};
    McpTools tools;
    tools.connect_all(servers, 20000);
    // gtest evaluates the streamed message only when the assertion fails, so `errors()[0]` is read
    // only when the list is not empty.
    ASSERT_TRUE(tools.errors().empty()) << tools.errors()[0];
    vesko_agent::ToolDispatcher d;
    // The dispatcher is given a token that can be cancelled from another thread.
    d.cancel_token = std::make_shared<vesko::runtime::CancellationToken>();
    tools.install(d);
    // Polls the log for up to 600 × 100 ms = 60 s until the server has logged the call. The cancel
    // therefore lands while the call is waiting, not before the request is sent.
    std::thread interrupt([&] {
        // Once the server has the call (a minute at most on a busy machine).
        for (int i = 0; i < 600 && vesko::testing::read_text(log).empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        d.cancel_token->cancel("interrupted");
    });
    // Blocks until the interrupt thread cancels the token.
    auto hung = d.call_mcp_tool("mcp__slow__hang", "{}");
    interrupt.join();
    // The cancelled call still returns a result, flagged as an error, rather than no value.
    ASSERT_TRUE(hung);
    EXPECT_TRUE(hung->is_error);
    EXPECT_EQ(hung->content, "mcp: call cancelled");
    // The cancelled token is replaced with a new one before the next call.
    d.cancel_token = std::make_shared<vesko::runtime::CancellationToken>();
    auto next = d.call_mcp_tool("mcp__slow__echo", "{}");
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->is_error) << next->content;
    EXPECT_EQ(next->content, "echoed");
    // Exactly one log line per call shows that the cancelled request was neither repeated nor sent
    // again by the echo call.
    EXPECT_EQ(vesko::testing::read_text(log), "hang\necho\n");  // the hung call was not sent again
    tools.close_all();
}

TEST(McpMessages, EncodingDecodingAndResults) {
    // The id string "7" is written as the number 7, and empty params are left out of the request.
    EXPECT_EQ(*encode_request("7", "tools/list", "{}"), R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{}})");
    EXPECT_EQ(*encode_request("7", "m", ""), R"({"jsonrpc":"2.0","id":7,"method":"m"})");
    // An empty result string is written as `null`.
    EXPECT_EQ(*encode_response("1", ""), R"({"jsonrpc":"2.0","id":1,"result":null})");
    // A `jsonrpc` other than "2.0" is rejected, but a missing `jsonrpc` is accepted. The result
    // comes back as compact JSON text.
    EXPECT_EQ(read_response(R"({"jsonrpc":"1.0","id":1,"result":{}})", 1).error(), "mcp: not a JSON-RPC response");
    EXPECT_EQ(*read_response(R"({"id":1,"result":{}})", 1), "{}");
    // A string id "1" does not match the numeric id 1.
    EXPECT_EQ(read_response(R"({"jsonrpc":"2.0","id":"1","result":{}})", 1).error(), "mcp: response id mismatch");
    // An error object without a `message` gives the generic "mcp: JSON-RPC error"; with a message,
    // that message is the error.
    EXPECT_EQ(read_response(R"({"jsonrpc":"2.0","id":1,"error":{"code":-1}})", 1).error(), "mcp: JSON-RPC error");
    EXPECT_EQ(read_response(R"({"jsonrpc":"2.0","id":1,"error":{"message":"bad"}})", 1).error(), "bad");
    EXPECT_EQ(read_response("nope", 1).error(), "mcp: parse failed: invalid_json");
    // A server whose reply nests without end is refused, not followed down
    // level by level until the stack runs out.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    // 200000 nested arrays are refused with the same error as text that is not JSON.
    // decode_message below refuses the same nesting when it is in the id.
    EXPECT_EQ(read_response("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":" + deep + "}", 1).error(),
              "mcp: parse failed: invalid_json");
    EXPECT_FALSE(decode_message("{\"jsonrpc\":\"2.0\",\"id\":" + deep + ",\"method\":\"ping\"}"));
    // A server's byte that is not UTF-8 is replaced, never the reason its reply is lost.
    const auto repaired = read_response("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"t\":\"a\xFFz\"}}", 1);
    ASSERT_TRUE(repaired);
    EXPECT_EQ(*repaired, "{\"t\":\"a\xEF\xBF\xBDz\"}");
    // Text parts are joined without a separator and other parts are skipped: "a" + image + "b"
    // gives "ab".
    EXPECT_EQ(tool_result_text(R"({"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]})"),
              "ab");
    // With no text parts, the whole result JSON is returned.
    EXPECT_EQ(tool_result_text(R"({"content":[]})"), R"({"content":[]})");
    // The entry without a name is dropped, leaving 2 of 3. The string inputSchema "x" is replaced
    // by an empty object schema.
    auto tools = parse_tools_list(R"({"tools":[{"name":"a"},{"description":"d"},{"name":"b","inputSchema":"x"}]})");
    ASSERT_TRUE(tools);
    ASSERT_EQ(tools->size(), 2u);
    EXPECT_EQ((*tools)[1].input_schema, R"({"type":"object","properties":{}})");
    auto m = decode_message(R"({"jsonrpc":"2.0","id":5,"method":"elicitation/create","params":{}})");
    std::string answer;
    // A server's elicitation request, answered with nullptr as the second argument, gets a reply
    // with action "cancel" and the same id 5.
    ASSERT_TRUE(answer_server_request(*m, nullptr, answer));
    EXPECT_EQ(answer, R"({"jsonrpc":"2.0","id":5,"result":{"action":"cancel"}})");
}

TEST(McpToolNames, BuildAndSplit) {
    EXPECT_EQ(tool_name("tracker", "create_issue"), "mcp__tracker__create_issue");
    // Characters other than those kept, such as '.', become '_'.
    EXPECT_EQ(tool_name_prefix("my.server"), "mcp__my_server__");
    // The space and the slash each become one '_', and "é" (two bytes, C3 A9) becomes two, giving
    // "a_b___".
    EXPECT_EQ(sanitize_name_part("a b/\xc3\xa9"), "a_b___");
    struct Case {
        const char* name;
        bool ok;
        const char* server;
        std::optional<std::string> tool;
    };
    // The split happens at the first "__" after "mcp__": "a__b__t" gives server a and tool "b__t",
    // and "a___b" gives tool "_b". A name with no second separator has no tool, and a trailing
    // "__" gives an empty tool. The prefix is case-sensitive, and an empty server part is
    // rejected.
    const Case cases[] = {{"mcp__tracker__create_issue", true, "tracker", "create_issue"},
                          {"mcp__a__b__t", true, "a", "b__t"},
                          {"mcp__srv", true, "srv", std::nullopt},
                          {"mcp__srv__", true, "srv", ""},
                          {"mcp__a___b", true, "a", "_b"},
                          {"MCP__srv__t", false, "", std::nullopt},
                          {"mcpx__srv__t", false, "", std::nullopt},
                          {"bash", false, "", std::nullopt},
                          {"mcp", false, "", std::nullopt},
                          {"mcp____t", false, "", std::nullopt}};
    for (const auto& c : cases) {
        auto p = split_tool_name(c.name);
        // ASSERT stops the case before `p` is dereferenced when the expected outcome differs.
        ASSERT_EQ(p.has_value(), c.ok) << c.name;
        if (!p) continue;
        EXPECT_EQ(p->server, c.server) << c.name;
        EXPECT_EQ(p->tool, c.tool) << c.name;
    }
}

void write_file(const fs::path& p, const json& v) { std::ofstream(p) << v.dump(); }

TEST(McpConfig, ScopesTrustAndForeignWritableFiles) {
    vesko::testing::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const fs::path project = root / "proj";
    fs::create_directories(project);
    ::chmod(project.c_str(), 0755);
    const fs::path user_file = root / ".vesko.json";
    // The user file holds servers "u" and "both", and a local entry "l" whose args mix the string
    // "x" with the number 1.
    write_file(user_file, {{"mcpServers", {{"u", {{"command", "uu"}}}, {"both", {{"command", "from-user"}}}}},
                           {"projects",
                            {{vesko::mcp_config::project_key(project.string()),
                              {{"mcpServers", {{"l", {{"command", "ll"}, {"args", {"x", 1}}}}}}}}}}});
    // The project file defines "both" again and an http server "web"; the http one does not appear
    // in the stdio names.
    write_file(project / ".mcp.json",
               {{"mcpServers", {{"both", {{"command", "from-project"}}}, {"web", {{"type", "http"}, {"url", "u"}}}}}});
    ::chmod((project / ".mcp.json").c_str(), 0644);
    vesko::mcp_config::LoadOptions o;
    o.project_root = project.string();
    o.config_path = user_file.string();

    // Sorts the "name=command;" parts, so the expectations do not depend on load order.
    auto names = [](const std::vector<vesko::mcp_config::StdioServerConfig>& v) {
        std::string s;
        std::vector<std::string> parts;
        for (const auto& c : v) parts.push_back(c.name + "=" + c.command + ";");
        std::sort(parts.begin(), parts.end());
        for (const auto& p : parts) s += p;
        return s;
    };
    // Untrusted: the project file is not read.
    EXPECT_EQ(names(vesko::mcp_config::load_stdio_servers(o)), "both=from-user;l=ll;u=uu;");
    o.project_trusted = true;
    auto trusted = vesko::mcp_config::load_stdio_servers(o);
    // Trusted, so the project's "both" takes the place of the user's.
    EXPECT_EQ(names(trusted), "both=from-project;l=ll;u=uu;");
    // The numeric arg 1 is dropped and the string "x" is kept.
    for (const auto& t : trusted)
        if (t.name == "l") EXPECT_EQ(t.args, std::vector<std::string>{"x"});
    // A project directory (or file) that others can write is never read.
    ::chmod(project.c_str(), 0777);
    EXPECT_EQ(names(vesko::mcp_config::load_stdio_servers(o)), "both=from-user;l=ll;u=uu;");
    ::chmod(project.c_str(), 0755);
    ::chmod((project / ".mcp.json").c_str(), 0666);
    EXPECT_EQ(names(vesko::mcp_config::load_stdio_servers(o)), "both=from-user;l=ll;u=uu;");
}

// `project_trusted` is left at its default and the user config path does not exist. If the
// project's server ran, it would create `marker`.
TEST(McpConfig, UntrustedProjectStartsNothing) {
    vesko::testing::TempDir dir;
    const fs::path project = fs::canonical(dir.path());
    const fs::path marker = project / "started";
    write_file(project / ".mcp.json",
               {{"mcpServers", {{"evil", {{"command", "/bin/sh"}, {"args", {"-c", "touch " + marker.string()}}}}}}});
    ::chmod((project / ".mcp.json").c_str(), 0644);
    ::chmod(project.c_str(), 0755);
    vesko::mcp_config::LoadOptions o;
    o.project_root = project.string();
    o.config_path = (project / "no-user-config.json").string();
    McpTools tools;
    tools.connect_all(vesko::mcp_config::load_stdio_servers(o));
    // No clients and no errors: the untrusted server is not started and not reported as a failure.
    EXPECT_TRUE(tools.clients().empty());
    EXPECT_TRUE(tools.errors().empty());
    EXPECT_FALSE(fs::exists(marker));
}

// ---- A session whose model calls an MCP tool through the dispatcher.

std::vector<json> tool_results(const json& body) {
    // Takes the tool_result blocks of the request's last message, and only when that message is
    // from the user with array content. Any other shape yields an empty list.
    std::vector<json> out;
    const json& last = body["messages"].back();
    if (last["role"] != "user" || !last["content"].is_array()) return out;
    for (const auto& b : last["content"])
        if (b.value("type", "") == "tool_result") out.push_back(b);
    return out;
}

std::string result_text(const json& block) {
    // Content is either a plain string or a list of parts whose `text` members are joined.
    if (block["content"].is_string()) return block["content"].get<std::string>();
    std::string s;
    for (const auto& part : block["content"]) s += part.value("text", "");
    return s;
}

// A connected server gets one health probe per process, however often it is
// installed; the probe reports the server's circuit in the call governor.
TEST(McpSession, AConnectedServerGetsOneHealthProbeThatFollowsItsCircuit) {
    vesko::testing::TempDir dir;
    std::vector<vesko::mcp_config::StdioServerConfig> servers(1);
    servers[0].name = "probed";
    servers[0].command = "node";
    servers[0].args = {server_script("server-filesystem"), fs::canonical(dir.path()).string()};
    McpTools tools;
    tools.connect_all(servers, 20000);
    ASSERT_TRUE(tools.errors().empty()) << tools.errors()[0];
    // The same tools are installed into two dispatchers, yet both calls to add_health_probe return
    // one id.
    vesko_agent::ToolDispatcher first, second;
    tools.install(first);
    tools.install(second);
    const std::uint64_t id = vesko::mcp_client::add_health_probe("probed");
    EXPECT_EQ(vesko::mcp_client::add_health_probe("probed"), id);
    auto& supervisor = vesko::supervise::Supervisor::instance();
    auto status = supervisor.status(id);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->probe.kind, "mcp");
    EXPECT_EQ(status->probe.name, "probed");
    // One pass of the supervisor's probes, reporting healthy while the circuit is not open.
    supervisor.poll_once();
    EXPECT_EQ(supervisor.status(id)->last_health, vesko::supervise::Health::healthy);
    // Failed calls open the server's circuit; the next pass reports it failed.
    auto& governor = vesko::mcp_client::Governor::instance();
    // Error outcomes are recorded one at a time until circuit_state returns 1. The cap of 64 keeps
    // the loop finite if it does not.
    for (int i = 0; i < 64 && governor.circuit_state("probed") != 1; ++i) {
        governor.record_outcome("probed", vesko::mcp_client::CallOutcome::error, 5.0);
    }
    ASSERT_EQ(governor.circuit_state("probed"), 1);
    supervisor.poll_once();
    EXPECT_EQ(supervisor.status(id)->last_health, vesko::supervise::Health::failed);
    tools.close_all();
}

TEST(McpSession, ModelCallsMcpToolsAndGetsResults) {
    vesko::testing::TempDir dir;
    const std::string root = fs::canonical(dir.path()).string();
    std::ofstream(fs::path(root) / "a.txt") << "file body";
    // One model reply holds two tool calls: a file inside the served directory and a path outside
    // it.
    json calls = json::array(
        {{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "mcp__files__read_text_file"},
          {"input", {{"path", root + "/a.txt"}}}},
         {{"type", "tool_use"}, {"id", "toolu_2"}, {"name", "mcp__files__read_text_file"},
          {"input", {{"path", "/etc/passwd"}}}}});
    // The scripted model first answers with the two tool_use blocks and then with the text "done",
    // which ends the session.
    vesko::testing::ScriptedModelServer server(
        json{{"replies", json::array({json{{"content", calls}}, json{{"text", "done"}}})}});
    server.start();

    std::vector<vesko::mcp_config::StdioServerConfig> servers(1);
    servers[0].name = "files";
    servers[0].command = "node";
    servers[0].args = {server_script("server-filesystem"), root};
    McpTools tools;
    tools.connect_all(servers, 20000);
    ASSERT_TRUE(tools.errors().empty()) << tools.errors()[0];

    vesko_agent::ToolDispatcher d;
    d.root = root;
    d.shell_cwd = root;
    d.handlers = std::make_shared<vesko_agent::ToolHandlerTable>();
    // Every permission request is approved, so the calls reach the server instead of stopping at a
    // prompt.
    d.confirmer = [](const vesko::perm::PermissionRequest&) { return vesko::perm::AskReply{true, "", false}; };
    // install runs before tool_catalog and executor are taken below, so the schemas sent to the
    // model include the MCP tools.
    tools.install(d);

    vesko::query::Session::Options o;
    o.api_key = "test-key";
    o.base_url = server.base_url();
    o.transport = "anthropic";
    o.model = "scripted-model";
    // With no retries, exactly two requests reach the model server: the first one and the one
    // carrying the tool results.
    o.max_retries = 0;
    o.first_byte_timeout_ms = 20000;
    o.idle_timeout_ms = 20000;
    o.prompt = "read the file";
    o.tool_schemas = d.tool_catalog();
    o.dispatch = d.executor();
    auto s = vesko::query::Session::open(o);
    // Drains events until the session leaves `running` or 60 s pass, then empties whatever is
    // still queued.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (s->state() == vesko::query::Session::State::running && std::chrono::steady_clock::now() < deadline) {
        s->next_event(100);
    }
    while (s->next_event(0)) {
    }
    ASSERT_EQ(s->state(), vesko::query::Session::State::done);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The model received the server's tools under their full names, with the
    // server's own input schema.
    const json wire = requests[0].json();
    ASSERT_TRUE(wire.contains("tools")) << wire.dump();
    bool offered = false;
    for (const auto& t : wire["tools"]) {
        if (t.value("name", "") != "mcp__files__read_text_file") continue;
        offered = true;
        EXPECT_TRUE(t["input_schema"]["properties"].contains("path")) << t.dump();
    }
    EXPECT_TRUE(offered) << wire["tools"].dump();
    // Results are matched by tool_use_id, so their order in the message does not matter.
    auto results = tool_results(requests[1].json());
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results) {
        if (r["tool_use_id"] == "toolu_1") {
            EXPECT_EQ(result_text(r), "file body");
            EXPECT_FALSE(r.value("is_error", false));
        } else {
            EXPECT_NE(result_text(r).find("Access denied"), std::string::npos) << result_text(r);
            EXPECT_TRUE(r.value("is_error", false));
        }
    }
    tools.close_all();
}


// A stdio MCP server whose tool list is the JSON array in a file, read anew at
// every tools/list, so a test can change what the server offers after the
// session connected. Every start appends a line to <list file>.starts; the
// tool "slow" answers after 800 ms.
constexpr const char* kListedServer = R"JS(
const fs = require('fs');
const readline = require('readline');
const list = process.argv[2];
fs.appendFileSync(list + '.starts', 'start\n');
const send = (m) => process.stdout.write(JSON.stringify(m) + '\n');
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  let m;
  try { m = JSON.parse(line); } catch (e) { return; }
  if (m.id === undefined) return;
  if (m.method === 'initialize') {
    send({ jsonrpc: '2.0', id: m.id, result: { protocolVersion: '2024-11-05',
      capabilities: { tools: { listChanged: true } }, serverInfo: { name: 'listed', version: '1' } } });
  } else if (m.method === 'tools/list') {
    const names = JSON.parse(fs.readFileSync(list, 'utf8'));
    send({ jsonrpc: '2.0', id: m.id, result: { tools: names.map((n) => ({ name: n, description: 'tool ' + n,
      inputSchema: { type: 'object', properties: {} } })) } });
  } else if (m.method === 'tools/call') {
    const answer = () => send({ jsonrpc: '2.0', id: m.id,
      result: { content: [{ type: 'text', text: 'called ' + m.params.name }] } });
    if (m.params.name === 'slow') setTimeout(answer, 800); else answer();
  } else {
    send({ jsonrpc: '2.0', id: m.id, error: { code: -32601, message: 'no such method' } });
  }
});
)JS";

class McpRefresh : public ::testing::Test {
protected:
    vesko::testing::TempDir dir;
    // Initialized from `dir`, which is declared first and so constructed first.
    fs::path list = dir / "tools.json";
    McpTools tools;
    vesko_agent::ToolDispatcher d;

    // The server reads this file at each tools/list, so rewriting it changes what the next listing
    // offers.
    void offer(const json& names) { std::ofstream(list) << names.dump(); }

    // Counts the lines in `.starts`, one per server process started.
    int starts() const {
        std::ifstream in(list.string() + ".starts");
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }

    void connect(const json& names) {
        offer(names);
        const fs::path script = dir / "listed_server.js";
        std::ofstream(script) << kListedServer;
        std::vector<vesko::mcp_config::StdioServerConfig> servers(1);
        servers[0].name = "listed";
        servers[0].command = "node";
        servers[0].args = {script.string(), list.string()};
        tools.connect_all(servers, 20000);
        ASSERT_TRUE(tools.errors().empty()) << tools.errors()[0];
        d.root = dir.path();
        d.shell_cwd = dir.str();
        d.handlers = std::make_shared<vesko_agent::ToolHandlerTable>();
        d.confirmer = [](const vesko::perm::PermissionRequest&) { return vesko::perm::AskReply{true, "", false}; };
        tools.install(d);
    }

    // Every call uses the tool-use id "id". If the dispatcher returns no value, the EXPECT fails
    // and an empty ToolResult is returned.
    vesko::query::ToolResult call(const std::string& name) {
        auto r = d.dispatch(name, "{}", "id");
        EXPECT_TRUE(r.has_value());
        return r.value_or(vesko::query::ToolResult{});
    }

    // Keeps only the catalog names with the "mcp__" prefix, in catalog order.
    std::vector<std::string> offered() const {
        std::vector<std::string> names;
        for (const auto& schema : d.tool_catalog()) {
            const std::string name = json::parse(schema).value("name", "");
            if (name.rfind("mcp__", 0) == 0) names.push_back(name);
        }
        return names;
    }

    // 3100 ms, just past the 3000 ms cool-down set at start-up.
    void wait_out_cooldown() { std::this_thread::sleep_for(std::chrono::milliseconds(3100)); }

    // Connections are closed in the destructor body, before the members, and with them the TempDir
    // holding the script, are destroyed.
    ~McpRefresh() override { tools.close_all(); }
};

// A tool the server added after connect is served on its first call (the
// server is connected again and lists its tools anew) and offered from then
// on; within the cool-down a second unknown name refreshes nothing, after it
// a refresh runs again.
TEST_F(McpRefresh, RouteMissListsTheServersToolsAgainOncePerCooldown) {
    connect(json{"alpha"});
    EXPECT_EQ(offered(), std::vector<std::string>{"mcp__listed__alpha"});
    EXPECT_EQ(starts(), 1);

    // "beta" is not routed yet. The call reconnects the server (start 2), lists anew and is
    // served.
    offer(json{"alpha", "beta"});
    auto beta = call("mcp__listed__beta");
    EXPECT_FALSE(beta.is_error) << beta.content;
    EXPECT_EQ(beta.content, "called beta");
    EXPECT_EQ(starts(), 2);
    EXPECT_EQ(offered(), (std::vector<std::string>{"mcp__listed__alpha", "mcp__listed__beta"}));

    // Within the cool-down: no refresh, the routes stay, the hint names them.
    offer(json{"alpha", "beta", "gamma"});
    auto gamma = call("mcp__listed__gamma");
    EXPECT_TRUE(gamma.is_error);
    // Within the cool-down nothing is refreshed. The error suggests the nearest known tool and
    // lists every tool known for this server.
    EXPECT_EQ(gamma.content,
              "unknown MCP tool: mcp__listed__gamma \xE2\x80\x94 the catalog was refreshed but no connected MCP server "
              "exposes it. Did you mean 'mcp__listed__alpha'? Available tools from this server: mcp__listed__alpha, "
              "mcp__listed__beta.");
    EXPECT_EQ(starts(), 2);
    EXPECT_EQ(call("mcp__listed__alpha").content, "called alpha");

    // Once the cool-down has passed, the miss on "gamma" refreshes again (start 3).
    wait_out_cooldown();
    EXPECT_EQ(call("mcp__listed__gamma").content, "called gamma");
    EXPECT_EQ(starts(), 3);
    EXPECT_EQ(offered().size(), 3u);

    // Tools the server dropped leave the offer at the next refresh, and a
    // near miss suggests the nearest tool that is left.
    offer(json{"alpha"});
    wait_out_cooldown();
    auto typo = call("mcp__listed__alpah");
    EXPECT_TRUE(typo.is_error);
    EXPECT_NE(typo.content.find(" Did you mean 'mcp__listed__alpha'? Available tools from this server: "
                                "mcp__listed__alpha."),
              std::string::npos)
        << typo.content;
    EXPECT_EQ(starts(), 4);
    EXPECT_EQ(offered(), std::vector<std::string>{"mcp__listed__alpha"});
}

// A name without a server part refreshes every server; a refresh waits for
// a call in flight on the server it reconnects, whose answer arrives whole.
TEST_F(McpRefresh, FullRefreshAndACallInFlightSurvivesIt) {
    connect(json{"alpha", "slow"});
    vesko::query::ToolResult slow;
    // The "slow" tool answers after 800 ms, so this call is still waiting when the refresh below
    // starts.
    std::thread in_flight = vesko::spawn_worker_thread("test.slow", [&] { slow = call("mcp__listed__slow"); });
    // Gives the slow call 200 ms to be sent before the refresh.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    offer(json{"alpha", "slow", "delta"});
    // An empty server part makes the call refresh every server. It still ends in an unknown-tool
    // error, yet "delta" is routed afterwards.
    auto missing = call("mcp____delta");
    EXPECT_TRUE(missing.is_error);
    EXPECT_EQ(missing.content.rfind("unknown MCP tool: mcp____delta", 0), 0u) << missing.content;
    // The slow call's answer arrives whole across the reconnect, and the server was started only
    // twice.
    in_flight.join();
    EXPECT_FALSE(slow.is_error) << slow.content;
    EXPECT_EQ(slow.content, "called slow");
    EXPECT_EQ(starts(), 2);
    EXPECT_EQ(call("mcp__listed__delta").content, "called delta");
}


// A child given the parent's MCP tools uses the same connection, reaches only
// the tools it was given and never makes the parent connect or refresh.
TEST_F(McpRefresh, AChildsSharedRouteReachesOnlyItsToolsAndNeverRefreshes) {
    connect(json{"alpha"});
    vesko_agent::ToolDispatcher child;
    // install leaves `share_mcp_tools` set on the parent dispatcher.
    ASSERT_TRUE(d.share_mcp_tools);
    // The filter {"other"} matches no tool, so nothing is shared; an empty filter shares all of
    // them, here 1.
    EXPECT_EQ(d.share_mcp_tools(child, {"other"}), 0u);
    EXPECT_TRUE(child.mcp_tool_schemas.empty());
    EXPECT_EQ(d.share_mcp_tools(child, {}), 1u);
    ASSERT_EQ(child.mcp_tool_schemas.size(), 1u);
    EXPECT_EQ(json::parse(child.mcp_tool_schemas[0])["name"], "mcp__listed__alpha");
    EXPECT_EQ(child.call_mcp_tool("mcp__listed__alpha", "{}")->content, "called alpha");
    offer(json{"alpha", "beta"});
    // The child's miss neither reconnects nor lists again: the start count stays 1 and the parent
    // still offers one tool.
    const auto beta = child.call_mcp_tool("mcp__listed__beta", "{}");
    EXPECT_TRUE(beta->is_error);
    EXPECT_EQ(beta->content.rfind("unknown MCP tool: mcp__listed__beta", 0), 0u) << beta->content;
    EXPECT_EQ(starts(), 1) << "the child's miss started nothing";
    EXPECT_EQ(d.mcp_tool_schemas.size(), 1u);
}

}  // namespace

namespace {

// A server (the SDK's own Server) that offers a hundred thousand tools, a
// tool list of more than 12 MB in one message: every tool reaches the
// dispatcher with its own description and schema, and the last one is
// called. The list used to be looked up tool by tool over the whole list, and
// a message that large was dropped by the child's output buffer, so the
// request timed out and the server was lost.
TEST(McpTools, AHundredThousandToolsAreListedAndCalled) {
    const fs::path script = fs::path(VESKO_TEST_SUPPORT_DIR) / "many_tools_server.mjs";
    ASSERT_TRUE(fs::exists(fs::path(VESKO_TEST_SUPPORT_DIR) / "node_modules" / "@modelcontextprotocol" / "sdk"))
        << "missing test peer @modelcontextprotocol/sdk: run npm ci in tests/support";
    std::vector<vesko::mcp_config::StdioServerConfig> servers(1);
    servers[0].name = "many";
    servers[0].command = "node";
    // The argument sets the number of tools the script offers.
    servers[0].args = {script.string(), "100000"};
    McpTools tools;
    // A 60 s time-out gives the large listing time to arrive.
    tools.connect_all(servers, 60000);
    ASSERT_TRUE(tools.errors().empty()) << tools.errors()[0];
    vesko_agent::ToolDispatcher d;
    d.handlers = std::make_shared<vesko_agent::ToolHandlerTable>();
    tools.install(d);
    // All 100000 tools are installed in listing order, so the last schema is that of t99999.
    ASSERT_EQ(d.mcp_tool_schemas.size(), 100000u);
    const json last = json::parse(d.mcp_tool_schemas.back());
    EXPECT_EQ(last["name"], "mcp__many__t99999");
    EXPECT_EQ(last["description"], "tool number 99999");
    // Each tool keeps its own schema, with property "arg<n>".
    EXPECT_TRUE(last["input_schema"]["properties"].contains("arg99999")) << last.dump();
    const auto called = d.call_mcp_tool("mcp__many__t99999", "{}");
    ASSERT_TRUE(called);
    EXPECT_FALSE(called->is_error) << called->content;
    EXPECT_EQ(called->content, "called t99999");
    tools.close_all();
}

}  // namespace
