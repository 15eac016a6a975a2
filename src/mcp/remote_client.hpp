// The remote MCP clients: Streamable HTTP (one POST per JSON-RPC request, the
// reply as a JSON body or as Server-Sent Events, the "Mcp-Session-Id" kept and
// sent back) and the older HTTP-with-SSE transport (one long GET event stream
// whose "endpoint" event names where to POST; replies arrive on the stream).
//
// Both refuse URLs that the URL policy blocks, follow no redirects and let
// the request layer's socket check judge every resolved address (loopback
// allowed). The SSE client POSTs only to an endpoint of the server URL's own
// origin, so the configured headers (credentials among them) never go to a
// host the server names. HTTP calls run in parallel; an SSE client runs one
// request at a time.
//
// A reply body may hold up to kMaxHttpReplyBytes, as one stdio message may;
// the transfer of a longer one is cut off there and the request fails with
// an error that says so, so a server that sends without end cannot fill the
// memory for the length of the time-out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mcp/client.hpp"

namespace vesko::http {
class SseStream;
}

namespace vesko::mcp_client {

inline constexpr std::uint64_t kMaxHttpReplyBytes = 64u << 20;

struct RemoteOptions {
    std::string name;
    std::string url;
    std::unordered_map<std::string, std::string> headers;
    std::int32_t timeout_ms = 30000;  // each connect request, and a call without its own time-out
    const ElicitationHandler* elicitation_handler = nullptr;  // carried, not used: no server requests here
};

Expected<std::unique_ptr<Client>, std::string> connect_http(const RemoteOptions& options);
Expected<std::unique_ptr<Client>, std::string> connect_sse(const RemoteOptions& options);

// The reply for `expected_id` in an HTTP response body: read as Server-Sent
// Events when the content type contains "text/event-stream", else as one
// JSON-RPC message.
Expected<std::string, std::string> read_response_body(std::string_view body, std::string_view content_type,
                                                      std::int32_t expected_id);
// Waits on a live event stream for the response to `expected_id`; other
// events are dropped.
// A set `cancel` ends the wait with kCallCancelled.
Expected<std::string, std::string> await_sse_response(vesko::http::SseStream& stream, std::int32_t expected_id,
                                                      std::int32_t timeout_ms, const std::atomic<bool>* cancel = nullptr);
// The data of the first non-empty "endpoint" event.
Expected<std::string, std::string> wait_for_endpoint(vesko::http::SseStream& stream, std::int32_t timeout_ms);
// The URL an SSE server's endpoint data names, resolved against the server URL.
std::string resolve_endpoint(std::string_view base_url, std::string_view data);

}  // namespace vesko::mcp_client
