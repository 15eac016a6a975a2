/*
 * Runs checks in a child that has become uid and gid 65534, and prepares copies of programs that
 * this child can run. The child sends its report over a pipe and exits. The parent reads until the
 * pipe closes, then reaps the child. NobodyProgram copies a program into a fresh temporary folder
 * with 0755 modes. It refuses to construct if others cannot reach that folder.
 */
#include "as_nobody.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

namespace vesko::testing {

std::string as_nobody(const std::function<std::string()>& check) {
    int fds[2];
    // A pipe failure yields a non-empty report, so the caller treats it as a failed check.
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    // In the child, alarm(20) kills a hanging check, so the parent's read reaches end of file.
    if (pid == 0) {
        ::close(fds[0]);
        ::alarm(20);
        // The test runs in the build tree, which nobody may not be able to
        // enter (a checkout below a 0700 folder); checks use absolute paths.
        (void)!::chdir("/");
        std::string report;
        // Groups and gid are dropped before the uid, while the process still has root's right to
        // change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            report = "cannot drop privileges";
        } else if (::geteuid() != 65534) {
            // This catches a process that reports success but keeps a privileged effective uid.
            report = "still privileged";
        } else {
            report = check();
        }
        if (!report.empty()) (void)!::write(fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent closed its write end, so read returns 0 once the child exits.
    std::string report;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by the alarm or a signal makes even an empty report non-empty.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += " (child ended abnormally)";
    return report;
}

NobodyProgram::NobodyProgram(const std::filesystem::path& program) {
    namespace fs = std::filesystem;
    // Everyone may enter the folder and run the copy, which is removed together with dir_.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    program_ = dir_.path() / program.filename();
    fs::copy_file(program, program_);
    fs::permissions(program_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    if (!reachable_by_others(dir_.path())) {
        throw std::runtime_error("no folder that nobody may enter for " + program_.string());
    }
}

}  // namespace vesko::testing
