// Starting a child on Windows, and the ChildProcess that owns it.
//
// spawn_process: the program is resolved here (a name without a path
// separator on the PATH of the child's environment, with PATHEXT), the
// working directory is checked, and CreateProcessW starts the child
// suspended, with STARTUPINFOEXW naming exactly its three standard handles in
// PROC_THREAD_ATTRIBUTE_HANDLE_LIST (inheritable duplicates made for the call
// and closed after it, so nothing else of this process reaches the child and
// the caller's handles keep their flags). The child is put in a job object of
// its own (kill on job close; address_space_limit becomes the job's
// per-process memory limit), then its thread is resumed. A batch file runs
// through cmd.exe of the system directory, with arguments cmd.exe cannot
// misread or refused (see os/command_line.hpp).
//
// What POSIX has and Windows has not: no signal dispositions or descriptors
// to reset (only the listed handles are inherited); no thread-bound death
// signal (kill_with_parent_thread): the job ends the tree when its
// ChildProcess goes, or when this process ends and the system closes the
// job; no namespaces (isolate_processes): the job is the isolation there is,
// and process_isolation_support says "unsupported". Exit statuses are the
// 32-bit exit codes; a child ended by its job or by TerminateProcess has the
// code it was given (1 here), and the signal is always 0.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

#include "os/command_line.hpp"
#include "os/process.hpp"
#include "os/security.hpp"
#include "os/win/error.hpp"
#include "os/win/process_internal.hpp"

namespace vesko::os {

namespace {

constexpr std::string_view kDefaultPathExt = ".COM;.EXE;.BAT;.CMD";
// CreateProcessW's limit on the command line, with its terminating NUL.
constexpr std::size_t kCommandLineLimit = 32767;

wchar_t lower_wide(wchar_t c) noexcept { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_wide(static_cast<unsigned char>(a[i])) != lower_wide(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

std::vector<std::string_view> split(std::string_view list, char separator) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(separator, start);
        if (end == std::string_view::npos) end = list.size();
        out.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string_view extension_of(std::string_view name) noexcept {
    const std::size_t slash = name.find_last_of("/\\");
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
    return name.substr(dot);
}

bool extension_listed(std::string_view extension, std::string_view pathext) {
    if (extension.empty()) return false;
    for (std::string_view listed : split(pathext, ';'))
        if (equals_ignoring_case(listed, extension)) return true;
    return false;
}

std::string process_pathext() {
    std::string pathext;
    if (!get_env("PATHEXT", pathext) || pathext.empty()) pathext = kDefaultPathExt;
    return pathext;
}

bool has_path_separator(std::string_view name) noexcept { return name.find_first_of("/\\:") != std::string_view::npos; }

// "C:\..." or "\\server\share\...": never relative to a current directory.
bool is_absolute_path(std::string_view path) noexcept {
    if (path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) return true;
    return path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
}

// What a path names, links followed: 0 for a regular file, 1 for a
// directory, -1 when it cannot be opened.
int path_kind(const std::string& path) noexcept {
    try {
        const std::wstring wide = win::long_path(path);
        win::UniqueHandle file(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!file) return -1;
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(file.get(), &info)) return -1;
        return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 1 : 0;
    } catch (...) {
        return -1;
    }
}

std::string join_path(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '\\' && out.back() != '/') out.push_back('\\');
    out.append(name);
    return out;
}

// The first match of `name` in the ";" list, trying the name as it is when
// its extension is in `pathext` and with each extension of `pathext`
// appended otherwise.
std::string search_path(std::string_view name, std::string_view path_list, std::string_view pathext) {
    if (name.empty()) return {};
    const bool has_known_extension = extension_listed(extension_of(name), pathext);
    for (std::string_view dir : split(path_list, ';')) {
        // Windows allows an entry in quotes ("C:\Program Files\x").
        if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
        if (!is_absolute_path(dir)) continue;
        if (has_known_extension) {
            std::string candidate = join_path(dir, name);
            if (path_kind(candidate) == 0) return candidate;
            continue;
        }
        for (std::string_view extension : split(pathext, ';')) {
            if (extension.empty()) continue;
            std::string candidate = join_path(dir, name);
            candidate.append(extension);
            if (path_kind(candidate) == 0) return candidate;
        }
    }
    return {};
}

// Case-insensitive, as Windows looks variables up.
std::string_view env_value(const std::vector<std::string>& env, std::string_view name, bool& found) {
    found = false;
    for (const auto& entry : env) {
        if (entry.size() > name.size() && entry[name.size()] == '=' &&
            equals_ignoring_case(std::string_view(entry).substr(0, name.size()), name)) {
            found = true;
            return std::string_view(entry).substr(name.size() + 1);
        }
    }
    return {};
}

std::string new_tree_token() {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t random = 0;
    random_bytes(&random, sizeof random);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%lu-%llu-%016llx", static_cast<unsigned long>(::GetCurrentProcessId()),
                  static_cast<unsigned long long>(counter.fetch_add(1) + 1), static_cast<unsigned long long>(random));
    return buf;
}

// The child's environment with the tree marker extended by `token` (a
// process started under another tree keeps that tree's token too).
std::vector<std::string> child_environment(const SpawnRequest& request, const std::string& token) {
    std::vector<std::string> env = request.inherit_environment ? current_environment() : request.environment;
    const std::string_view name = kProcessTreeVariable;
    std::string marker = std::string(name) + "=" + token;
    for (auto it = env.begin(); it != env.end(); ++it) {
        if (it->size() > name.size() && (*it)[name.size()] == '=' &&
            equals_ignoring_case(std::string_view(*it).substr(0, name.size()), name)) {
            const std::string previous = it->substr(name.size() + 1);
            if (!previous.empty()) marker = std::string(name) + "=" + previous + ":" + token;
            env.erase(it);
            break;
        }
    }
    env.push_back(std::move(marker));
    return env;
}

// "NAME=VALUE\0...\0\0" in UTF-16, sorted by name without regard to case as
// Windows expects; of names that differ only in case the first one given
// is kept (the one a lookup would have found).
std::wstring environment_block(const std::vector<std::string>& env) {
    struct Entry {
        std::wstring text;
        std::size_t name_length;
    };
    std::vector<Entry> entries;
    entries.reserve(env.size());
    for (const std::string& item : env) {
        // An entry's name may itself start with '=' (the current folder of a drive).
        const std::size_t eq = item.find('=', 1);
        if (eq == std::string::npos || item.find('\0') != std::string::npos) continue;
        std::wstring text = win::widen(item);
        const std::size_t wide_eq = text.find(L'=', 1);
        if (wide_eq == std::wstring::npos) continue;
        entries.push_back(Entry{std::move(text), wide_eq});
    }
    auto compare_names = [](const Entry& a, const Entry& b) {
        return ::CompareStringOrdinal(a.text.c_str(), static_cast<int>(a.name_length), b.text.c_str(),
                                      static_cast<int>(b.name_length), TRUE);
    };
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const Entry& a, const Entry& b) { return compare_names(a, b) == CSTR_LESS_THAN; });
    std::wstring block;
    const Entry* previous = nullptr;
    for (const Entry& entry : entries) {
        if (previous != nullptr && compare_names(*previous, entry) == CSTR_EQUAL) continue;
        block.append(entry.text);
        block.push_back(L'\0');
        previous = &entry;
    }
    if (block.empty()) block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

std::wstring windows_directory() {
    wchar_t buffer[MAX_PATH];
    const UINT length = ::GetWindowsDirectoryW(buffer, MAX_PATH);
    return length == 0 || length >= MAX_PATH ? std::wstring() : std::wstring(buffer, length);
}

bool is_batch_file(std::string_view path) {
    const std::string_view extension = extension_of(path);
    return equals_ignoring_case(extension, ".bat") || equals_ignoring_case(extension, ".cmd");
}

SpawnStage stage_of_create_error(DWORD error) noexcept {
    switch (error) {
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_NO_SYSTEM_RESOURCES:
        case ERROR_COMMITMENT_LIMIT:
        case ERROR_NOT_ENOUGH_QUOTA:
        case ERROR_TOO_MANY_OPEN_FILES:
            return SpawnStage::clone;
        case ERROR_DIRECTORY:
            return SpawnStage::chdir;
        default:
            return SpawnStage::exec;
    }
}

}  // namespace

namespace win {

DWORD launch_process(const Launch& launch, PROCESS_INFORMATION& info) {
    // Inheritable duplicates for the call, one per distinct handle.
    std::vector<UniqueHandle> duplicates;
    std::vector<HANDLE> originals;
    HANDLE standard[3] = {nullptr, nullptr, nullptr};
    if (launch.use_standard_handles) {
        for (int i = 0; i < 3; ++i) {
            const HANDLE h = launch.standard[i];
            if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
            const auto seen = std::find(originals.begin(), originals.end(), h);
            if (seen != originals.end()) {
                standard[i] = duplicates[static_cast<std::size_t>(seen - originals.begin())].get();
                continue;
            }
            HANDLE dup = nullptr;
            if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE,
                                   DUPLICATE_SAME_ACCESS))
                return ::GetLastError();
            originals.push_back(h);
            duplicates.emplace_back(dup);
            standard[i] = dup;
        }
    }
    std::vector<HANDLE> inherited;
    for (const UniqueHandle& d : duplicates) inherited.push_back(d.get());

    const DWORD attribute_count = (inherited.empty() ? 0 : 1) + (launch.pseudo_console != nullptr ? 1 : 0);
    SIZE_T list_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, attribute_count, 0, &list_size);
    std::vector<unsigned char> list_memory(list_size == 0 ? 1 : list_size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    if (!::InitializeProcThreadAttributeList(list, attribute_count, 0, &list_size)) return ::GetLastError();
    struct ListGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListGuard() { ::DeleteProcThreadAttributeList(list); }
    } guard{list};
    if (!inherited.empty() &&
        !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                     inherited.size() * sizeof(HANDLE), nullptr, nullptr))
        return ::GetLastError();
    // ProcThreadAttributeValue(22, FALSE, TRUE, FALSE): the pseudo console.
    constexpr DWORD_PTR kPseudoConsoleAttribute = 0x00020016;
    if (launch.pseudo_console != nullptr &&
        !::UpdateProcThreadAttribute(list, 0, kPseudoConsoleAttribute, launch.pseudo_console, sizeof(void*), nullptr,
                                     nullptr))
        return ::GetLastError();

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = list;
    if (launch.use_standard_handles) {
        // With STARTF_USESTDHANDLES a child never falls back to this
        // process's own standard handles; a null one on a pseudo console is
        // filled with the console's.
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = standard[0];
        startup.StartupInfo.hStdOutput = standard[1];
        startup.StartupInfo.hStdError = standard[2];
    }
    std::wstring command_line = launch.command_line;  // CreateProcessW may write to it
    const BOOL ok = ::CreateProcessW(
        launch.application.c_str(), command_line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE,
        launch.flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
        launch.environment == nullptr ? nullptr : const_cast<wchar_t*>(launch.environment->c_str()),
        launch.cwd.empty() ? nullptr : launch.cwd.c_str(), &startup.StartupInfo, &info);
    return ok ? 0 : ::GetLastError();
}

std::wstring system_directory() {
    wchar_t buffer[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(buffer, MAX_PATH);
    return length == 0 || length >= MAX_PATH ? std::wstring() : std::wstring(buffer, length);
}

std::uint64_t creation_time(HANDLE process) noexcept {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace win

// ---- Files and the running program ----

bool is_executable_file(const std::string& path) noexcept {
    if (path.empty()) return false;
    try {
        return extension_listed(extension_of(path), process_pathext()) && path_kind(path) == 0;
    } catch (...) {
        return false;
    }
}

std::string find_program_on_path(std::string_view name, std::string_view path_list) {
    return search_path(name, path_list, process_pathext());
}

std::string executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return {};
        if (length < buffer.size()) {
            buffer.resize(length);
            return win::narrow(buffer);
        }
        if (buffer.size() > 32768) return {};
        buffer.resize(buffer.size() * 2);
    }
}

const char* spawn_stage_name(SpawnStage stage) noexcept {
    switch (stage) {
        case SpawnStage::none: return "none";
        case SpawnStage::invalid: return "invalid";
        case SpawnStage::resolve: return "resolve";
        case SpawnStage::clone: return "clone";
        case SpawnStage::setup: return "setup";
        case SpawnStage::chdir: return "chdir";
        case SpawnStage::exec: return "exec";
    }
    return "none";
}

// Namespaces have no Windows counterpart; the job object every child runs in
// is the isolation there is.
IsolationSupport process_isolation_support() {
    IsolationSupport support;
    support.mode = IsolationMode::none;
    support.error = ENOSYS;
    support.step = "unsupported";
    return support;
}

// ---- ChildProcess ----

struct ChildProcess::State {
    std::shared_ptr<win::ProcessTree> tree;
    std::mutex mutex;  // guards the status
    std::atomic<bool> exited{false};
    ExitStatus status;

    void record_exit() {
        std::lock_guard<std::mutex> lock(mutex);
        if (exited.load(std::memory_order_acquire)) return;
        DWORD code = 0;
        status = ::GetExitCodeProcess(tree->process.get(), &code) ? ExitStatus{static_cast<int>(code), 0}
                                                                  : ExitStatus{-1, 0};
        exited.store(true, std::memory_order_release);
    }
};

ChildProcess::ChildProcess() = default;
// The tree goes with its last reference, and its job with it: whatever of
// the tree still runs ends (kill on job close).
ChildProcess::~ChildProcess() = default;
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        ChildProcess gone(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

bool ChildProcess::valid() const noexcept { return state_ != nullptr; }
int ChildProcess::pid() const noexcept { return state_ ? state_->tree->pid : -1; }
int ChildProcess::process_group() const noexcept { return state_ ? state_->tree->pid : -1; }

const std::string& ChildProcess::tree_token() const noexcept {
    static const std::string empty;
    return state_ ? state_->tree->token : empty;
}

NativeHandle ChildProcess::exit_fd() const noexcept {
    return state_ ? state_->tree->process.get() : invalid_handle();
}

bool ChildProcess::wait_for(int timeout_ms) {
    if (!state_) return true;
    State& s = *state_;
    if (s.exited.load(std::memory_order_acquire)) return true;
    const DWORD rc = ::WaitForSingleObject(s.tree->process.get(), timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    if (rc == WAIT_TIMEOUT) return false;
    s.record_exit();
    return true;
}

bool ChildProcess::running() { return !wait_for(0); }

bool ChildProcess::has_exited() const noexcept {
    return state_ && state_->exited.load(std::memory_order_acquire);
}

ExitStatus ChildProcess::exit_status() const noexcept {
    if (!has_exited()) return ExitStatus{};
    return state_->status;
}

bool ChildProcess::send(Intent intent) noexcept {
    if (!state_ || has_exited()) return false;
    win::ProcessTree& tree = *state_->tree;
    if (::WaitForSingleObject(tree.process.get(), 0) != WAIT_TIMEOUT) return false;
    if (intent == Intent::interrupt) {
        // A program on a pseudo console gets Ctrl-C typed on it; one on this
        // process's console gets Ctrl-Break, which reaches a group of its own.
        if (auto console = tree.console.lock()) return win::type_interrupt(*console);
        if (!tree.own_group) return false;
        return ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(tree.pid)) != 0;
    }
    // terminate, kill, hang_up: the whole job, so nothing of the tree is left.
    if (tree.job) return ::TerminateJobObject(tree.job.get(), 1) != 0;
    return ::TerminateProcess(tree.process.get(), 1) != 0;
}

void ChildProcess::kill_tree(int grace_ms) {
    (void)grace_ms;  // no signal asks a Windows program to leave in its own time
    if (!state_) return;
    win::end_tree(*state_->tree);
}

// ---- Spawning ----

int spawn_process(const SpawnRequest& request, ChildProcess& out, SpawnFailure* failure) {
    auto fail = [&](SpawnStage stage, int error) {
        if (failure != nullptr) *failure = SpawnFailure{error, stage};
        return error;
    };
    if (request.argv.empty()) return fail(SpawnStage::invalid, EINVAL);
    try {
        std::string token = new_tree_token();
        const std::vector<std::string> env = child_environment(request, token);

        // The program: a name without a separator on the child's PATH, a
        // relative path from this process's working directory.
        std::string path = request.program.empty() ? request.argv.front() : request.program;
        if (path.empty()) return fail(SpawnStage::resolve, ENOENT);
        if (!has_path_separator(path)) {
            bool found = false;
            const std::string_view path_list = env_value(env, "PATH", found);
            bool has_pathext = false;
            std::string pathext(env_value(env, "PATHEXT", has_pathext));
            if (pathext.empty()) pathext = kDefaultPathExt;
            std::string fallback;
            if (!found) fallback = win::narrow(win::system_directory()) + ";" + win::narrow(windows_directory());
            std::string resolved = search_path(path, found ? path_list : std::string_view(fallback), pathext);
            if (resolved.empty()) return fail(SpawnStage::resolve, ENOENT);
            path = std::move(resolved);
        } else {
            const std::wstring wide = win::widen(path);
            const DWORD length = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
            if (length == 0) return fail(SpawnStage::resolve, win::last_errno());
            std::wstring full(length, L'\0');
            const DWORD written = ::GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
            if (written == 0 || written >= length) return fail(SpawnStage::resolve, win::last_errno());
            full.resize(written);
            path = win::narrow(full);
            const int kind = path_kind(path);
            if (kind < 0) return fail(SpawnStage::resolve, ENOENT);
            if (kind == 1) return fail(SpawnStage::exec, EACCES);
        }

        // The working directory, checked first: CreateProcessW would only say
        // that something was wrong with it.
        win::Launch launch;
        if (!request.cwd.empty()) {
            const std::wstring wide = win::widen(request.cwd);
            const DWORD attributes = ::GetFileAttributesW(wide.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES) return fail(SpawnStage::chdir, win::last_errno());
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail(SpawnStage::chdir, ENOTDIR);
            wchar_t full[MAX_PATH * 2];
            const DWORD length = ::GetFullPathNameW(wide.c_str(), MAX_PATH * 2, full, nullptr);
            if (length == 0 || length >= MAX_PATH * 2) return fail(SpawnStage::chdir, ENAMETOOLONG);
            launch.cwd.assign(full, length);
        }

        // The command line: a batch file runs through cmd.exe, which reads
        // its arguments by rules of its own.
        std::string command_line;
        if (is_batch_file(path)) {
            const std::string cmd = win::narrow(win::system_directory()) + "\\cmd.exe";
            std::vector<std::string> arguments(request.argv.begin() + 1, request.argv.end());
            if (!windows_batch_command_line(cmd, path, arguments, command_line))
                return fail(SpawnStage::invalid, EINVAL);
            launch.application = win::widen(cmd);
        } else {
            command_line = windows_command_line(request.argv, names_cmd_exe(path));
            launch.application = win::widen(path);
        }
        launch.command_line = win::widen(command_line);
        if (launch.command_line.size() >= kCommandLineLimit) return fail(SpawnStage::exec, E2BIG);
        const std::wstring block = environment_block(env);
        launch.environment = &block;

        // Standard handles: the ones given, this process's own for the rest;
        // on a pseudo console the console's for the rest.
        std::shared_ptr<win::PseudoConsole> console;
        const bool on_console = request.controlling_terminal_fd != invalid_handle();
        if (on_console) {
            console = win::pseudo_console_of_slave(request.controlling_terminal_fd);
            if (!console) return fail(SpawnStage::setup, EBADF);
            launch.pseudo_console = win::pseudo_console_handle(*console);
            if (launch.pseudo_console == nullptr) return fail(SpawnStage::setup, EIO);
        }
        const NativeHandle given[3] = {request.stdin_fd, request.stdout_fd, request.stderr_fd};
        for (int i = 0; i < 3; ++i) {
            if (given[i] != invalid_handle()) {
                launch.standard[i] = given[i];
            } else if (!on_console) {
                const NativeHandle own = standard_handle(i);
                launch.standard[i] = own == invalid_handle() ? nullptr : own;
            }
        }
        launch.flags = CREATE_SUSPENDED;
        // A group of its own is what Ctrl-Break can be aimed at. It also turns
        // Ctrl-C off in the child, so a program on a pseudo console, which
        // gets Ctrl-C typed on its own console, keeps the console's group.
        if (request.new_process_group && !on_console) launch.flags |= CREATE_NEW_PROCESS_GROUP;
        // Without a console of this process's own, a console program would
        // get a new console window.
        if (!on_console && ::GetConsoleWindow() == nullptr) launch.flags |= CREATE_NO_WINDOW;

        // The job is made before the child, so a failure leaves nothing.
        win::UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
        if (job) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags =
                JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
            if (request.address_space_limit != 0) {
                limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
                limits.ProcessMemoryLimit = static_cast<SIZE_T>(request.address_space_limit);
            }
            if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
                return fail(SpawnStage::setup, win::last_errno());
        } else if (request.address_space_limit != 0) {
            return fail(SpawnStage::setup, win::last_errno());
        }

        PROCESS_INFORMATION info{};
        if (const DWORD error = win::launch_process(launch, info); error != 0)
            return fail(stage_of_create_error(error), win::errno_from_win32(error));
        win::UniqueHandle process(info.hProcess);
        win::UniqueHandle thread(info.hThread);
        if (job && !::AssignProcessToJobObject(job.get(), process.get())) {
            // A job this process runs in may forbid another one; without a
            // memory limit to enforce, the child runs without a job of its own.
            const int error = win::last_errno();
            if (request.address_space_limit != 0) {
                ::TerminateProcess(process.get(), 1);
                return fail(SpawnStage::setup, error);
            }
            job.reset();
        }
        auto tree = std::make_shared<win::ProcessTree>();
        tree->pid = static_cast<int>(info.dwProcessId);
        tree->process = std::move(process);
        tree->job = std::move(job);
        tree->token = std::move(token);
        tree->own_group = (launch.flags & CREATE_NEW_PROCESS_GROUP) != 0;
        tree->created = win::creation_time(tree->process.get());
        if (console) {
            tree->console = console;
            win::attach_to_pseudo_console(*console, tree);
        }
        win::register_tree(tree);
        if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
            const int error = win::last_errno();
            ::TerminateProcess(tree->process.get(), 1);
            return fail(SpawnStage::setup, error);
        }
        auto state = std::make_unique<ChildProcess::State>();
        state->tree = std::move(tree);
        out = ChildProcess();
        out.state_ = std::move(state);
        if (failure != nullptr) *failure = SpawnFailure{};
        return 0;
    } catch (const std::bad_alloc&) {
        return fail(SpawnStage::clone, ENOMEM);
    }
}

}  // namespace vesko::os
