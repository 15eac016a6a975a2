/*
 * Reads a worker address into host, port, TLS flag and pool origin, or nothing for any URI that is
 * not an absolute http or https address with a host.
 */
#include "cluster_asio/endpoint.hpp"

#include <boost/url/parse.hpp>

namespace vesko::cluster {

std::optional<WorkerEndpoint> parse_worker_address(std::string_view address) {
    auto parsed = boost::urls::parse_uri(address);
    if (!parsed) return std::nullopt;
    const auto& uri = *parsed;
    const std::string_view scheme = uri.scheme();
    if (scheme != "http" && scheme != "https") return std::nullopt;
    WorkerEndpoint endpoint;
    endpoint.tls = scheme == "https";
    endpoint.host = uri.host();  // decoded
    if (endpoint.host.empty()) return std::nullopt;
    endpoint.port = uri.has_port() && !uri.port().empty() ? std::string(uri.port()) : (endpoint.tls ? "443" : "80");
    endpoint.origin = std::string(scheme) + "://" + endpoint.host + ":" + endpoint.port;
    return endpoint;
}

}  // namespace vesko::cluster
