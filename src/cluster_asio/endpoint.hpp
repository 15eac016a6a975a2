// Where an HTTP(S) worker node is reached: the endpoint read from a node
// address, and the outcome of one HTTP exchange with it. Used by the
// asynchronous transport (async_transport.hpp); free of Asio.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesko::cluster {

struct WorkerEndpoint {
    std::string host;    // percent-escapes decoded
    std::string port;    // as written, else "80" (http) or "443" (https)
    std::string origin;  // scheme "://" host ":" port: the key of the idle pools
    bool tls = false;
};

struct ExchangeResult {
    std::int32_t status = 0;
    std::string body;
    bool keep_alive = false;
};

// An absolute http or https URI (scheme in lower case, non-empty host) gives
// its endpoint; anything else none. Path, query, fragment and user
// information play no part.
std::optional<WorkerEndpoint> parse_worker_address(std::string_view address);

}  // namespace vesko::cluster
