#include "sessions/background_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/path_text.hpp"
#include "base/text.hpp"
#include "cli/args.hpp"
#include "cli/console_notes.hpp"
#include "cli/run_policy.hpp"
#include "os/process.hpp"
#include "sessions/background.hpp"
#include "settings/run_mode_resolution.hpp"

namespace vesko::bg_sessions {
namespace fs = std::filesystem;

namespace {

int list_command(const std::string& dir, std::ostream& out) {
    const auto records = list_records(dir);
    if (records.empty()) {
        out << "No background sessions.\n";
        return 0;
    }
    out << records.size() << " background session(s):\n";
    for (const auto& s : records) {
        out << "  pid " << s.pid << "  " << (s.status.empty() ? std::string("running") : s.status) << "  " << s.cwd
            << "  " << s.prompt << "\n";
        if (!s.logPath.empty()) out << "      log: " << s.logPath << "\n";
    }
    return 0;
}

int kill_command(const std::string& dir, std::int64_t pid, std::ostream& out, std::ostream& err) {
    if (!record_exists(dir, pid)) {
        err << "vesko: no background session pid " << pid << "\n";
        return 2;
    }
    const auto record = read_record(dir, pid);
    if (!record) {
        // Without its start time the run cannot be told apart from another
        // process with the same pid, so nothing is signalled.
        err << "vesko: background session pid " << pid << ": its record " << record_path(dir, pid)
            << " cannot be read; nothing was signalled\n";
        return 1;
    }
    const auto result = kill_process(*record);
    switch (result.outcome) {
        case KillOutcome::killed:
            remove_record(dir, pid);
            out << "Killed background session pid " << pid << ".\n";
            return 0;
        case KillOutcome::already_gone:
            remove_record(dir, pid);
            out << "Killed background session pid " << pid << " (process already gone).\n";
            return 0;
        case KillOutcome::pid_reused:
            // The run has ended; its record goes, the other process stays.
            remove_record(dir, pid);
            err << "vesko: background session pid " << pid
                << " has ended and its pid now belongs to another process, which was not signalled\n";
            return 1;
        case KillOutcome::failed:
            break;
    }
    err << "vesko: cannot stop background session pid " << pid << ": " << result.error << "\n";
    return 1;
}

int logs_command(const std::string& dir, std::int64_t pid, std::ostream& out, std::ostream& err) {
    const auto record = read_record(dir, pid);
    if (!record) {
        err << "vesko: no background session pid " << pid << "\n";
        return 2;
    }
    if (record->logPath.empty()) {
        out << "(no log for pid " << pid << ")\n";
        return 0;
    }
    std::ifstream in(vesko::utf8_path(record->logPath), std::ios::binary);
    if (!in) {
        err << "vesko: cannot open log " << record->logPath << "\n";
        return 2;
    }
    out << in.rdbuf();
    out.flush();
    return 0;
}

std::string new_log_path(const std::string& dir) {
    std::random_device device;
    return vesko::path_utf8(vesko::utf8_path(dir) / ("bg-" + std::to_string(vesko::os::boot_clock_ms()) + "-" +
                                                     std::to_string(device() % 100000u) + ".log"));
}

int start_command(const vesko::cli::Args& a, std::ostream& out, std::ostream& err) {
    if (a.prompt.empty()) {
        err << "vesko: --bg requires a prompt\n";
        return 2;
    }
    std::error_code ec;
    const std::string root = a.root.empty() ? vesko::path_utf8(fs::current_path(ec)) : a.root;
    const auto& policy =
        vesko::cli::build_run_policy(a, vesko::settings::kFrontEndBackgroundLaunch, false, false);
    if (!policy.fatal_diagnostics.empty()) return vesko::cli::print_config_diagnostics(policy);

    const std::string dir = background_sessions_dir();
    if (const fs::path folder = vesko::utf8_path(dir); !fs::is_directory(folder, ec)) {
        fs::create_directories(folder, ec);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    const std::string log = new_log_path(dir);

    // The program runs as itself, whatever name or folder it was started by.
    std::vector<std::string> argv{vesko::os::executable_path(), a.prompt, "--root", root, "--quiet",
                                  "--run-mode", std::string(policy.mode.name)};
    for (const auto& rule : a.allow_tools) {
        argv.push_back("--allow-tool");
        argv.push_back(rule);
    }
    for (const auto& rule : a.deny_tools) {
        argv.push_back("--deny-tool");
        argv.push_back(rule);
    }
    if (a.trust_project) argv.push_back("--trust-project");
    // Every other option of the command line goes on as it was given: the
    // session to continue or save into, the model, bounds such as --no-bash
    // or --max-turns. Dropped, the detached run would start a fresh session
    // and run without them.
    static constexpr std::string_view kPassedAbove[] = {"--bg",       "--root",          "--quiet",
                                                        "--run-mode", "--permission-mode", "--allow-tool",
                                                        "--deny-tool", "--trust-project"};
    for (const auto& option : a.given_options) {
        if (option.empty() || std::find(std::begin(kPassedAbove), std::end(kPassedAbove), option.front()) !=
                                  std::end(kPassedAbove)) {
            continue;
        }
        argv.insert(argv.end(), option.begin(), option.end());
    }

    const std::uint64_t before = vesko::os::boot_clock_ms();
    // It starts in this command's folder, so a relative path among the
    // options names what it named here.
    const fs::path here = fs::current_path(ec);
    const std::string start_dir = ec ? root : vesko::path_utf8(here);
    const std::int64_t pid = argv[0].empty() ? 0 : spawn(argv, start_dir, log);
    if (pid < 1) {
        err << "vesko: --bg failed to spawn\n";
        return 2;
    }
    BgSession record;
    record.pid = pid;
    record.cwd = vesko::text::sanitize_utf8(root).text;
    // The process's own start time is what later tells it apart from a
    // process that reuses its pid; the clock before the spawn stands in when
    // the run has already ended.
    const std::uint64_t started = vesko::os::process_start_ms(static_cast<int>(pid));
    record.startedAt = static_cast<std::int64_t>(started != 0 ? started : before);
    record.kind = "bg";
    record.logPath = vesko::text::sanitize_utf8(log).text;
    record.status = "running";
    record.prompt = std::string(vesko::text::utf8_prefix(vesko::text::sanitize_utf8(a.prompt).text, 80));
    // The run has started either way; without its record the other commands
    // cannot find it, which the user is told.
    if (std::string error; !write_record(dir, record, &error)) {
        err << "vesko: warning \u2014 " << error << "; --ps, --logs and --kill will not know pid " << pid << "\n";
    }

    out << "Started background session pid " << pid << "\n"
        << "  log: " << log << "\n"
        << "  inspect: vesko --ps | vesko --logs " << pid << " | vesko --kill " << pid << "\n";
    return 0;
}

}  // namespace

int run_background_command(const vesko::cli::Args& a, std::ostream& out, std::ostream& err) {
    const std::string dir = background_sessions_dir();
    if (a.ps) return list_command(dir, out);
    if (a.kill_pid != 0) return kill_command(dir, a.kill_pid, out, err);
    if (a.logs_pid != 0) return logs_command(dir, a.logs_pid, out, err);
    return start_command(a, out, err);
}

}  // namespace vesko::bg_sessions
