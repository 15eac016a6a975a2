/*
 * Encodes and decodes JSON-RPC 2.0 messages for the MCP clients, and turns tool results into text.
 * The encoders build ordered JSON objects, so keys come out in insertion order, and they serialise
 * strictly, reporting invalid UTF-8 as serialize_error. decode_message sorts a text into request,
 * notification or response, keeping ids, params and results as compact JSON text. read_response
 * and response_id_matches then pick out the reply to one request id. tool_result_text,
 * tool_result_is_error and parse_tools_list read result payloads leniently, and
 * answer_server_request answers an elicitation request from the server.
 */
#include <nlohmann/json.hpp>

#include <charconv>

#include "base/text.hpp"
#include "diagnostics/trace.hpp"
#include "mcp/client.hpp"

namespace vesko::mcp_client {

namespace {

using ojson = nlohmann::ordered_json;

// Turns an id or params text into a JSON value: empty or "null" gives null, "7" gives the number
// 7, and text that does not parse is kept as a JSON string instead of failing.
ojson ojson_from_text(std::string_view text) {
    if (text.empty() || text == "null") return nullptr;
    ojson v = ojson::parse(text, nullptr, false);
    if (v.is_discarded()) return ojson(std::string(text));
    return v;
}

// Strict dumping throws on invalid UTF-8; that failure comes back as serialize_error rather than a
// repaired string.
Expected<std::string, RpcStatus> dump_strict(const ojson& v) {
    try {
        return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (...) {
        return unexpected(RpcStatus::serialize_error);
    }
}

// Used when decoding, where a result must never fail: invalid bytes are replaced, and anything
// else that throws becomes "null".
std::string compact(const ojson& v) {
    try {
        return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (...) {
        return "null";
    }
}

}  // namespace

const char* rpc_status_name(RpcStatus status) noexcept {
    switch (status) {
        case RpcStatus::ok: return "ok";
        case RpcStatus::invalid_json: return "invalid_json";
        case RpcStatus::invalid_envelope: return "invalid_envelope";
        case RpcStatus::missing_field: return "missing_field";
        case RpcStatus::out_of_memory: return "out_of_memory";
        case RpcStatus::serialize_error: return "serialize_error";
    }
    return "unknown";
}

Expected<std::string, RpcStatus> encode_request(std::string_view id, std::string_view method,
                                                std::string_view params) {
    try {
        ojson o = ojson::object();
        o["jsonrpc"] = "2.0";
        o["id"] = ojson_from_text(id);
        o["method"] = std::string(method);
        // When params is empty the key is left out entirely, rather than being sent as null.
        if (!params.empty()) o["params"] = ojson_from_text(params);
        return dump_strict(o);
    } catch (...) {
        return unexpected(RpcStatus::serialize_error);
    }
}

Expected<std::string, RpcStatus> encode_notification(std::string_view method, std::string_view params) {
    try {
        ojson o = ojson::object();
        o["jsonrpc"] = "2.0";
        o["method"] = std::string(method);
        if (!params.empty()) o["params"] = ojson_from_text(params);
        return dump_strict(o);
    } catch (...) {
        return unexpected(RpcStatus::serialize_error);
    }
}

Expected<std::string, RpcStatus> encode_response(std::string_view id, std::string_view result) {
    try {
        ojson o = ojson::object();
        o["jsonrpc"] = "2.0";
        o["id"] = ojson_from_text(id);
        o["result"] = ojson_from_text(result);
        return dump_strict(o);
    } catch (...) {
        return unexpected(RpcStatus::serialize_error);
    }
}

Expected<std::string, RpcStatus> encode_error_response(std::string_view id, std::int32_t code,
                                                       std::string_view message) {
    try {
        ojson error = ojson::object();
        error["code"] = code;
        // The message is repaired to valid UTF-8 first, so dump_strict cannot fail because of it.
        error["message"] = vesko::text::sanitize_utf8(message).text;
        ojson o = ojson::object();
        o["jsonrpc"] = "2.0";
        o["id"] = ojson_from_text(id);
        o["error"] = std::move(error);
        return dump_strict(o);
    } catch (...) {
        return unexpected(RpcStatus::serialize_error);
    }
}

Expected<RpcMessage, RpcStatus> decode_message(std::string_view text) {
    // Bytes that are not UTF-8 are replaced first: the JSON reader would
    // refuse the whole message, and whoever waits for it would wait in vain.
    std::string repaired;
    if (!vesko::text::is_valid_utf8(text)) {
        repaired = vesko::text::sanitize_utf8(text).text;
        text = repaired;
    }
    // A message nested past any real one is refused before parsing: its id,
    // params or result are serialised again below, one stack frame a level.
    if (vesko::text::json_nesting_depth(text) > vesko::text::kMaxJsonNesting) {
        return unexpected(RpcStatus::invalid_json);
    }
    // Parsing without exceptions: malformed text yields a discarded value, which becomes
    // invalid_json.
    ojson v = ojson::parse(text, nullptr, false);
    if (v.is_discarded()) return unexpected(RpcStatus::invalid_json);
    RpcMessage m;
    // A valid JSON value that is not an object, or that names a jsonrpc version other than "2.0",
    // is returned with its default fields and no error.
    if (!v.is_object()) return m;
    auto jr = v.find("jsonrpc");
    if (jr != v.end() && jr->is_string() && jr->get<std::string>() != "2.0") return m;
    auto method = v.find("method");
    auto id = v.find("id");
    // A string "method" makes this a request when an "id" key is present, even a null one, and a
    // notification otherwise; absent params are stored as "null".
    if (method != v.end() && method->is_string()) {
        m.method = method->get<std::string>();
        auto p = v.find("params");
        m.params = p != v.end() ? compact(*p) : "null";
        if (id != v.end()) {
            m.kind = RpcKind::request;
            m.id = compact(*id);
        } else {
            m.kind = RpcKind::notification;
        }
        return m;
    }
    auto result = v.find("result");
    auto error = v.find("error");
    bool error_obj = error != v.end() && error->is_object();
    // A response needs an id plus a result or an error object. When both are present the error
    // wins, and result stays empty.
    if (id != v.end() && (result != v.end() || error_obj)) {
        m.kind = RpcKind::response;
        m.id = compact(*id);
        if (error_obj) {
            m.has_error = true;
            auto c = error->find("code");
            // The code is read as a double and then truncated, so -32601.0 becomes -32601.
            if (c != error->end() && c->is_number()) m.error_code = static_cast<std::int32_t>(c->get<double>());
            auto msg = error->find("message");
            if (msg != error->end() && msg->is_string()) m.error_message = msg->get<std::string>();
            auto d = error->find("data");
            if (d != error->end()) m.error_data = compact(*d);
        } else {
            m.result = compact(*result);
        }
    }
    return m;
}

bool response_id_matches(const RpcMessage& message, std::int32_t expected_id) {
    // A missing or null id never matches, so responses without an id cannot answer any request.
    if (message.id.empty() || message.id == "null") return false;
    nlohmann::json v = vesko::text::parse_json_lenient(message.id);
    if (!v.is_discarded() && v.is_number_integer()) {
        // Integer ids are wrapped to 32 bits before comparing: 4294967297 keeps its low 32 bits,
        // 1, and so matches id 1.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(v.get<std::int64_t>())) == expected_id;
    }
    return message.id == std::to_string(expected_id);
}

Expected<std::string, std::string> read_response(std::string_view body, std::int32_t expected_id) {
    auto m = decode_message(body);
    if (!m) return unexpected(std::string("mcp: parse failed: ") + rpc_status_name(m.error()));
    // Unlike await_sse_response, this reads exactly one message, so anything but the matching
    // response is an error rather than being skipped.
    if (m->kind == RpcKind::notification) return unexpected(std::string("mcp: unexpected notification"));
    if (m->kind == RpcKind::response) {
        if (response_id_matches(*m, expected_id)) {
            if (m->has_error) {
                return unexpected(m->error_message.empty() ? std::string("mcp: JSON-RPC error") : m->error_message);
            }
            return m->result;
        }
        return unexpected(std::string("mcp: response id mismatch"));
    }
    return unexpected(std::string("mcp: not a JSON-RPC response"));
}

// Joins the text of every content item with type "text"; for example, text "a", an image, then
// text "b" gives "ab". With no such text, the whole parsed value is dumped as JSON, and unparsable
// input is returned as repaired text.
std::string tool_result_text(std::string_view result) {
    std::uint64_t repairs = 0;
    nlohmann::json v = vesko::text::parse_json_lenient(result, &repairs);
    if (repairs > 0) {
        if (vesko::trace::enabled(3)) vesko::trace::log(3, "mcp.utf8", "recovered " + std::to_string(repairs) +
                                         " invalid UTF-8 byte sequence(s) from tool result");
    }
    if (v.is_discarded()) return vesko::text::sanitize_utf8(result).text;
    if (v.is_object()) {
        auto c = v.find("content");
        if (c != v.end() && c->is_array()) {
            std::string joined;
            for (const auto& item : *c) {
                if (!item.is_object()) continue;
                auto t = item.find("type");
                auto tx = item.find("text");
                if (t != item.end() && t->is_string() && t->get<std::string>() == "text" && tx != item.end() &&
                    tx->is_string()) {
                    joined += tx->get<std::string>();
                }
            }
            if (!joined.empty()) return vesko::text::sanitize_utf8(joined).text;
        }
    }
    return vesko::text::safe_json_dump(v);
}

// Only a boolean isError set to true counts; the string "true", a missing key or a non-object
// result all count as success.
bool tool_result_is_error(std::string_view result) {
    nlohmann::json v = vesko::text::parse_json_lenient(result);
    if (v.is_discarded() || !v.is_object()) return false;
    auto e = v.find("isError");
    return e != v.end() && e->is_boolean() && e->get<bool>();
}

// Only unparsable input is an error. A result without a "tools" array gives an empty list, entries
// with no string name are skipped, and a missing or non-object inputSchema becomes an empty object
// schema.
Expected<std::vector<ToolInfo>, std::string> parse_tools_list(std::string_view result) {
    std::uint64_t repairs = 0;
    nlohmann::json v = vesko::text::parse_json_lenient(result, &repairs);
    if (repairs > 0) {
        if (vesko::trace::enabled(3)) vesko::trace::log(3, "mcp.utf8", "recovered " + std::to_string(repairs) +
                                         " invalid UTF-8 byte sequence(s) from tools/list");
    }
    if (v.is_discarded()) return unexpected(std::string("mcp: tools/list parse failed"));
    std::vector<ToolInfo> out;
    try {
        if (!v.is_object()) return out;
        auto tools = v.find("tools");
        if (tools == v.end() || !tools->is_array()) return out;
        for (const auto& item : *tools) {
            if (!item.is_object()) continue;
            auto n = item.find("name");
            if (n == item.end() || !n->is_string()) continue;
            ToolInfo info;
            info.name = n->get<std::string>();
            auto d = item.find("description");
            if (d != item.end() && d->is_string()) info.description = d->get<std::string>();
            auto s = item.find("inputSchema");
            info.input_schema = (s != item.end() && s->is_object()) ? vesko::text::safe_json_dump(*s)
                                                                    : R"({"type":"object","properties":{}})";
            out.push_back(std::move(info));
        }
    } catch (const std::exception& e) {
        return unexpected(std::string("mcp: tools/list parse failed: ") + e.what());
    }
    return out;
}

// Returns false for anything but an "elicitation/create" request, leaving other messages to the
// caller. With no handler, or an empty handler reply, the request is answered with the cancel
// action.
bool answer_server_request(const RpcMessage& message, const ElicitationHandler* handler, std::string& response) {
    if (message.kind != RpcKind::request || message.method != "elicitation/create") return false;
    std::string result = R"({"action":"cancel"})";
    if (handler && *handler) {
        std::string r = (*handler)(message.params);
        if (!r.empty()) result = std::move(r);
    }
    auto enc = encode_response(message.id, result);
    if (!enc) return false;
    response = std::move(*enc);
    return true;
}

Expected<std::string, std::string> Client::call_tool(std::string_view tool, std::string_view arguments,
                                                     std::int32_t timeout_ms) {
    // Goes through the subclass's call_tool_raw, then reduces the raw result to text with
    // tool_result_text; an isError result still comes back as text here.
    auto raw = call_tool_raw(tool, arguments, timeout_ms);
    if (!raw) return unexpected(raw.error());
    return tool_result_text(*raw);
}

}  // namespace vesko::mcp_client
