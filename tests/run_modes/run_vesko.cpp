#include "run_vesko.hpp"

#include <pty.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vesko::testing {
namespace {

void drain(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) into.append(buf, static_cast<std::size_t>(n));
        else break;
    }
}

}  // namespace

VeskoRun run_vesko(const VeskoCall& call) {
    VeskoRun result;
    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) {
        return result;
    }
    int master = -1, slave = -1;
    if (call.terminal && ::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return result;

    std::vector<std::string> argv_s{call.program.empty() ? build_path("vesko").string() : call.program};
    argv_s.insert(argv_s.end(), call.args.begin(), call.args.end());
    std::vector<std::string> env_s;
    const char* path = std::getenv("PATH");
    env_s.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
    for (const auto& [k, v] : call.env) env_s.push_back(k + "=" + v);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        if (call.terminal) {
            ::setsid();
            ::ioctl(slave, TIOCSCTTY, 0);
            ::dup2(slave, 0);
        } else {
            ::dup2(in_pipe[0], 0);
        }
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        if (!call.cwd.empty() && ::chdir(call.cwd.c_str()) != 0) ::_exit(126);
        std::vector<char*> argv, envp;
        for (auto& s : argv_s) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto& s : env_s) envp.push_back(s.data());
        envp.push_back(nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ::close(in_pipe[0]);
    if (call.terminal) {
        ::close(slave);
        ::close(in_pipe[1]);
    } else {
        if (!call.input.empty()) (void)!::write(in_pipe[1], call.input.data(), call.input.size());
        ::close(in_pipe[1]);
    }
    ::fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
    ::fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
    if (master >= 0) ::fcntl(master, F_SETFL, O_NONBLOCK);

    const auto start = std::chrono::steady_clock::now();
    bool interrupted = false, typed = false;
    std::size_t next_answer = 0, answered_up_to = 0;
    int status = 0;
    std::string terminal_text;
    for (;;) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (call.interrupt_after_ms >= 0 && !interrupted && elapsed >= call.interrupt_after_ms) {
            ::kill(pid, call.interrupt_signal);
            interrupted = true;
        }
        if (elapsed > call.timeout_ms) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            result.exit_code = -1;
            break;
        }
        pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {master, POLLIN, 0}};
        ::poll(fds, master >= 0 ? 3 : 2, 50);
        drain(out_pipe[0], result.out);
        const std::size_t before = result.err.size();
        drain(err_pipe[0], result.err);
        if (master >= 0) drain(master, terminal_text);
        // Type the answer once the question has appeared on standard error.
        if (call.terminal && next_answer < call.answers.size()) {
            const auto& [prompt, text] = call.answers[next_answer];
            const std::size_t at = result.err.find(prompt, answered_up_to);
            if (at != std::string::npos) {
                (void)!::write(master, text.data(), text.size());
                answered_up_to = at + prompt.size();
                ++next_answer;
            }
        }
        if (call.terminal && call.answers.empty() && !typed && result.err.size() > before && result.err.find("[y/N] ") != std::string::npos) {
            (void)!::write(master, call.input.data(), call.input.size());
            typed = true;
        }
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            drain(out_pipe[0], result.out);
            drain(err_pipe[0], result.err);
            result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    if (master >= 0) ::close(master);
    return result;
}

}  // namespace vesko::testing
