// HttpTransport runs cluster tasks on worker daemons reached over HTTP: one
// POST of the task to "<address>/v1/task" per task and one GET of
// "<address>/health" per probe (the protocol is in wire.hpp), each a
// blocking exchange through vesko::http::request on the calling executor
// thread. The node address is used verbatim (no slash added or removed).
//
// With a worker token, both requests carry "Authorization: Bearer <token>";
// a token sent over plain http to a host other than loopback is traced as a
// warning (never the token itself). Redirects are not followed, so a task
// never travels to a host other than its node's, and a reply is read up to
// wire::kMaxReplyBytes.
//
// Failures are results, never exceptions, except a task that cannot be
// serialised (invalid UTF-8), whose type error leaves run() for the
// executor's attempt step. Nothing is retried here. The object is immutable
// and may be used by any number of threads at once.
#pragma once

#include <cstdint>
#include <string>

#include "cluster/transport.hpp"

namespace vesko::cluster {

class HttpTransport : public ITransport {
public:
    // `default_timeout_ms`: limit of a task that names none (0: ten minutes).
    explicit HttpTransport(std::int32_t default_timeout_ms = 0, std::string worker_token = {})
        : default_timeout_ms_(default_timeout_ms), worker_token_(std::move(worker_token)) {}

    TaskResult run(const NodeSpec& node, const TaskSpec& task) override;
    // Online for any 2xx reply (with the figures it carries), else offline.
    NodeHealth health(const NodeSpec& node) override;

private:
    std::int32_t default_timeout_ms_;
    std::string worker_token_;
};

// True when an http(s) URL's host is loopback ("localhost", 127.0.0.0/8,
// "[::1]").
bool url_host_is_loopback(std::string_view url);

}  // namespace vesko::cluster
