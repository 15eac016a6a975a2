// The vesko executable. Until the full command line exists it answers
// --version and --help.
#include <cstdio>
#include <cstring>
#include <string>

#include "diagnostics/crash.hpp"
#include "diagnostics/trace.hpp"
#include "os/console.hpp"
#include "platform/executable_search.hpp"
#include "platform/version.hpp"

namespace {

void print_usage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: vesko [--version | --help]\n"
                 "\n"
                 "vesko is a command-line AI coding agent.\n"
                 "This build answers only --version and --help; running tasks comes later.\n"
                 "\n"
                 "  --version, -v, -V   print the version and exit\n"
                 "  --help              print this text and exit\n");
}

}  // namespace

int main(int argc, char** argv) {
    vesko::os::ignore_sigpipe();
    // Tracing first, then the crash handlers, before anything else can fail.
    vesko::trace::init(vesko::trace::Tracer::instance(), ".");
    vesko::crash::install_crash_handlers(vesko::crash::HandlerOptions{});
    vesko::subprocess::normalize_path_env();
    if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-v") == 0 ||
                      std::strcmp(argv[1], "-V") == 0)) {
        std::printf("vesko %s (abi r%u, %s, agents=%s)\n", vesko::version::full(),
                    vesko::version::abi_revision(), "x86_64-pc-linux-gnu", "on");
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        print_usage(stdout);
        return 0;
    }
    std::fprintf(stderr, "vesko: this build answers only --version and --help\n");
    print_usage(stderr);
    return 2;
}
