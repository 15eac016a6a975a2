// Runs many short query sessions at once against an in-process scripted model
// server and checks that every one of them ends as scripted. The io thread
// count comes from VESKO_ASYNC_IO_THREADS (read once per process), so the
// test starts this program once per thread count.
//
//   session_swarm <sessions> <rounds>
// Exit status 0 when every session ended as expected, 1 otherwise (the
// reason on standard error); the caller bounds the run with a time-out.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "query/session.hpp"

namespace {

using nlohmann::json;
using vesko::query::Session;
using vesko::query::ToolResult;

// Turn limit for every session. The scripted server asks for tools on every reply, so each session
// ends by hitting this limit after exactly kTurns replies. The expected text, error message,
// tool-result count and dispatch total below are all derived from it.
constexpr int kTurns = 3;

// Prints the reason under the program's prefix and returns exit status 1, so callers can write
// `return fail(...)` from main.
int fail(const std::string& why) {
    std::fprintf(stderr, "session_swarm: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A wrong argument count exits with the usage line. atoi gives 0 for non-numeric text, which
    // makes an empty run; that run passes, because 0 dispatches are expected.
    if (argc != 3) return fail("usage: session_swarm <sessions> <rounds>");
    const int sessions = std::atoi(argv[1]);
    const int rounds = std::atoi(argv[2]);
    // Every request gets the same reply (repeat): the text plus two tool calls. No turn ever ends
    // without tool use, so each turn dispatches exactly two tools until the turn limit stops the
    // session.
    vesko::testing::ScriptedModelServer server(json{
        {"repeat", true},
        {"replies", json::array({{{"text", "working on it"},
                                  {"delta_bytes", 4},
                                  {"content", json::array({{{"type", "tool_use"},
                                                            {"name", "grep"},
                                                            {"input", {{"q", "x"}}}},
                                                           {{"type", "tool_use"},
                                                            {"name", "glob_search"},
                                                            {"input", {{"p", "*"}}}}})}}})}});
    server.start();
    // Counts dispatches across all sessions and rounds. It is atomic because every session's
    // callback increments it and sessions run concurrently.
    std::atomic<long> dispatched{0};
    // Must equal the engine's error text byte for byte, since the end-state check compares whole
    // strings.
    const std::string limit_message = "max_turns exceeded: stopped after " + std::to_string(kTurns) +
                                      " model turns; agent loop terminated";
    for (int round = 0; round < rounds; ++round) {
        // All sessions of a round are opened before any is drained, so they are in flight
        // together; the vector owns them until the round ends.
        std::vector<std::unique_ptr<Session>> open;
        for (int i = 0; i < sessions; ++i) {
            Session::Options o;
            o.api_key = "k";
            o.base_url = server.base_url();
            // Even-numbered sessions use one transport and odd ones the other. Together with
            // parallel_tool_calls being on only when i % 3 == 0, the indices 0 to 5 cover all six
            // combinations.
            o.transport = (i % 2 == 0) ? "anthropic" : "openai-chat";
            o.model = "scripted-model";
            // With no retries, a failed request shows up as a wrong end state instead of being
            // retried away.
            o.max_retries = 0;
            o.prompt = "swarm " + std::to_string(i);
            o.max_turns = kTurns;
            o.parallel_tool_calls = (i % 3 == 0);
            o.tool_schemas = {json{{"name", "grep"}}.dump(), json{{"name", "glob_search"}}.dump()};
            // Counts each call and answers every tool with the same non-error result; tool name
            // and arguments are ignored.
            o.dispatch = [&dispatched](std::string_view, std::string_view, std::string_view) {
                ++dispatched;
                return std::optional<ToolResult>(ToolResult{"hit", false, false});
            };
            open.push_back(Session::open(o));
        }
        // One 90 s deadline covers draining the whole round, not each session separately.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        for (std::size_t i = 0; i < open.size(); ++i) {
            Session& s = *open[i];
            std::string text;
            std::string error;
            int tool_results = 0;
            for (;;) {
                // Waits up to 50 ms per poll. Events are consumed while they keep coming, and the
                // state is only looked at when a poll returns nothing.
                auto e = s.next_event(50);
                if (e) {
                    if (e->kind == Session::Event::kTextDelta) text += e->text;
                    if (e->kind == Session::Event::kToolResult) ++tool_results;
                    if (e->kind == Session::Event::kEngineError) error = e->text;
                    continue;
                }
                // Leaves the loop once the session is no longer running. The deadline is checked
                // only while it still runs.
                if (s.state() != Session::State::running) break;
                if (std::chrono::steady_clock::now() > deadline) {
                    return fail("session " + std::to_string(i) + " of round " + std::to_string(round) +
                                " did not end in time");
                }
            }
            // A zero-wait drain collects events that were queued between the last empty poll and
            // the state change.
            while (auto e = s.next_event(0)) {
                if (e->kind == Session::Event::kTextDelta) text += e->text;
                if (e->kind == Session::Event::kToolResult) ++tool_results;
                if (e->kind == Session::Event::kEngineError) error = e->text;
            }
            std::string expected_text;
            // Each turn streams the same reply text once, so three turns give that text three
            // times, concatenated.
            for (int t = 0; t < kTurns; ++t) expected_text += "working on it";
            // The only accepted ending has four parts: errored state, the exact turn-limit
            // message, the text of every turn, and two tool results per turn.
            if (s.state() != Session::State::errored || error != limit_message || text != expected_text ||
                tool_results != 2 * kTurns) {
                return fail("session " + std::to_string(i) + " ended " +
                            vesko::query::state_name(s.state()) + " error='" + error + "' text='" + text +
                            "' tool_results=" + std::to_string(tool_results));
            }
        }
    }
    // For 4 sessions and 2 rounds this is 4 * 2 * 3 * 2 = 48. The cast to long keeps large
    // products from overflowing int.
    const long expected = static_cast<long>(sessions) * rounds * kTurns * 2;
    if (dispatched.load() != expected) {
        return fail("dispatched " + std::to_string(dispatched.load()) + " calls, expected " +
                    std::to_string(expected));
    }
    // The request count is printed for the caller's log only; it is not checked.
    std::printf("ok sessions=%d rounds=%d requests=%zu\n", sessions, rounds, server.request_count());
    return 0;
}
