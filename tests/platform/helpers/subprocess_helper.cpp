// Child program for the subprocess tests, for behaviour that needs a process
// of its own. Modes:
//   records              runs children that exit 0, exit 3 and time out; the
//                        trace log (VESKO_TRACE_LOG) receives their records
//   pool-full <n>        with the blocking pool at its cap (VESKO_BLOCKING_POOL_MAX),
//                        <n> pool tasks each run a child; prints "ok <n>" when
//                        every run returned its own output
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "diagnostics/trace.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/subprocess.hpp"

namespace {

using vesko::subprocess::Options;
using vesko::subprocess::run;

int records() {
    Options ok;
    ok.argv = {"/bin/sh", "-c", "exit 0"};
    Options three;
    three.argv = {"/bin/sh", "-c", "printf abc; exit 3"};
    Options slow;
    slow.argv = {"/bin/sleep", "5"};
    slow.timeout_ms = 100;
    for (const Options* o : {&ok, &three, &slow}) {
        if (!run(*o)) return 2;
    }
    vesko::trace::Tracer::instance().flush();
    return 0;
}

int pool_full(int n) {
    vesko::BlockingPool& pool = vesko::blocking_pool();
    std::vector<std::future<void>> done;
    std::vector<std::string> outputs(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        done.push_back(pool.submit([i, &outputs] {
            Options o;
            o.argv = {"/bin/sh", "-c", "sleep 0.2; echo $0", "run-" + std::to_string(i)};
            o.timeout_ms = 10000;
            auto r = run(o);
            if (r) outputs[static_cast<std::size_t>(i)] = r->out;
        }));
    }
    for (auto& f : done) {
        if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            std::printf("stuck\n");
            return 1;
        }
    }
    for (int i = 0; i < n; ++i) {
        if (outputs[static_cast<std::size_t>(i)] != "run-" + std::to_string(i) + "\n") {
            std::printf("bad output %d\n", i);
            return 1;
        }
    }
    std::printf("ok %d cap %lld\n", n, static_cast<long long>(pool.cap()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    std::string mode = argv[1];
    if (mode == "records") return records();
    if (mode == "pool-full" && argc >= 3) return pool_full(std::atoi(argv[2]));
    return 64;
}
