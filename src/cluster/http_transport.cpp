/*
 * Implements the HTTP transport's two exchanges. run() POSTs an encoded task to the node and turns
 * the reply into a TaskResult, and health() GETs the health path and marks the node online or
 * offline. Both build their request through base_request, which disables redirects, caps the reply
 * size and adds a bearer header when a worker token is set. In run(), a transport error, a non-2xx
 * status or an undecodable body becomes the result's error text and a level-3 trace under one
 * area. In health(), any failure only sets the node offline.
 */
#include "cluster/http_transport.hpp"

#include <string_view>

#include "base/text.hpp"
#include "cluster/wire.hpp"
#include "diagnostics/trace.hpp"
#include "model_access/http_client.hpp"

namespace vesko::cluster {

namespace {

constexpr std::string_view kSubmitArea = "cluster.http_submit.failed";

void warn(std::string_view area, std::string_view message) {
    // Emits only when trace level 3 is enabled; otherwise the warning is dropped.
    if (trace::enabled(3)) trace::Tracer::instance().emit(3, area, message);
}

http::Request base_request(const NodeSpec& node, std::string_view path, const std::string& token) {
    http::Request req;
    req.url = node.address;
    // The address and path are joined as they are, with no slash added or removed.
    req.url += path;
    // With zero redirects the request, and its Authorization header, stays on the node's own host.
    req.max_redirects = 0;
    req.max_response_bytes = wire::kMaxReplyBytes;
    if (!token.empty()) req.headers.emplace_back("Authorization", wire::bearer(token));
    return req;
}

// The scheme is followed by "//"; the host ends at the port, the path, a query or the end.
std::string_view url_host(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    std::string_view rest = url.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // Drops userinfo up to the last '@', leaving "h:1".
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    // A bracketed IPv6 literal keeps its brackets: "[::1]:8080" gives "[::1]".
    if (!rest.empty() && rest.front() == '[') return rest.substr(0, rest.find(']') + 1);
    // Otherwise the port is cut at the first colon; with no colon the whole rest is the host.
    return rest.substr(0, rest.find(':'));
}

}  // namespace

bool url_host_is_loopback(std::string_view url) {
    const std::string_view host = url_host(url);
    if (host == "localhost" || host == "[::1]") return true;
    if (host.substr(0, 4) != "127.") return false;
    for (char c : host)
        if (c != '.' && (c < '0' || c > '9')) return false;
    return true;
}

TaskResult HttpTransport::run(const NodeSpec& node, const TaskSpec& task) {
    TaskResult result;
    result.task_id = task.id;
    result.node_id = node.id;
    // Taken before the request so elapsed_ms covers the whole exchange, failures included.
    const auto start = monotonic_ms();

    http::Request req = base_request(node, wire::kTaskPath, worker_token_);
    req.method = "POST";
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = wire::encode_task(task);
    req.timeout_ms = wire::task_time_limit_ms(task, default_timeout_ms_);
    if (!worker_token_.empty() && node.address.rfind("http://", 0) == 0 && !url_host_is_loopback(node.address))
        warn("cluster.http_submit.plain_http", "stage=token_over_plain_http node=" + node.id);

    const auto reply = http::request(req);
    // Set before any check, so failed results also carry their elapsed time.
    result.elapsed_ms = monotonic_ms() - start;

    if (!reply) {
        warn(kSubmitArea, "stage=transport");
        result.error = "http transport error: " + std::string(http::error_name(reply.error()));
        return result;
    }
    const http::Response& response = reply.value();
    // Any status outside 200-299, for example 404 or 503, becomes an error carrying the body made
    // valid UTF-8.
    if (response.status < 200 || response.status > 299) {
        const std::string status = std::to_string(response.status);
        warn(kSubmitArea, "stage=http_status status=" + status);
        result.error = "http transport: status " + status + ": " + text::sanitize_utf8(response.body).text;
        return result;
    }
    // decode_reply fills the result from the body; a non-empty return is its failure message.
    if (const std::string failure = wire::decode_reply(response.body, result); !failure.empty()) {
        warn(kSubmitArea, "stage=response_decode");
        result.error = "http transport: bad result JSON: " + failure;
    }
    return result;
}

NodeHealth HttpTransport::health(const NodeSpec& node) {
    NodeHealth health;
    health.node_id = node.id;
    // Capacity comes from the node spec and is set even when the node turns out offline.
    health.capacity = wire::node_capacity(node);
    health.checked_ms = monotonic_ms();

    http::Request req = base_request(node, wire::kHealthPath, worker_token_);
    req.method = "GET";
    req.timeout_ms = wire::kHealthTimeoutMs;
    const auto reply = http::request(req);
    // A transport failure and a non-2xx status both give offline, with no trace.
    if (!reply || reply.value().status < 200 || reply.value().status > 299) {
        health.state = NodeState::offline;
        return health;
    }
    health.state = NodeState::online;
    // The reply figures are read only after a 2xx status.
    wire::read_health_reply(reply.value().body, health);
    return health;
}

}  // namespace vesko::cluster
