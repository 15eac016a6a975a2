// AsioHttpTransport runs cluster tasks on HTTP and HTTPS worker nodes (the
// wire protocol of wire.hpp) with all network work on one io thread of its
// own ("cluster.asio_io"): keep-alive connections wait in idle pools per
// origin (at most 8 each, oldest reused first) and serve later tasks,
// batches and probes; run_batch runs a node's tasks as coroutines on that
// thread instead of a thread per task.
//
// HTTPS: TLS 1.2 at least, no compression, the system's trusted certificates
// (OpenSSL's default paths, so SSL_CERT_FILE applies), server-name
// indication, and the server certificate checked against the host name when
// `verify_peer` is set. With a worker token every request carries
// "Authorization: Bearer <token>".
//
// A task request is not sent again once the worker may have taken it: an
// idle connection found closed by the worker is dropped before anything is
// written on it, and a request on a pooled connection is retried (once, on
// another connection) only when writing it failed before it was complete or
// the worker closed the connection before one byte of reply (it dropped the
// idle connection as the request crossed). A time-out, or any failure after
// a reply began, is never retried.
//
// An exception escaping the io thread's run is logged and the run restarted
// (after 10 ms, then 20 ms); after the third the thread ends, every call in
// progress fails at once with "asio transport error: io thread ended", and so
// does every later call.
//
// run, run_batch and health block the calling thread and may be called from
// any number of threads at once, never from the io thread itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cluster_asio/endpoint.hpp"
#include "cluster/transport.hpp"

namespace vesko::cluster {

class AsioHttpTransport : public ITransport {
public:
    // Throws boost::system::system_error ("context", "set_default_verify_paths")
    // when TLS cannot be set up, std::system_error when the io thread cannot start.
    explicit AsioHttpTransport(std::int32_t default_timeout_ms = 0, bool verify_peer = true,
                               std::string worker_token = {});
    ~AsioHttpTransport() override;
    AsioHttpTransport(const AsioHttpTransport&) = delete;
    AsioHttpTransport& operator=(const AsioHttpTransport&) = delete;

    TaskResult run(const NodeSpec& node, const TaskSpec& task) override;
    std::vector<TaskResult> run_batch(const NodeSpec& node, const std::vector<TaskSpec>& tasks,
                                      std::int32_t max_concurrency) override;
    NodeHealth health(const NodeSpec& node) override;

    // Idle connections held for `origin` now.
    std::size_t idle_count(const std::string& origin) const;
    // Test seam: posts a handler that throws on the io thread.
    void inject_io_failure();
    // False once the io thread has ended after its third failed run.
    bool io_alive() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace vesko::cluster
