/*
 * Builds the ssh argument lists and runs them through subprocess::run. `run` sends the encoded
 * task on ssh's standard input and turns a spawn failure, a timeout, a non-zero exit or an
 * undecodable reply into a TaskResult error, while `health` runs "true" over ssh. Each entry point
 * first checks ssh_address_refused, so no child starts for an empty or dash-led address. The
 * anonymous helpers quote words and workdirs for the remote shell and recognise a worker's own
 * failure reply.
 */
#include "cluster/ssh_transport.hpp"

#include <string_view>

#include "cluster/wire.hpp"
#include "diagnostics/trace.hpp"
#include "platform/subprocess.hpp"

namespace vesko::cluster {

namespace {

// The trace area of every warn call in run; the "stage=" text says which step failed.
constexpr std::string_view kSshSubmitArea = "cluster.ssh_submit.failed";
// The limit of one health probe: login plus "true".
constexpr std::uint32_t kProbeTimeoutMs = 10000;

// Emits only when level 3 tracing is on.
void warn(std::string_view message) {
    if (trace::enabled(3)) trace::Tracer::instance().emit(3, kSshSubmitArea, message);
}

// Accepts "ab-c" but rejects "Ab" or "a b"; the constructor never calls this with an empty mode.
bool plain_run_mode(std::string_view mode) {
    for (char c : mode)
        if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
    return true;
}

// Every word quoted for the remote POSIX shell: quote_arg leaves a word of
// only safe characters as it is and single-quotes anything else.
std::string quoted_words(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& word : words) {
        // One space between words and none at the start: {"a", "b c"} gives a 'b c'.
        if (!line.empty()) line.push_back(' ');
        subprocess::quote_arg(word, line);
    }
    return line;
}

// `vesko --worker-exec` exits 1 after printing the reply of a failed task:
// that reply, the worker's own error, is the result (as over HTTP).
bool worker_failure(const std::string& stdout_text, TaskResult& result) {
    // Decodes into a copy, so a reply that does not decode or reports ok leaves `result` untouched
    // for the generic remote-exit error.
    TaskResult reply = result;
    if (!wire::decode_reply(stdout_text, reply).empty() || reply.ok) return false;
    result = std::move(reply);
    return true;
}

// The workdir as one word for the remote shell; a leading "~" or "~/" stays
// unquoted so the remote home is still found, the rest is quoted.
std::string quoted_workdir(const std::string& workdir) {
    // A lone "~" is returned bare so the remote shell expands it to the home.
    if (workdir == "~") return "~";
    std::string word;
    if (workdir.rfind("~/", 0) == 0) {
        word = "~/";
        // For exactly "~/" nothing is quoted and the word is just "~/", the home itself.
        if (workdir.size() > 2) subprocess::quote_arg(std::string_view(workdir).substr(2), word);
        return word;
    }
    subprocess::quote_arg(workdir, word);
    return word;
}

}  // namespace

// An empty address is refused as well.
bool ssh_address_refused(const std::string& address) noexcept { return address.empty() || address.front() == '-'; }

SshTransport::SshTransport(std::vector<std::string> remote_command, std::vector<std::string> ssh_args,
                           std::string run_mode)
    : remote_command_(std::move(remote_command)), ssh_args_(std::move(ssh_args)) {
    // An empty list takes the default worker command.
    if (remote_command_.empty()) remote_command_ = {"vesko_agent", "--worker-exec"};
    if (run_mode.empty()) return;
    // The mode is appended after the command words, so it comes last on the remote line.
    if (plain_run_mode(run_mode)) {
        remote_command_.push_back("--run-mode");
        remote_command_.push_back(std::move(run_mode));
    } else if (trace::enabled(2)) {
        trace::Tracer::instance().emit(2, "cluster.ssh.bad_run_mode", run_mode);
    }
}

std::string SshTransport::remote_line(const NodeSpec& node) const {
    std::string line;
    // "--" keeps cd from reading a dash-led workdir as an option; "&&" stops the worker from
    // starting in the wrong folder when cd fails.
    if (!node.workdir.empty()) line = "cd -- " + quoted_workdir(node.workdir) + " && ";
    line += quoted_words(remote_command_);
    return line;
}

std::vector<std::string> SshTransport::task_argv(const NodeSpec& node) const {
    // Empty for a refused address; run checks the address itself before calling this.
    if (ssh_address_refused(node.address)) return {};
    std::vector<std::string> argv{"ssh"};
    argv.insert(argv.end(), ssh_args_.begin(), ssh_args_.end());
    // "--" ends ssh's option parsing, so the address is taken as the host even after the caller's
    // ssh_args.
    argv.push_back("--");
    argv.push_back(node.address);
    // The whole remote line is one argument, handed to the remote shell as it is.
    argv.push_back(remote_line(node));
    return argv;
}

std::vector<std::string> SshTransport::probe_argv(const NodeSpec& node) const {
    if (ssh_address_refused(node.address)) return {};
    // -n: the probe has no input, so ssh must not read the caller's own.
    std::vector<std::string> argv{"ssh", "-n"};
    argv.insert(argv.end(), ssh_args_.begin(), ssh_args_.end());
    argv.push_back("--");
    argv.push_back(node.address);
    argv.push_back("true");
    return argv;
}

TaskResult SshTransport::run(const NodeSpec& node, const TaskSpec& task) {
    TaskResult result;
    result.task_id = task.id;
    result.node_id = node.id;
    // The elapsed time covers spawn, transfer and remote run together.
    const auto start = monotonic_ms();

    if (ssh_address_refused(node.address)) {
        warn("stage=address");
        result.error = "ssh transport: refused address '" + node.address + "': it would be read as an ssh option";
        return result;
    }
    subprocess::Options options;
    options.argv = task_argv(node);
    // ssh forwards this to the remote command's standard input.
    options.stdin_data = wire::encode_task(task);
    options.timeout_ms = wire::task_time_limit_ms(task);
    options.max_output_bytes = wire::kMaxReplyBytes;
    const auto run = subprocess::run(options);
    result.elapsed_ms = monotonic_ms() - start;

    if (!run) {
        warn("stage=spawn");
        result.error = "ssh transport spawn failed: " + std::string(subprocess::error_name(run.error()));
        return result;
    }
    // Checked before the exit code, so a killed client is reported as a timeout rather than by the
    // code it ended with.
    if (run->timed_out) {
        warn("stage=timeout");
        result.error = "ssh transport: task timed out";
        return result;
    }
    // Exit 1 counts as the worker's own failure only when stdout decodes to a reply that is not
    // ok; otherwise it falls through to the remote-exit error with stderr.
    if (run->exit_code == 1 && worker_failure(run->out, result)) return result;
    if (run->exit_code != 0) {
        const std::string code = std::to_string(run->exit_code);
        warn("stage=remote_exit code=" + code);
        result.error = "ssh transport: remote exit " + code + ": " + run->err;
        return result;
    }
    // On exit 0 the reply is decoded straight into `result`, which keeps its task and node ids.
    if (const std::string failure = wire::decode_reply(run->out, result); !failure.empty()) {
        warn("stage=response_decode");
        result.error = "ssh transport: bad result JSON: " + failure;
    }
    return result;
}

NodeHealth SshTransport::health(const NodeSpec& node) {
    NodeHealth health;
    health.node_id = node.id;
    health.capacity = wire::node_capacity(node);
    health.checked_ms = monotonic_ms();
    // Starts offline: only a spawn that succeeds, does not time out and exits 0 sets online.
    health.state = NodeState::offline;
    if (ssh_address_refused(node.address)) return health;
    subprocess::Options options;
    options.argv = probe_argv(node);
    options.timeout_ms = kProbeTimeoutMs;
    const auto run = subprocess::run(options);
    if (run && !run->timed_out && run->exit_code == 0) health.state = NodeState::online;
    return health;
}

}  // namespace vesko::cluster
