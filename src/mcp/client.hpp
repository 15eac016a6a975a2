// What every MCP client has in common: the abstract client through which the
// tool dispatcher uses a connected server, the record of one announced tool,
// and the JSON-RPC 2.0 messages shared by the transports.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace vesko::mcp_client {

struct ToolInfo {
    std::string name;
    std::string description;
    std::string input_schema;  // compact JSON object; {"type":"object","properties":{}} when absent
};

class Client {
public:
    virtual ~Client() = default;
    virtual std::string_view name() const = 0;
    virtual const std::vector<ToolInfo>& tools() const = 0;
    Expected<std::string, std::string> call_tool(std::string_view tool, std::string_view arguments) {
        return call_tool(tool, arguments, 0);
    }
    // timeout_ms 0: the client's default request time-out. The result is the
    // converted text (tool_result_text).
    Expected<std::string, std::string> call_tool(std::string_view tool, std::string_view arguments,
                                                 std::int32_t timeout_ms);
    // The same call, returning the tools/call result JSON unconverted, so a
    // caller can see "isError".
    Expected<std::string, std::string> call_tool_raw(std::string_view tool, std::string_view arguments,
                                                     std::int32_t timeout_ms) {
        return call_tool_raw(tool, arguments, timeout_ms, nullptr);
    }
    // `cancel`, once set (from any thread), ends the wait for the reply within
    // about a tenth of a second (a second over HTTP): the call fails with
    // kCallCancelled and a late reply is dropped. The session stays usable.
    virtual Expected<std::string, std::string> call_tool_raw(std::string_view tool, std::string_view arguments,
                                                             std::int32_t timeout_ms,
                                                             const std::shared_ptr<std::atomic<bool>>& cancel) = 0;
    virtual void close() = 0;
};

inline constexpr std::string_view kCallCancelled = "mcp: call cancelled";

enum class RpcStatus : std::uint8_t {
    ok = 0,
    invalid_json = 1,
    invalid_envelope = 2,
    missing_field = 3,
    out_of_memory = 4,
    serialize_error = 5
};
const char* rpc_status_name(RpcStatus status) noexcept;

enum class RpcKind : std::int32_t { request = 1, response = 2, notification = 3, invalid = 4 };

struct RpcMessage {
    RpcKind kind = RpcKind::invalid;
    std::string method;
    std::string params = "null";
    std::string id;
    bool has_error = false;
    std::int32_t error_code = 0;
    std::string error_message;
    std::string error_data;
    std::string result;
};

// Takes the params of an "elicitation/create" request, returns the result
// text; an empty text means no answer.
using ElicitationHandler = std::function<std::string(const std::string& params)>;

Expected<std::string, RpcStatus> encode_request(std::string_view id, std::string_view method,
                                                std::string_view params);
Expected<std::string, RpcStatus> encode_notification(std::string_view method, std::string_view params);
Expected<std::string, RpcStatus> encode_response(std::string_view id, std::string_view result);
// {"jsonrpc":"2.0","id":<id>,"error":{"code":code,"message":message}}; `id` is
// the compact JSON text of the request's id ("" or "null" for none).
Expected<std::string, RpcStatus> encode_error_response(std::string_view id, std::int32_t code,
                                                       std::string_view message);

Expected<RpcMessage, RpcStatus> decode_message(std::string_view text);
bool response_id_matches(const RpcMessage& message, std::int32_t expected_id);
Expected<std::string, std::string> read_response(std::string_view body, std::int32_t expected_id);

// The text handed to the model for a successful tools/call result.
std::string tool_result_text(std::string_view result);
// True when a tools/call result carries "isError": true.
bool tool_result_is_error(std::string_view result);
Expected<std::vector<ToolInfo>, std::string> parse_tools_list(std::string_view result);

// Answers "elicitation/create" (with the handler, or a cancel); false for
// anything else.
bool answer_server_request(const RpcMessage& message, const ElicitationHandler* handler, std::string& response);

}  // namespace vesko::mcp_client
