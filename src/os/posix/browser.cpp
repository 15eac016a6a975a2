/*
 * Opens a URL by starting a program with the URL as its only argument (xdg-open when none is
 * named), with all three standard streams on the null device. Started children are kept in a
 * static list under a mutex so that later calls can reap them.
 */
#include "os/browser.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "os/files.hpp"
#include "os/process.hpp"
#include "os/shell.hpp"

namespace vesko::os {

int open_in_browser(const std::string& url, const std::string& program) {
    const std::string name = program.empty() ? std::string("xdg-open") : program;
    static std::mutex mu;
    static std::vector<ChildProcess> started;  // reaped as later logins start
    FileHandle null_in;
    FileHandle null_out;
    open_for_reading(kNullDevice, null_in);
    open_for_append(kNullDevice, 0600, null_out);
    SpawnRequest req;
    req.program = name;
    req.argv = {name, url};
    req.stdin_fd = null_in.fd();
    req.stdout_fd = null_out.fd();
    req.stderr_fd = null_out.fd();
    req.kill_with_parent_thread = false;
    ChildProcess child;
    const int rc = spawn_process(req, child);
    std::lock_guard<std::mutex> lock(mu);
    // Each call drops the children that have ended since the last one.
    std::erase_if(started, [](ChildProcess& c) { return !c.running(); });
    if (rc == 0) started.push_back(std::move(child));
    return rc;
}

}  // namespace vesko::os
