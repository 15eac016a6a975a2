// SshTransport runs each cluster task on a remote node by starting the
// system's `ssh` client (through vesko::subprocess::run): ssh logs in to the
// node's address and runs the worker command there (by default
// `vesko_agent --worker-exec`), the compact task JSON goes to its standard
// input, and its standard output must be one worker reply (wire.hpp). Health
// is probed by running the remote command "true".
//
// The argument list is "ssh", the ssh arguments, "--", the address, and ONE
// remote command line in which every word is quoted for the remote POSIX
// shell ("cd -- '<workdir>' && 'vesko_agent' '--worker-exec'"), so a workdir
// or a word holding spaces, ";" or "$( )" is passed as text and never runs
// (only a leading "~/" of the workdir is left to the remote shell, which
// expands it to the remote home).
// An address that begins with "-" (it would be read as an ssh option such
// as -oProxyCommand=...) is refused before anything starts.
//
// A worker that exits 1 after printing a failed reply (what --worker-exec
// does) gives that reply's error; any other non-zero exit is "remote exit".
//
// Killing a timed-out ssh ends the local client; the remote command may run
// on until its own session notices. Failures are results, never exceptions,
// except a task that cannot be serialised (invalid UTF-8). Immutable after
// construction; any number of threads may run children through it at once.
#pragma once

#include <string>
#include <vector>

#include "cluster/transport.hpp"

namespace vesko::cluster {

class SshTransport : public ITransport {
public:
    // An empty remote command is "vesko_agent --worker-exec". A run mode made
    // only of lower-case ASCII letters and "-" is passed on as "--run-mode
    // <mode>"; any other non-empty mode is dropped with an info trace event.
    explicit SshTransport(std::vector<std::string> remote_command = {}, std::vector<std::string> ssh_args = {},
                          std::string run_mode = {});

    TaskResult run(const NodeSpec& node, const TaskSpec& task) override;
    // Online when ssh logs in and "true" exits 0 within 10 s, else offline.
    NodeHealth health(const NodeSpec& node) override;

    // The child's argument lists (for a refused address: empty).
    std::vector<std::string> task_argv(const NodeSpec& node) const;
    std::vector<std::string> probe_argv(const NodeSpec& node) const;
    // The remote command line of a task on `node`.
    std::string remote_line(const NodeSpec& node) const;

    const std::vector<std::string>& remote_command() const { return remote_command_; }

private:
    std::vector<std::string> remote_command_;
    std::vector<std::string> ssh_args_;
};

// True when ssh would read the address as an option.
bool ssh_address_refused(const std::string& address) noexcept;

}  // namespace vesko::cluster
