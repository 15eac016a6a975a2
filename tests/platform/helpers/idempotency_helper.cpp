// Child program for the idempotency ledger's cross-process tests. One run is
// one claimant:
//
//   idempotency_helper <mode> <ledger> <key> <count_file> <out_file> <hold_ms> <wait_ms> <stale_ms>
//
// Before claiming, when descriptor 3 is open, it reads it to its end: the test
// holds the other end of that pipe and closes it to release all claimants at
// once. On Windows, where a child gets its standard handles only, the pipe is
// its standard input. Then it claims <key> on the ledger file <ledger> with the claim wait
// <wait_ms> and the stale limit <stale_ms> (-1 keeps the default).
//   mode "run":     when it becomes owner it appends its pid as one line to
//                   <count_file> (the side effect), waits <hold_ms> and
//                   completes the key with "result-<pid>".
//   mode "abandon": when it becomes owner it appends its pid and ends at once
//                   without completing or releasing, as a process that dies.
// It writes what it got to <out_file> (replaced): "claimed <pid>" for an
// owner, else "replay <0|1> <content>".
#if defined(_WIN32)
#include <process.h>  // getpid
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "os/files.hpp"
#include "os/native.hpp"
#include "os/process.hpp"
#include "platform/idempotency.hpp"

namespace {

#if defined(_WIN32)
void wait_for_barrier() {
    char buf[16];
    while (vesko::os::read_some(vesko::os::standard_handle(0), buf, sizeof buf) > 0) {
    }
}
#else
void wait_for_barrier() {
    char buf[16];
    for (;;) {
        ssize_t n = ::read(3, buf, sizeof buf);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return;  // end of file, or no descriptor 3
    }
}
#endif

void write_out(const std::string& path, const std::string& text) {
    std::string temp = path + ".part";
    {
        std::ofstream out(temp, std::ios::trunc | std::ios::binary);
        out << text;
    }
    vesko::os::rename_path(temp, path);  // replaces, on Windows too
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) {
        std::fprintf(stderr, "usage: idempotency_helper mode ledger key count out hold wait stale\n");
        return 2;
    }
    const std::string mode = argv[1];
    const std::string key = argv[3];
    const std::string count_file = argv[4];
    const std::string out_file = argv[5];
    const long hold_ms = std::atol(argv[6]);
    const long wait_ms = std::atol(argv[7]);
    const long stale_ms = std::atol(argv[8]);

    vesko::idempotency::Ledger ledger(argv[2]);
    ledger.set_claim_wait_ms(wait_ms);
    if (stale_ms >= 0) ledger.set_stale_claim_ms(stale_ms);
    wait_for_barrier();

    vesko::idempotency::ClaimResult result = ledger.claim(key);
    const std::string pid = std::to_string(::getpid());
    if (!result.claimed) {
        write_out(out_file, std::string("replay ") + (result.replay->is_error ? "1 " : "0 ") +
                                result.replay->content);
        return 0;
    }
    {
        std::ofstream count(count_file, std::ios::app | std::ios::binary);
        count << pid << '\n';
    }
    write_out(out_file, "claimed " + pid);
    if (mode == "abandon") std::_Exit(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
    ledger.complete(key, {"result-" + pid, false, false});
    return 0;
}
