// Child program for the subprocess tests, for behaviour that needs a process
// of its own. Modes:
//   records              runs children that exit 0, exit 3 and time out; the
//                        trace log (VESKO_TRACE_LOG) receives their records
//   pool-full <n>        with the blocking pool at its cap (VESKO_BLOCKING_POOL_MAX),
//                        <n> pool tasks each run a child; prints "ok <n>" when
//                        every run returned its own output
// and the small programs that the Windows forms of the tests run where the
// POSIX ones run cat, sleep, printf and the like (Windows has none of them;
// cmd.exe's built-ins cannot write exact bytes). Output is binary there too.
//   cat                  copies standard input to standard output
//   sleep <ms>           waits, then exits 0
//   echo-after <ms> <w>  waits, then writes <w> and a line feed
//   write <hex> [<hex> [<code>]]
//                        writes the bytes of the first hex text to standard
//                        output and those of the second to standard error,
//                        then exits with <code> (0)
//   spew <bytes> <out|err>
//                        writes "0123456789\n" over and over, <bytes> in
//                        all, to that stream, then "end\n" to standard error
//   describe <name>...   one line per variable, "<name>=<value>" or
//                        "<name> unset", then "cwd=<working directory>"
//   pid-then-sleep <file> <ms>
//                        writes its process id to <file>, then sleeps
//   wait-for <file>      waits until <file> exists (at most 60 s)
//   alloc <MiB>          allocates and touches <MiB> MiB; exits 3 when the
//                        allocation is refused
//   repeat <n> <hex byte> <out|err> [<code>]
//                        writes that byte <n> times to that stream, then
//                        exits with <code> (0)
//   yes <word>           writes "<word>\n" until the output is closed
//   count <n>            writes the lines 0 to <n> - 1
//   padded <n> <width>   writes the lines 0 to <n> - 1, each number padded
//                        with zeros to <width> digits
//   squares              for each line "<n>" read: "sq <n*n>" to standard
//                        output, "err <n>" to standard error; exits 3 at
//                        the end of input
//   bytes <n>            writes <n> bytes, byte i being i % 251
//   long-line <n>        writes "before", <n> times "x", "after", a line each
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "diagnostics/trace.hpp"
#include "os/environment.hpp"
#include "os/files.hpp"
#include "os/process.hpp"
#include "os/shell.hpp"
#include "os/thread.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/subprocess.hpp"

namespace {

using vesko::subprocess::Options;
using vesko::subprocess::run;

// This program, run again in another mode.
std::vector<std::string> self(std::vector<std::string> args) {
    args.insert(args.begin(), vesko::os::executable_path());
    return args;
}

int records() {
    Options ok;
    Options three;
    Options slow;
#if defined(_WIN32)
    ok.argv = vesko::os::shell_command_argv("exit /b 0");
    three.argv = self({"write", "616263"});
    three.argv.insert(three.argv.end(), {"", "3"});
    slow.argv = self({"sleep", "5000"});
#else
    ok.argv = {"/bin/sh", "-c", "exit 0"};
    three.argv = {"/bin/sh", "-c", "printf abc; exit 3"};
    slow.argv = {"/bin/sleep", "5"};
#endif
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
#if defined(_WIN32)
            o.argv = self({"echo-after", "200", "run-" + std::to_string(i)});
#else
            o.argv = {"/bin/sh", "-c", "sleep 0.2; echo $0", "run-" + std::to_string(i)};
#endif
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

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

void sleep_ms(const char* ms) { std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(ms))); }

// What arrives goes on at once, as cat does: a partner waiting for an echo
// gets it without the input ending.
int cat() {
    char buffer[65536];
    for (std::int64_t n; (n = vesko::os::read_some(vesko::os::standard_handle(0), buffer, sizeof buffer)) > 0;) {
        if (vesko::os::write_all(vesko::os::standard_handle(1), buffer, static_cast<std::size_t>(n)) != 0) return 1;
    }
    return 0;
}

int spew(long long bytes, bool to_err) {
    const std::string pattern = "0123456789\n";
    std::FILE* stream = to_err ? stderr : stdout;
    for (long long left = bytes; left > 0;) {
        const std::size_t piece = static_cast<std::size_t>(std::min<long long>(left, static_cast<long long>(pattern.size())));
        if (std::fwrite(pattern.data(), 1, piece, stream) != piece) return 1;
        left -= static_cast<long long>(piece);
    }
    std::fflush(stream);
    std::fputs("end\n", stderr);
    return 0;
}

int describe(int argc, char** argv) {
    for (int i = 2; i < argc; ++i) {
        std::string value;
        if (vesko::os::get_env(argv[i], value)) {
            std::printf("%s=%s\n", argv[i], value.c_str());
        } else {
            std::printf("%s unset\n", argv[i]);
        }
    }
    const std::u8string cwd = std::filesystem::current_path().u8string();
    std::printf("cwd=%s\n", std::string(cwd.begin(), cwd.end()).c_str());
    return 0;
}

int wait_for(const char* file) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(file)) {
        if (std::chrono::steady_clock::now() > until) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    ::_setmode(0, _O_BINARY);
    ::_setmode(1, _O_BINARY);
    ::_setmode(2, _O_BINARY);
#endif
    if (argc < 2) return 64;
    std::string mode = argv[1];
    if (mode == "records") return records();
    if (mode == "pool-full" && argc >= 3) return pool_full(std::atoi(argv[2]));
    if (mode == "cat") return cat();
    if (mode == "sleep" && argc >= 3) {
        sleep_ms(argv[2]);
        return 0;
    }
    if (mode == "echo-after" && argc >= 4) {
        sleep_ms(argv[2]);
        std::printf("%s\n", argv[3]);
        return 0;
    }
    if (mode == "write" && argc >= 3) {
        const std::string out = from_hex(argv[2]);
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
        if (argc >= 4) {
            const std::string err = from_hex(argv[3]);
            std::fwrite(err.data(), 1, err.size(), stderr);
        }
        return argc >= 5 ? std::atoi(argv[4]) : 0;
    }
    if (mode == "spew" && argc >= 4) return spew(std::atoll(argv[2]), std::string(argv[3]) == "err");
    if (mode == "describe") return describe(argc, argv);
    if (mode == "pid-then-sleep" && argc >= 4) {
        {
            std::ofstream out(argv[2], std::ios::binary);
            out << vesko::os::current_process_id();
        }
        sleep_ms(argv[3]);
        return 0;
    }
    if (mode == "wait-for" && argc >= 3) return wait_for(argv[2]);
    if (mode == "repeat" && argc >= 5) {
        const std::string block(static_cast<std::size_t>(std::atoll(argv[2])), from_hex(argv[3])[0]);
        std::FILE* stream = std::string(argv[4]) == "err" ? stderr : stdout;
        std::fwrite(block.data(), 1, block.size(), stream);
        std::fflush(stream);
        return argc >= 6 ? std::atoi(argv[5]) : 0;
    }
    if (mode == "yes" && argc >= 3) {
        const std::string line = std::string(argv[2]) + "\n";
        while (std::fwrite(line.data(), 1, line.size(), stdout) == line.size()) {
        }
        return 1;
    }
    if (mode == "count" && argc >= 3) {
        for (long i = 0, n = std::atol(argv[2]); i < n; ++i) std::printf("%ld\n", i);
        return 0;
    }
    if (mode == "padded" && argc >= 4) {
        for (long i = 0, n = std::atol(argv[2]); i < n; ++i) std::printf("%0*ld\n", std::atoi(argv[3]), i);
        return 0;
    }
    if (mode == "squares") {
        char line[64];
        while (std::fgets(line, sizeof line, stdin) != nullptr) {
            const long n = std::atol(line);
            std::printf("sq %ld\n", n * n);
            std::fflush(stdout);
            std::fprintf(stderr, "err %ld\n", n);
            std::fflush(stderr);
        }
        return 3;
    }
    if (mode == "bytes" && argc >= 3) {
        std::string data(static_cast<std::size_t>(std::atoll(argv[2])), '\0');
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
        return std::fwrite(data.data(), 1, data.size(), stdout) == data.size() && std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (mode == "long-line" && argc >= 3) {
        std::printf("before\n%s\nafter\n", std::string(static_cast<std::size_t>(std::atoll(argv[2])), 'x').c_str());
        return 0;
    }
    if (mode == "alloc" && argc >= 3) {
        try {
            std::vector<char> block(static_cast<std::size_t>(std::atoll(argv[2])) << 20, 'x');
            return block.back() == 'x' ? 0 : 1;
        } catch (const std::bad_alloc&) {
            return 3;
        }
    }
    return 64;
}
