#include "run_modes/headless/routes.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>

#include "base/env_int.hpp"
#include "base/text.hpp"
#include "query/session.hpp"

namespace vesko::headless {

using vesko::http_server::json_error_response;
using vesko::http_server::make_json_response;
using vesko::http_server::Request;
using vesko::http_server::Response;

namespace {

constexpr std::size_t kMaxChatBody = 65536;

struct ChatTurn {
    bool ok = false;
    bool timed_out = false;
    bool client_gone = false;  // the client closed its connection first
    std::string text;
    std::string error;  // why the turn failed
};

// How long one chat turn may hold its worker: VESKO_SERVE_CHAT_TIMEOUT_MS
// (default 120000, 1000..3600000), read once.
std::int64_t chat_timeout_ms() {
    static const std::int64_t ms = vesko::env_int_clamped("VESKO_SERVE_CHAT_TIMEOUT_MS", 120000, 1000, 3600000);
    return ms;
}

// One model turn for the prompt; waits on the calling worker, polling the
// event queue every 150 ms until the run has ended, its time-out has passed
// or the client has gone (both cancel the turn: no model call goes on for an
// answer no one will read).
ChatTurn run_chat_turn(const std::string& prompt, const std::string& api_key, const std::string& base_url,
                       const std::string& model, const std::function<bool()>& client_gone) {
    using vesko::query::Session;
    Session::Options options;
    options.prompt = prompt;
    options.api_key = api_key;
    options.base_url = base_url;
    options.model = model;
    options.max_turns = 1;
    ChatTurn turn;
    auto session = Session::open(options);
    if (!session) {
        turn.error = "the model turn could not be opened";
        return turn;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(chat_timeout_ms());
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            session->cancel();
            turn.timed_out = true;
            turn.error = "the model turn took longer than " + std::to_string(chat_timeout_ms()) + " ms";
            break;
        }
        if (client_gone && client_gone()) {
            session->cancel();
            turn.client_gone = true;
            turn.error = "the client closed the connection";
            break;
        }
        auto event = session->next_event(150);
        if (event) {
            if (vesko::query::apply_text_event(turn.text, *event)) continue;
            if (event->kind == Session::Event::kEngineError && turn.error.empty()) turn.error = event->text;
            continue;
        }
        if (session->state() != Session::State::running) break;
    }
    const auto state = session->state();
    session.reset();
    if (turn.timed_out || turn.client_gone) return turn;
    turn.ok = state == Session::State::done;
    if (!turn.ok && turn.error.empty()) turn.error = std::string("the model turn ended ") + vesko::query::state_name(state);
    return turn;
}

}  // namespace

RouteHandler serve_routes(std::string api_key, std::string base_url, std::string model) {
    return [api_key = std::move(api_key), base_url = std::move(base_url),
            model = std::move(model)](const Request& request) -> std::optional<Response> {
        if (request.path == "/api/health") {
            return make_json_response(std::string("{\"chat\":") + (api_key.empty() ? "false" : "true") + ",\"ok\":true}",
                                      200);
        }
        if (request.path != "/api/chat" || request.method != "POST") return std::nullopt;
        if (request.body.size() > kMaxChatBody) return json_error_response(413, "payload too large", "");
        if (api_key.empty()) return make_json_response("{\"error\":\"chat disabled (no ANTHROPIC_API_KEY)\"}", 503);
        std::string prompt;
        // Repaired first: a byte that is not UTF-8 must not turn a prompt into none.
        const auto body = vesko::text::parse_json_lenient(request.body);
        if (!body.is_discarded() && body.is_object() && body.contains("prompt")) {
            prompt = body.at("prompt").get<std::string>();  // not a string: a type error, answered 500
        }
        if (prompt.empty()) return make_json_response("{\"error\":\"empty prompt\"}", 400);
        const ChatTurn turn = run_chat_turn(prompt, api_key, base_url, model, request.client_gone);
        if (turn.timed_out) return json_error_response(504, "timeout", turn.error);
        if (turn.client_gone) return json_error_response(499, "client_closed", turn.error);  // read by no one
        if (!turn.ok) {
            return json_error_response(502, "engine", vesko::text::sanitize_utf8(turn.error).text);
        }
        return make_json_response(vesko::text::safe_json_dump(nlohmann::json{{"text", turn.text}}), 200);
    };
}

}  // namespace vesko::headless
