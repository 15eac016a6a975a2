// The vesko executable. Until the full command line exists it answers
// --version, --help, the trace-file check and the model profile switches.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "diagnostics/crash.hpp"
#include "diagnostics/otlp_export.hpp"
#include "diagnostics/trace.hpp"
#include "diagnostics/trace_check.hpp"
#include "model_access/profile_command_line.hpp"
#include "os/console.hpp"
#include "platform/executable_search.hpp"
#include "base/version.hpp"

namespace {

void print_usage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: vesko [options]\n"
                 "\n"
                 "vesko is a command-line AI coding agent.\n"
                 "This build does not run tasks yet; it answers the options below.\n"
                 "\n"
                 "  --version, -v, -V          print the version and exit\n"
                 "  --help                     print this text and exit\n"
                 "  --diagnose <trace>         check a trace event file and print a verdict\n"
                 "  --profiles                 list the model profiles\n"
                 "  --profile-show <id>        show one profile (secrets redacted)\n"
                 "  --profile-test <id>        check a profile's configuration\n"
                 "  --profile-activate <id>    make a profile the active one\n"
                 "  --profile-import-env       store the provider found in the environment as a profile\n"
                 "  --provider <name>          provider for --profile-import-env\n"
                 "  --model <name>             model for --profile-import-env\n"
                 "  --json                     print profile results as JSON\n");
}

int usage_error(const char* message) {
    std::fprintf(stderr, "vesko: %s\n", message);
    print_usage(stderr);
    // Exit status 2 marks a usage error, and every rejected command line returns it.
    return 2;
}

int run(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
    // All the work happens in run, so every early return there still reaches the telemetry
    // shutdown below.
    const int status = run(argc, argv);
    // Sends what was recorded after this process's last export (nothing when it
    // never exported), within a bounded wait.
    vesko::telemetry::shutdown(2000);
    return status;
}

namespace {

int run(int argc, char** argv) {
    vesko::os::ignore_sigpipe();
    // Tracing first, then the crash handlers, before anything else can fail.
    vesko::trace::init(vesko::trace::Tracer::instance(), ".");
    vesko::crash::install_crash_handlers(vesko::crash::HandlerOptions{});
    vesko::subprocess::normalize_path_env();
    // These answers fire only when the switch is the sole argument. "vesko --version --json" falls
    // through to the loop, which rejects --version as an unknown option.
    if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-v") == 0 ||
                      std::strcmp(argv[1], "-V") == 0)) {
        // The platform triple and the agents value are fixed text here.
        std::printf("vesko %s (abi r%u, %s, agents=%s)\n", vesko::version::full(),
                    vesko::version::abi_revision(), "x86_64-pc-linux-gnu", "on");
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        print_usage(stdout);
        return 0;
    }

    vesko::model_profiles::ProfileCommandLine profiles;
    std::string diagnose_path;
    bool diagnose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes the next argument as the switch's value and advances i past it. At the last
        // argument it returns false and leaves `into` untouched, and the callers turn that into a
        // usage error. The value is taken as written, so "--provider --json" makes the provider
        // "--json".
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        std::string text;
        if (arg == "--diagnose") {
            // A repeated --diagnose replaces the earlier path.
            if (!value(diagnose_path)) return usage_error("--diagnose needs a trace file");
            diagnose = true;
        } else if (arg == "--profiles") {
            profiles.list = true;
        } else if (arg == "--profile-import-env") {
            profiles.import_env = true;
        } else if (arg == "--profile-show" || arg == "--profile-test" || arg == "--profile-activate") {
            if (!value(text)) return usage_error("a profile switch needs a profile id");
            if (arg == "--profile-show") profiles.show_id = text;
            if (arg == "--profile-test") profiles.test_id = text;
            if (arg == "--profile-activate") profiles.activate_id = text;
        } else if (arg == "--provider") {
            if (!value(profiles.provider)) return usage_error("--provider needs a name");
        } else if (arg == "--model") {
            if (!value(profiles.model)) return usage_error("--model needs a name");
        } else if (arg == "--json") {
            profiles.json = true;
        } else {
            // Any other argument, a bare word included, ends the run with the usage text on
            // standard error.
            std::fprintf(stderr, "vesko: unknown option '%s'\n", argv[i]);
            print_usage(stderr);
            return 2;
        }
    }
    // --diagnose wins: profile switches given with it are parsed but never run.
    if (diagnose) {
        const auto result = vesko::trace_file::diagnose_trace_file(diagnose_path);
        std::fputs(result.out.c_str(), stdout);
        std::fputs(result.err.c_str(), stderr);
        // The exit status is the trace checker's verdict.
        return result.exit_status;
    }
    if (vesko::model_profiles::has_profile_command(profiles)) {
        const int status = vesko::model_profiles::run_profile_command_line(profiles, std::cout);
        // The profile output is flushed here, before main's telemetry shutdown runs.
        std::cout.flush();
        return status;
    }
    // This case includes an empty command line, since neither diagnose nor a profile command was
    // asked for.
    return usage_error("this build does not run tasks yet");
}

}  // namespace
