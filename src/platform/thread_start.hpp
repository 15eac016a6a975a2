// The one routine through which every worker thread of the process starts.
// The new thread first reserves crash-handling stack, takes the given name
// (the full name stays readable through vesko::os::current_thread_name; the
// operating system keeps 15 bytes of it), and runs the body under a copy of
// the starting thread's trace context, so its trace records, spans and crash
// reports carry the starter's correlation ids.
//
// The body runs inside a catch-all: an escaping exception is logged at error
// level in area "worker" as "<name>: <what>" (or "<name>: unknown exception",
// after which an on-demand dump "worker-unknown-exc-<name>" is taken) and the
// thread ends normally. Bodies that must react to their own failures catch
// them themselves.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace vesko {

// Returns the joinable thread. Throws std::system_error with
// std::errc::resource_unavailable_try_again when no thread can be started.
std::thread spawn_worker_thread(std::string name, std::function<void()> body);

// Runs `body` inside the same catch-all as a worker thread's body, on the
// calling thread: true when it returned, false when it threw (and was
// logged, with the dump for an unknown exception, as above). For pieces of
// work that report their failures like a worker and then carry on.
bool run_worker_body(const std::string& name, const std::function<void()>& body) noexcept;

}  // namespace vesko
