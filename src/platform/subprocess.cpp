/*
 * Runs one child program to completion on the calling thread and provides the helpers around that:
 * error names, isolation status, shell quoting, environment blocks, tree kills and text
 * conversion. run wraps run_posix. run_posix creates the pipes and spawns the child through
 * os::spawn_process. It then loops, polling the two output pipes, the input pipe and the child's
 * exit handle in slices of at most 50 ms. Output goes into per-stream Capture buffers through
 * append_capped, and input text is fed through Input. After the loop it ends the child on a
 * time-out or cancel, briefly drains the pipes, decodes both buffers to UTF-8 and logs an abnormal
 * exit; isolation state is computed once, and a stored notice fires at most once.
 */
#include "platform/subprocess.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>

#include "base/env_int.hpp"
#include "diagnostics/trace.hpp"
#include "os/console.hpp"
#include "os/process.hpp"
#include "os/shell.hpp"
#include "platform/spawn_request.hpp"
#include "base/text.hpp"

namespace vesko::subprocess {

namespace {

// Size of one read or write call on a pipe, and of the scratch buffer that run_posix allocates
// once per run.
constexpr std::size_t kReadChunk = 65536;
// Most bytes read from one stream per wake-up, so one chatty stream cannot
// starve the other or the exit check.
constexpr std::size_t kReadPerWake = 1u << 20;
// Slice of every wait: the cancel flag is read at least this often.
constexpr int kSliceMs = 50;
// After the child has ended, how long descendants that inherited its output
// pipes may keep them open before the run stops reading.
constexpr int kOutputAfterExitMs = 500;
// How long the run waits for a child it has ended.
constexpr int kReapAfterKillMs = 5000;

using Clock = std::chrono::steady_clock;

// Signed milliseconds from a to b. The result is negative when b comes before a; clamp_ms later
// turns that into 0.
std::int64_t ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// One output stream of the child as the run collects it.
struct Capture {
    os::FileHandle fd;
    std::string buffer;
    // Set once the cap is crossed or an allocation fails. After that, append_capped drops every
    // later piece, but reading goes on so the child never blocks on a full pipe.
    bool truncated = false;
    bool open() const { return fd.is_open(); }
};

// Reads what is waiting on `capture` (non-blocking), at most kReadPerWake.
void read_available(Capture& capture, std::uint64_t cap, char* chunk) {
    // With a 1 MiB budget and 64 KiB chunks, at most 16 full reads happen before control returns
    // to the poll loop.
    std::size_t taken = 0;
    while (capture.open() && taken < kReadPerWake) {
        std::int64_t n = os::read_some(capture.fd.fd(), chunk, kReadChunk);
        if (n > 0) {
            taken += static_cast<std::size_t>(n);
            try {
                append_capped(capture.buffer, capture.truncated, cap,
                              std::string_view(chunk, static_cast<std::size_t>(n)));
            } catch (const std::bad_alloc&) {
                // Keep what was captured; drop the rest of this stream.
                capture.truncated = true;
            }
            continue;
        }
        // -EAGAIN means the pipe is empty for now. The descriptor stays open for the next wake-up.
        if (n == -EAGAIN) return;
        // A return of 0 or any other negative value ends this stream. open() then turns false,
        // which both the loop and the poll set check.
        capture.fd.close();  // end of output, or a read error
    }
}

// The input text and how far it has been written.
struct Input {
    os::FileHandle fd;
    std::string_view data;
    std::size_t written = 0;

    // Feeds the remaining input text until the pipe is full, everything is written, or the child
    // stops reading.
    void write_available() {
        while (fd.is_open()) {
            if (written >= data.size()) {
                fd.close();  // the child sees the end of its input
                return;
            }
            // Pieces are at most 64 KiB. A partial write only advances `written`, and the next
            // writable wake-up resumes from there.
            std::size_t piece = std::min<std::size_t>(data.size() - written, kReadChunk);
            std::int64_t n = os::write_some(fd.fd(), data.data() + written, piece);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
                continue;
            }
            if (n == -EAGAIN) return;
            // EPIPE: the child does not read its input. Not an error of the run.
            fd.close();
        }
    }
};

// Fits a millisecond count into poll's int timeout. For example, -5 becomes 0, and anything above
// 2147483647 becomes 2147483647.
int clamp_ms(std::int64_t ms) {
    if (ms < 0) return 0;
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

bool is_cancelled(const Options& options) {
    // A null cancel pointer means the run can never be cancelled.
    return options.cancel && options.cancel->load(std::memory_order_acquire);
}

void trace_spawn_failure(const Options& options, const os::SpawnFailure& failure) {
    if (!trace::enabled(3)) return;
    // Tracing is best effort. Any exception while formatting or logging is swallowed, so a failed
    // spawn still returns spawn_failure.
    try {
        std::string msg = "spawn failed program=" + program_name(options.argv) +
                          " stage=" + os::spawn_stage_name(failure.stage) +
                          " errno=" + std::to_string(failure.error);
        trace::log(3, "subprocess", msg);
    } catch (...) {
    }
}

// Does the whole run and may throw; run turns any exception into internal_error.
Expected<RunResult, Error> run_posix(const Options& options) {
    RunResult result;
    // A command text needs a shell to run it, so this case is rejected before any pipe exists.
    if (!options.command_line.empty() && options.executable.empty())
        return unexpected(Error::spawn_failure);

    // Pipes: the parent's ends are non-blocking; every end is close-on-exec,
    // and the child gets its ends as 0, 1, 2 only.
    os::PipePair out_pipe, err_pipe, in_pipe;
    if (os::make_pipe(out_pipe) != 0 || os::make_pipe(err_pipe) != 0)
        return unexpected(Error::pipe_failure);
    // Without input text no stdin pipe is made and stdin_fd stays invalid, so the child inherits
    // the parent's standard input.
    const bool has_input = !options.stdin_data.empty();
    if (has_input && os::make_pipe(in_pipe) != 0) return unexpected(Error::pipe_failure);
    // Only the parent's ends are switched to non-blocking here. That lets read_some and write_some
    // return -EAGAIN instead of stalling the poll loop.
    if (os::set_nonblocking(out_pipe.read_end.fd(), true) != 0 ||
        os::set_nonblocking(err_pipe.read_end.fd(), true) != 0 ||
        (has_input && os::set_nonblocking(in_pipe.write_end.fd(), true) != 0))
        return unexpected(Error::pipe_failure);

    os::SpawnRequest request =
        base_spawn_request(options.executable, options.command_line, options.argv, options.env, options.cwd,
                           options.env_remove, options.isolate_processes);
    request.stdin_fd = has_input ? in_pipe.read_end.fd() : os::invalid_handle();
    request.stdout_fd = out_pipe.write_end.fd();
    request.stderr_fd = err_pipe.write_end.fd();
    request.new_process_group = true;
    // The calling thread waits for the child, so the child may die with it.
    request.kill_with_parent_thread = true;
    // Only the address-space limit reaches the spawn request. active_process_limit is merely
    // traced.
    if (options.use_job) {
        request.address_space_limit = options.process_memory_limit;
        if (options.active_process_limit != 0 && trace::enabled(3)) {
            trace::log(3, "subprocess",
                       "active_process_limit=" + std::to_string(options.active_process_limit) +
                           " not enforced on this platform program=" + program_name(options.argv));
        }
    }

    os::ChildProcess child;
    os::SpawnFailure failure;
    int spawn_error = os::spawn_process(request, child, &failure);
    // The parent's copies of the child's ends go at once, so end of output
    // and EPIPE on the input work.
    out_pipe.write_end.close();
    err_pipe.write_end.close();
    in_pipe.read_end.close();
    // The parent's copies of the child's pipe ends are already closed at this point, on failure as
    // well as success.
    if (spawn_error != 0) {
        trace_spawn_failure(options, failure);
        return unexpected(Error::spawn_failure);
    }

    // The clock starts after the spawn, so neither the deadline nor elapsed_ms counts pipe setup.
    const Clock::time_point start = Clock::now();
    // timeout_ms is unsigned 32-bit, so the deadline lies at most about 49.7 days ahead.
    const Clock::time_point deadline = start + std::chrono::milliseconds(options.timeout_ms);

    Capture out;
    out.fd = std::move(out_pipe.read_end);
    Capture err;
    err.fd = std::move(err_pipe.read_end);
    Input input;
    input.fd = std::move(in_pipe.write_end);
    input.data = options.stdin_data;
    const std::uint64_t cap = options.max_output_bytes;
    std::string chunk_storage(kReadChunk, '\0');
    char* chunk = chunk_storage.data();

    bool exited = false;
    bool cancelled = false;
    bool timed_out = false;
    // Meaningful only once `exited` is true; it starts the 500 ms window for late output.
    Clock::time_point exit_time{};

    for (;;) {
        // Cancel is checked first in each pass, so it wins over an exit or time-out seen in the
        // same pass.
        if (is_cancelled(options)) {
            cancelled = true;
            break;
        }
        Clock::time_point now = Clock::now();
        // A zero wait only asks whether the child has ended. Once that is true, the question is
        // not asked again.
        if (!exited && child.wait_for(0)) {
            exited = true;
            exit_time = now;
        }
        if (exited) {
            // Both outputs have reached end of file, so nothing is left to collect.
            if (!out.open() && !err.open()) break;
            if (ms_between(exit_time, now) >= kOutputAfterExitMs) break;  // descendants hold the pipes
        }
        // A timeout_ms of 0 trips here on the first pass unless the child has already ended. A
        // child that has exited is never reported as timed out, even past the deadline.
        if (!exited && (options.timeout_ms == 0 || now >= deadline)) {
            timed_out = true;
            break;
        }

        std::int64_t wait = kSliceMs;
        // For example, 20 ms left until the deadline gives a wait of 21, so the poll wakes just
        // after the deadline rather than just before it. With 300 ms left, the 50 ms slice wins.
        if (!exited) wait = std::min<std::int64_t>(wait, ms_between(now, deadline) + 1);
        else wait = std::min<std::int64_t>(wait, kOutputAfterExitMs - ms_between(exit_time, now) + 1);

        // Closed streams, and a child already seen to end, are passed as invalid handles. The
        // child's exit handle lets an exit cut the wait short.
        os::PollItem items[4];
        items[0].fd = out.open() ? out.fd.fd() : os::invalid_handle();
        items[0].want_read = true;
        items[1].fd = err.open() ? err.fd.fd() : os::invalid_handle();
        items[1].want_read = true;
        items[2].fd = input.fd.is_open() ? input.fd.fd() : os::invalid_handle();
        items[2].want_write = true;
        items[3].fd = exited ? os::invalid_handle() : child.exit_fd();
        items[3].want_read = true;
        os::poll_fds(items, 4, clamp_ms(wait));

        // Readiness only decides whether to try reading. read_available stops on -EAGAIN, so a
        // wake with nothing to read costs one read call.
        if (items[0].readable) read_available(out, cap, chunk);
        if (items[1].readable) read_available(err, cap, chunk);
        if (items[2].writable) input.write_available();
    }

    // Close the input first: a child blocked on a full input pipe moves on.
    input.fd.close();

    // With kill_tree the tree gets the 200 ms grace between SIGTERM and SIGKILL; otherwise only
    // the child gets the kill intent. Either way the run then waits up to 5 s for the child.
    if (timed_out || cancelled) {
        if (options.kill_tree) {
            child.kill_tree(kTreeKillGraceMs);
        } else {
            child.send(os::Intent::kill);
        }
        child.wait_for(kReapAfterKillMs);
    }
    // Whatever the ended tree left in the pipes is still collected, briefly.
    if ((timed_out || cancelled) && (out.open() || err.open())) {
        // The drain lasts one 50 ms slice at most; whatever arrives later is lost when the pipes
        // close below.
        Clock::time_point until = Clock::now() + std::chrono::milliseconds(kSliceMs);
        while ((out.open() || err.open()) && Clock::now() < until) {
            os::PollItem items[2];
            items[0].fd = out.open() ? out.fd.fd() : os::invalid_handle();
            items[0].want_read = true;
            items[1].fd = err.open() ? err.fd.fd() : os::invalid_handle();
            items[1].want_read = true;
            os::poll_fds(items, 2, clamp_ms(ms_between(Clock::now(), until) + 1));
            if (items[0].readable) read_available(out, cap, chunk);
            if (items[1].readable) read_available(err, cap, chunk);
        }
    }
    out.fd.close();
    err.fd.close();

    // With use_job, any part of the tree still alive is ended now with no grace, even after a
    // normal exit.
    if (options.use_job) child.kill_tree(0);  // the job ends with the run

    // A cancel seen when the wait ended counts even when the child had just
    // ended by itself.
    if (!cancelled && is_cancelled(options)) cancelled = true;
    // Cancel takes precedence, so the result reports timed_out false even when the deadline had
    // also passed.
    if (cancelled) timed_out = false;

    if (timed_out || cancelled) {
        result.exit_code = -1;
    } else {
        if (!child.has_exited()) child.wait_for(kReapAfterKillMs);
        // A child that still has not ended by now reports -1, the same value as a time-out.
        result.exit_code = child.has_exited() ? child.exit_status().code : -1;
    }
    result.timed_out = timed_out;

    // Valid UTF-8 is kept as it is, and the OEM conversion is tried next. Only the final repair
    // sets the replaced count, which otherwise stays 0.
    auto decode = [](const std::string& bytes, std::uint64_t& replaced) {
        if (text::is_valid_utf8(bytes)) return bytes;
        if (std::string converted; os::oem_text_to_utf8(bytes, converted)) return converted;
        text::Utf8Repair repair = text::sanitize_utf8(bytes);
        replaced = repair.replaced;
        return std::move(repair.text);
    };
    result.out = decode(out.buffer, result.stdout_replaced);
    result.err = decode(err.buffer, result.stderr_replaced);
    result.stdout_truncated = out.truncated;
    result.stderr_truncated = err.truncated;
    result.elapsed_ms = ms_between(start, Clock::now());

    // The pid is narrowed to 32 bits only for the log line.
    log_abnormal_exit(options, static_cast<std::uint32_t>(child.pid()), result);
    return result;
}

// Bytes the POSIX shell reads literally outside quotes. Any other byte, including those above 0x7F
// where char is negative, forces quoting.
bool plain_word_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '_': case '@': case '%': case '+': case '=': case ':': case ',': case '.':
        case '/': case '-':
            return true;
        default:
            return false;
    }
}

}  // namespace

const char* error_name(Error error) noexcept {
    switch (error) {
        case Error::ok: return "ok";
        case Error::invalid_argument: return "invalid_argument";
        case Error::spawn_failure: return "spawn_failure";
        case Error::pipe_failure: return "pipe_failure";
        case Error::out_of_memory: return "out_of_memory";
        case Error::internal_error: return "internal_error";
        default: return "unknown";
    }
}

Expected<RunResult, Error> run(const Options& options) {
    if (options.argv.empty()) return unexpected(Error::invalid_argument);
    // Every exception from run_posix, std::bad_alloc included, becomes internal_error, so run
    // never throws.
    try {
        return run_posix(options);
    } catch (...) {
        return unexpected(Error::internal_error);
    }
}

// ---- Isolation ----

namespace {

// Only the value 0 turns isolation off. The call passes a default of 1 and a range of 0 to 1.
bool isolation_turned_off() { return env_int_clamped("VESKO_ISOLATE_COMMANDS", 1, 0, 1) == 0; }

}  // namespace

const CommandIsolation& command_isolation() {
    // Built once, on the first call, as a function-local static. On Windows it returns before the
    // variable or the probe is consulted.
    static const CommandIsolation isolation = [] {
        CommandIsolation out;
#if defined(_WIN32)
        // Every child runs in a job object of its own, which ends its tree;
        // there is no /proc through which a command could read the
        // environment of other processes, so there is nothing to turn on.
        out.active = true;
        out.text = "a job object of their own";
        return out;
#endif
        if (isolation_turned_off()) {
            out.text = "off (VESKO_ISOLATE_COMMANDS=0)";
            return out;
        }
        const os::IsolationSupport support = os::process_isolation_support();
        switch (support.mode) {
            case os::IsolationMode::namespaces:
                out.active = true;
                out.text = "own PID and mount namespaces, fresh /proc";
                break;
            case os::IsolationMode::user_namespaces:
                out.active = true;
                out.text = "own user, PID and mount namespaces, fresh /proc";
                break;
            case os::IsolationMode::none:
                // For the none mode, the step that failed and the system message for its error
                // number fill the parentheses.
                out.text = std::string("not possible here (") + support.step + ": " +
                           std::generic_category().message(support.error) + ")";
                break;
        }
        return out;
    }();
    return isolation;
}

namespace {

std::function<void(const std::string&)>& unisolated_notice() {
    static std::function<void(const std::string&)> notice;
    return notice;
}

std::once_flag& unisolated_notice_once() {
    static std::once_flag once;
    return once;
}

}  // namespace

bool command_isolation_known_without_probe() {
#if defined(_WIN32)
    return true;
#else
    return isolation_turned_off();
#endif
}

void warn_before_first_unisolated_command(std::function<void(const std::string&)> notice) {
    // Setting a notice after the once flag has been spent has no effect; it will never be called.
    unisolated_notice() = std::move(notice);
}

bool isolation_for_command(bool asked) {
    // Only a command that asks for isolation ever reaches command_isolation, so a session that
    // never asks never runs the probe.
    if (!asked) return false;
    if (command_isolation().active) return true;
    // call_once fires the warning at most once across threads, even when no notice was set at that
    // moment.
    std::call_once(unisolated_notice_once(), [] {
        if (unisolated_notice()) unisolated_notice()(command_isolation_warning());
    });
    return false;
}

std::string command_isolation_warning() {
    const CommandIsolation& isolation = command_isolation();
    if (isolation.active) return {};
    return "commands the model runs are not isolated, " + isolation.text +
           ": they can read the environment of other processes of this user through /proc";
}

// ---- Command lines ----

void quote_arg(std::string_view arg, std::string& out) {
    // Examples: abc/d.txt stays as it is, it's becomes 'it'\''s', and an empty argument becomes
    // ''.
    if (!arg.empty() && std::all_of(arg.begin(), arg.end(), plain_word_char)) {
        out.append(arg);
        return;
    }
    out.push_back('\'');
    for (char c : arg) {
        // A single quote cannot be escaped inside single quotes, so each one closes the quote,
        // adds an escaped quote, and reopens.
        if (c == '\'') out.append("'\\''");
        else out.push_back(c);
    }
    out.push_back('\'');
}

std::string build_command_line(const std::vector<std::string>& args) {
    std::string line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i != 0) line.push_back(' ');
        quote_arg(args[i], line);
    }
    return line;
}

// The shell receives the text as the argument after -c, so no quoting is added.
std::string cmd_command_line(std::string_view command) { return std::string(command); }

std::string cmd_exe_path() { return os::posix_shell_path(); }

std::string powershell_path() { return os::powershell_path(); }

#if defined(_WIN32)
// The folder cmd.exe comes from: the system folder.
std::string system_dir() {
    // Cuts the shell path at its last slash to get the folder. A path with no slash gives an empty
    // result, which system_dir_path passes on.
    std::string dir = os::posix_shell_path();
    const std::size_t slash = dir.find_last_of("\\/");
    if (slash == std::string::npos) return {};
    dir.resize(slash);
    return dir;
}
#else
std::string system_dir() { return "/usr/bin"; }
#endif

std::string system_dir_path(std::string_view relative) {
    // An empty relative part or an empty folder gives an empty result. A separator is added only
    // when the folder lacks one, so /usr/bin plus ls gives /usr/bin/ls.
    if (relative.empty()) return {};
    std::string dir = system_dir();
    if (dir.empty()) return {};
#if defined(_WIN32)
    if (dir.back() != '\\' && dir.back() != '/') dir.push_back('\\');
#else
    if (dir.back() != '/') dir.push_back('/');
#endif
    dir.append(relative);
    return dir;
}

// ---- Environment ----

std::vector<std::string> build_environment_block(
    const std::unordered_map<std::string, std::string>& overrides) {
    return build_environment_block(overrides, {});
}

namespace {

#if defined(_WIN32)
// Windows looks variables up without regard to case ("Path" is PATH), and
// keeps its block sorted that way.
struct NameOrder {
    static char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
    bool operator()(const std::string& a, const std::string& b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](char x, char y) { return upper(x) < upper(y); });
    }
};
#else
using NameOrder = std::less<std::string>;
#endif

}  // namespace

std::vector<std::string> build_environment_block(
    const std::unordered_map<std::string, std::string>& overrides, const std::vector<std::string>& removed) {
    // The map ordered by NameOrder keeps the block sorted and merges names that compare equal
    // under that order.
    std::map<std::string, std::string, NameOrder> entries;
    for (const std::string& entry : os::current_environment()) {
#if defined(_WIN32)
        // Windows keeps each drive's current folder in entries named "=C:":
        // the name may begin with '='.
        const std::size_t eq = entry.find('=', 1);
#else
        // The name ends at the first '=', so a value may itself contain '='.
        const std::size_t eq = entry.find('=');
#endif
        // Entries with no '=' or an empty name are dropped. A name repeated in the parent's
        // environment keeps its last value.
        if (eq == std::string::npos || eq == 0) continue;
        entries[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : overrides) {
        if (name.empty() || name.find('=') != std::string::npos ||
            name.find('\0') != std::string::npos)
            continue;
        std::string clean = value;
        // A NUL would end the entry early in the child: drop everything after it.
        if (std::size_t nul = clean.find('\0'); nul != std::string::npos) clean.resize(nul);
        // The override's spelling of the name replaces the parent's.
        entries.erase(name);
        entries[name] = std::move(clean);
    }
    // Removal runs last, so a name that appears in both overrides and removed ends up absent.
    for (const std::string& name : removed) entries.erase(name);
    std::vector<std::string> block;
    block.reserve(entries.size());
    for (auto& [name, value] : entries) block.push_back(name + "=" + value);
    return block;
}

// ---- Process trees ----

void tree_kill(std::uint32_t pid) {
    // Rejects 0, and any value that does not fit a positive int, before the narrowing cast.
    if (pid == 0 || pid > 0x7fffffffu) return;
    int signalled = os::kill_process_tree_of(static_cast<int>(pid), kTreeKillGraceMs);
    if (trace::enabled(2)) {
        trace::log(2, "subprocess",
                   "tree_kill pid=" + std::to_string(pid) + " signalled=" + std::to_string(signalled));
    }
}

// ---- Output ----

std::string console_output_to_utf8(std::string_view bytes) {
    if (bytes.empty()) return {};
    // Same order as run's decoding: valid UTF-8 is returned as it is, then the OEM conversion is
    // tried, then repair.
    if (text::is_valid_utf8(bytes)) return std::string(bytes);
    if (std::string converted; os::oem_text_to_utf8(bytes, converted)) return converted;
    return text::sanitize_utf8(bytes).text;
}

void append_capped(std::string& buffer, bool& truncated, std::uint64_t cap, std::string_view bytes) {
    if (truncated || bytes.empty()) return;
    if (cap == 0 || buffer.size() + bytes.size() <= cap) {
        buffer.append(bytes);
        return;
    }
    // Example: cap 10, 8 bytes kept and a 5-byte piece give a room of 2, so the buffer reaches 10
    // and the flag is set. Here room is always less than bytes.size(), so bytes[room] exists.
    std::size_t room = cap > buffer.size() ? static_cast<std::size_t>(cap - buffer.size()) : 0;
    buffer.append(bytes.substr(0, room));
    truncated = true;
    // The first dropped byte tells whether the cut splits a character: cut
    // the last few kept bytes plus that byte with the shared helper.
    std::size_t keep_tail = std::min<std::size_t>(buffer.size(), 3);
    std::string window = buffer.substr(buffer.size() - keep_tail);
    window.push_back(bytes[room]);
    // kept is how many of the tail bytes the helper accepts ahead of the dropped byte. The
    // remainder, at most 3 bytes, is removed so no partial character stays in the buffer.
    std::size_t kept = text::utf8_prefix_length(window, keep_tail);
    buffer.resize(buffer.size() - (keep_tail - kept));
}

std::u16string to_wide(std::string_view utf8) {
    std::u16string out;
    // Decoding below trusts the lead-byte ranges because is_valid_utf8 has already rejected
    // malformed or cut-off sequences.
    if (utf8.empty() || !text::is_valid_utf8(utf8)) return out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        char32_t cp;
        std::size_t len;
        // Example: é is 0xC3 0xA9. The lead byte gives 0x03 with length 2, then (0x03 << 6) | 0x29
        // gives 0xE9.
        if (c < 0x80) { cp = c; len = 1; }
        else if (c < 0xE0) { cp = c & 0x1F; len = 2; }
        else if (c < 0xF0) { cp = c & 0x0F; len = 3; }
        else { cp = c & 0x07; len = 4; }
        for (std::size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += len;
        // Example: U+1F600 minus 0x10000 is 0xF600. The high surrogate is 0xD800 + 0x3D = 0xD83D,
        // and the low one is 0xDC00 + 0x200 = 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string to_utf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t cp = utf16[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate must be followed by a low one; otherwise the whole result is empty.
            if (i + 1 >= utf16.size() || utf16[i + 1] < 0xDC00 || utf16[i + 1] > 0xDFFF) return {};
            cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return {};
        }
        vesko::text::append_utf8(cp, out);
    }
    return out;
}

// ---- Logging ----

std::string program_name(const std::vector<std::string>& argv) {
    if (argv.empty()) return "<missing>";
    std::string_view first = argv.front();
#if defined(_WIN32)
    std::size_t slash = first.find_last_of("/\\");
#else
    std::size_t slash = first.rfind('/');
#endif
    // Example: /usr/bin/git gives git; a name without a slash is used whole.
    std::string_view name = slash == std::string_view::npos ? first : first.substr(slash + 1);
    return std::string(text::utf8_prefix(name, 128));
}

void log_abnormal_exit(const Options& options, std::uint32_t pid, const RunResult& result) noexcept {
    // Non-zero exit codes are logged, including the -1 of a time-out or cancel, and only when
    // level 4 tracing is on.
    if (result.exit_code == 0 && !result.timed_out) return;
    if (!trace::enabled(4)) return;
    try {
        char hex[16];
        // The code is printed as its unsigned 32-bit pattern, so -1 gives 0xffffffff, which fits
        // the 16-byte buffer.
        std::snprintf(hex, sizeof hex, "0x%08x", static_cast<std::uint32_t>(result.exit_code));
        std::string msg = "abnormal exit program=" + program_name(options.argv) +
                          " pid=" + std::to_string(pid) +
                          " exit_code=" + std::to_string(result.exit_code) + " exit_hex=" + hex +
                          " timed_out=" + (result.timed_out ? "1" : "0") +
                          " elapsed_ms=" + std::to_string(result.elapsed_ms) +
                          " stdout_bytes=" + std::to_string(result.out.size()) +
                          " stderr_bytes=" + std::to_string(result.err.size()) +
                          " stdout_truncated=" + (result.stdout_truncated ? "1" : "0") +
                          " stderr_truncated=" + (result.stderr_truncated ? "1" : "0");
        // Any exception while building or logging the message is swallowed, which keeps the
        // noexcept promise.
        trace::log(4, "subprocess", msg);
    } catch (...) {
    }
}

}  // namespace vesko::subprocess
