// Process trees, liveness and detached programs on Windows.
//
// A child of spawn_process runs in a job object of its own, and the job is
// its tree: every descendant starts in it and none may break away, so
// TerminateJobObject ends the tree at once, whatever the parent links say.
// Processes of other origin (a detached program, a process known only by
// its pid) are found by parent links in a Toolhelp32 snapshot. A parent link
// can name a pid that was reused: a process counts as a child only when it
// was created after its parent, and every process is opened before it is
// checked and ended, so the pid cannot change owner in between.
//
// What has no Windows form: the tree token in another process's initial
// environment (POSIX reads /proc/<pid>/environ). Windows keeps a process's
// environment in its own memory, so processes_with_tree_token answers for
// the trees of this process's own children, from their jobs. There is no
// signal that asks a program to leave in its own time either: grace periods
// are not waited for, and every end is TerminateProcess or
// TerminateJobObject with exit code 1.
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include "os/command_line.hpp"
#include "os/process.hpp"
#include "os/win/error.hpp"
#include "os/win/process_internal.hpp"

namespace vesko::os {

namespace win {

namespace {

// How long an ending waits for the ended processes to be gone.
constexpr DWORD kEndWaitMs = 1000;
// How long taskkill may take.
constexpr DWORD kTaskkillWaitMs = 10000;

struct TreeList {
    std::mutex mutex;
    std::vector<std::weak_ptr<ProcessTree>> trees;
};

TreeList& tree_list() {
    static TreeList* list = new TreeList();  // never destroyed: used until exit
    return *list;
}

int self_pid() noexcept { return static_cast<int>(::GetCurrentProcessId()); }

// The idle process (0) and the system (4) are never ended.
bool may_end(int pid) noexcept { return pid > 4 && pid != self_pid(); }

constexpr DWORD kEndAccess = PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;

bool still_running(HANDLE process) noexcept { return ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

struct Link {
    int pid;
    int parent;
};

std::vector<Link> process_links() {
    std::vector<Link> links;
    UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return links;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry))
        links.push_back(Link{static_cast<int>(entry.th32ProcessID), static_cast<int>(entry.th32ParentProcessID)});
    return links;
}

std::uint64_t now_filetime() noexcept {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// One minute, in FILETIME units.
constexpr std::uint64_t kFutureSlack = 60ull * 10000000ull;

struct OpenedProcess {
    int pid;
    UniqueHandle handle;
    std::uint64_t created;
};

// The living descendants of `root` (created at `root_created`) by parent
// links, each opened for ending and created after its parent.
std::vector<OpenedProcess> descendants(int root, std::uint64_t root_created) {
    std::vector<OpenedProcess> found;
    const std::vector<Link> links = process_links();
    std::vector<std::pair<int, std::uint64_t>> parents{{root, root_created}};
    std::vector<int> seen{root};
    for (std::size_t next = 0; next < parents.size(); ++next) {
        const auto [parent, parent_created] = parents[next];
        for (const Link& link : links) {
            if (link.parent != parent || !may_end(link.pid)) continue;
            if (std::find(seen.begin(), seen.end(), link.pid) != seen.end()) continue;
            seen.push_back(link.pid);
            UniqueHandle handle(::OpenProcess(kEndAccess, FALSE, static_cast<DWORD>(link.pid)));
            if (!handle || !still_running(handle.get())) continue;
            // A process still being made may show no start time yet (Wine
            // shows garbage then): left for the second look.
            const std::uint64_t created = creation_time(handle.get());
            if (created == 0 || created > now_filetime() + kFutureSlack) continue;
            if (created < parent_created) continue;  // the pid's earlier owner had the child
            parents.emplace_back(link.pid, created);
            found.push_back(OpenedProcess{link.pid, std::move(handle), created});
        }
    }
    return found;
}

void wait_all_gone(const std::vector<OpenedProcess>& processes, DWORD ms) {
    const ULONGLONG until = ::GetTickCount64() + ms;
    for (const OpenedProcess& p : processes) {
        const ULONGLONG now = ::GetTickCount64();
        if (now >= until) return;
        ::WaitForSingleObject(p.handle.get(), static_cast<DWORD>(until - now));
    }
}

// Ends `root` (when given) and its descendants by parent links, looking
// twice for children started while the first ones were ended. Returns the
// number of processes ended.
int end_by_parent_links(OpenedProcess* root, int root_pid, std::uint64_t root_created) {
    std::vector<OpenedProcess> ended;
    int count = 0;
    if (root != nullptr && still_running(root->handle.get()) && ::TerminateProcess(root->handle.get(), 1)) ++count;
    for (int pass = 0; pass < 2; ++pass) {
        for (OpenedProcess& p : descendants(root_pid, root_created)) {
            const bool known = std::any_of(ended.begin(), ended.end(), [&](const OpenedProcess& e) { return e.pid == p.pid; });
            if (known) continue;
            if (::TerminateProcess(p.handle.get(), 1)) ++count;
            ended.push_back(std::move(p));
        }
    }
    wait_all_gone(ended, kEndWaitMs);
    if (root != nullptr) ::WaitForSingleObject(root->handle.get(), kEndWaitMs);
    return count;
}

int end_pid_by_parent_links(int pid) {
    if (!may_end(pid)) return 0;
    UniqueHandle handle(::OpenProcess(kEndAccess, FALSE, static_cast<DWORD>(pid)));
    if (!handle) return 0;
    OpenedProcess root{pid, std::move(handle), 0};
    root.created = creation_time(root.handle.get());
    return end_by_parent_links(&root, pid, root.created);
}

// The running processes of a job; false when the job cannot be asked.
bool active_processes(HANDLE job, DWORD& count) noexcept {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr))
        return false;
    count = info.ActiveProcesses;
    return true;
}

// taskkill /T /F /PID <pid> of the system directory, waited for.
void run_taskkill(int pid) {
    const std::wstring directory = system_directory();
    if (directory.empty()) return;
    const std::wstring program = directory + L"\\taskkill.exe";
    const std::wstring command = L"\"" + program + L"\" /T /F /PID " + std::to_wstring(pid);
    UniqueHandle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           nullptr, OPEN_EXISTING, 0, nullptr));
    Launch launch;
    launch.application = program;
    launch.command_line = command;
    launch.standard[0] = launch.standard[1] = launch.standard[2] = null_device.get();
    launch.flags = CREATE_NO_WINDOW;
    PROCESS_INFORMATION info{};
    if (launch_process(launch, info) != 0) return;
    UniqueHandle process(info.hProcess);
    UniqueHandle thread(info.hThread);
    ::WaitForSingleObject(process.get(), kTaskkillWaitMs);
}

using QueryInformationProcess = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);

QueryInformationProcess query_information_process() noexcept {
    static const QueryInformationProcess query = [] {
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll == nullptr ? nullptr
                                : reinterpret_cast<QueryInformationProcess>(
                                      reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryInformationProcess")));
    }();
    return query;
}

// The command line as the system keeps it for the process (Windows 8.1 and
// later).
bool command_line_from_system(HANDLE process, std::wstring& out) {
    const QueryInformationProcess query = query_information_process();
    if (query == nullptr) return false;
    constexpr int kProcessCommandLineInformation = 60;
    std::vector<unsigned char> buffer(4096);
    for (int attempt = 0; attempt < 4; ++attempt) {
        ULONG needed = 0;
        const LONG status = query(process, kProcessCommandLineInformation, buffer.data(),
                                  static_cast<ULONG>(buffer.size()), &needed);
        if (status >= 0) {
            const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
            out.assign(text->Buffer, text->Length / sizeof(wchar_t));
            return true;
        }
        if (needed <= buffer.size()) return false;
        buffer.resize(needed);
    }
    return false;
}

// The command line from the process's own parameters block, read from its
// memory (where the system has no query for it).
bool command_line_from_memory(HANDLE process, std::wstring& out) {
    const QueryInformationProcess query = query_information_process();
    if (query == nullptr) return false;
    PROCESS_BASIC_INFORMATION basic{};
    if (query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) < 0 || basic.PebBaseAddress == nullptr)
        return false;
    PEB peb{};
    RTL_USER_PROCESS_PARAMETERS parameters{};
    if (!::ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, nullptr) ||
        peb.ProcessParameters == nullptr ||
        !::ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters, nullptr))
        return false;
    const std::size_t length = parameters.CommandLine.Length / sizeof(wchar_t);
    if (length == 0 || parameters.CommandLine.Buffer == nullptr) return false;
    out.assign(length, L'\0');
    return ::ReadProcessMemory(process, parameters.CommandLine.Buffer, out.data(), length * sizeof(wchar_t), nullptr);
}

// The command line another process was started with, in UTF-8; false when
// it cannot be read.
bool command_line_of(int pid, std::string& out) {
    std::wstring line;
    UniqueHandle limited(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    if (!limited || !still_running(limited.get())) return false;
    if (!command_line_from_system(limited.get(), line)) {
        UniqueHandle readable(
            ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid)));
        if (!readable || !command_line_from_memory(readable.get(), line)) return false;
    }
    out = narrow(line);
    return true;
}

}  // namespace

void register_tree(const std::shared_ptr<ProcessTree>& tree) {
    TreeList& list = tree_list();
    std::lock_guard<std::mutex> lock(list.mutex);
    std::erase_if(list.trees, [](const std::weak_ptr<ProcessTree>& t) { return t.expired(); });
    list.trees.push_back(tree);
}

std::shared_ptr<ProcessTree> tree_with_pid(int pid) {
    TreeList& list = tree_list();
    std::lock_guard<std::mutex> lock(list.mutex);
    for (const auto& weak : list.trees)
        if (auto tree = weak.lock(); tree && tree->pid == pid) return tree;
    return nullptr;
}

std::shared_ptr<ProcessTree> tree_with_token(const std::string& token) {
    if (token.empty()) return nullptr;
    TreeList& list = tree_list();
    std::lock_guard<std::mutex> lock(list.mutex);
    for (const auto& weak : list.trees)
        if (auto tree = weak.lock(); tree && tree->token == token) return tree;
    return nullptr;
}

bool job_processes(HANDLE job, std::vector<int>& out) {
    out.clear();
    // A header of two counts, then the ids; grown until every id fits.
    std::vector<ULONG_PTR> buffer(64);
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
        const DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(ULONG_PTR));
        const BOOL ok = ::QueryInformationJobObject(job, JobObjectBasicProcessIdList, list, bytes, nullptr);
        if (!ok && ::GetLastError() != ERROR_MORE_DATA) return false;
        if (ok && list->NumberOfProcessIdsInList == list->NumberOfAssignedProcesses) {
            for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i)
                out.push_back(static_cast<int>(list->ProcessIdList[i]));
            return true;
        }
        buffer.resize(buffer.size() * 2 + list->NumberOfAssignedProcesses);
    }
    return false;
}

bool tree_has_ended(const ProcessTree& tree) noexcept {
    DWORD active = 0;
    if (tree.job && active_processes(tree.job.get(), active)) return active == 0;
    return !still_running(tree.process.get());
}

int end_tree(ProcessTree& tree) {
    if (tree.job) {
        std::vector<int> members;
        job_processes(tree.job.get(), members);
        if (::TerminateJobObject(tree.job.get(), 1)) {
            const ULONGLONG until = ::GetTickCount64() + kEndWaitMs;
            DWORD active = 0;
            while (active_processes(tree.job.get(), active) && active > 0 && ::GetTickCount64() < until) ::Sleep(10);
            ::WaitForSingleObject(tree.process.get(), static_cast<DWORD>(until > ::GetTickCount64() ? until - ::GetTickCount64() : 0));
            return static_cast<int>(members.size());
        }
    }
    // No job to end: the system's own tree kill, then what parent links still
    // find. The root is held open, so its pid is its own throughout.
    const bool root_running = still_running(tree.process.get());
    const int found = static_cast<int>(descendants(tree.pid, tree.created).size()) + (root_running ? 1 : 0);
    if (root_running) run_taskkill(tree.pid);
    OpenedProcess root{tree.pid, UniqueHandle(), tree.created};
    HANDLE own = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), tree.process.get(), ::GetCurrentProcess(), &own, 0, FALSE,
                          DUPLICATE_SAME_ACCESS))
        root.handle.reset(own);
    const int ended = end_by_parent_links(root.handle ? &root : nullptr, tree.pid, tree.created);
    return std::max(found, ended);
}

}  // namespace win

// ---- Process trees ----

int kill_process_tree(int root_pid, int process_group, const std::string& tree_token, int grace_ms) {
    (void)grace_ms;
    try {
        std::shared_ptr<win::ProcessTree> tree = win::tree_with_token(tree_token);
        if (!tree && root_pid > 0) tree = win::tree_with_pid(root_pid);
        if (!tree && process_group > 0) tree = win::tree_with_pid(process_group);
        if (tree) return win::end_tree(*tree);
        // Not a child of this process: the root and what its parent links reach.
        return root_pid > 0 ? win::end_pid_by_parent_links(root_pid) : 0;
    } catch (...) {
        return 0;
    }
}

int kill_process_tree_of(int pid, int grace_ms) {
    return kill_process_tree(pid, 0, std::string(), grace_ms);
}

std::vector<int> processes_with_tree_token(const std::string& tree_token) {
    std::vector<int> out;
    const std::shared_ptr<win::ProcessTree> tree = win::tree_with_token(tree_token);
    if (!tree) return out;
    if (tree->job && win::job_processes(tree->job.get(), out)) {
        std::erase(out, static_cast<int>(::GetCurrentProcessId()));
        return out;
    }
    if (win::still_running(tree->process.get())) out.push_back(tree->pid);
    for (const win::OpenedProcess& p : win::descendants(tree->pid, tree->created)) out.push_back(p.pid);
    return out;
}

std::vector<int> processes_with_argument(std::string_view needle) {
    std::vector<int> out;
    const int self = win::self_pid();
    for (const win::Link& link : win::process_links()) {
        if (link.pid == self || link.pid <= 4) continue;
        std::string line;
        if (!win::command_line_of(link.pid, line)) continue;
        for (const std::string& argument : split_windows_command_line(line)) {
            if (argument.find(needle) != std::string::npos) {
                out.push_back(link.pid);
                break;
            }
        }
    }
    return out;
}

bool process_alive(int pid) noexcept {
    if (pid <= 0) return false;
    win::UniqueHandle process(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;  // it exists, and is not ours to open
    return win::still_running(process.get());
}

// ---- Detached programs ----

std::uint64_t boot_clock_ms() noexcept { return ::GetTickCount64(); }

namespace {

// The start of `process` in milliseconds since boot: its creation time less
// the time of the boot (the clock now less the milliseconds since boot).
// Changes of the wall clock since the start shift it by as much.
std::uint64_t start_ms_of(HANDLE process) noexcept {
    const std::uint64_t created = win::creation_time(process);
    if (created == 0) return 0;
    FILETIME now_time{};
    ::GetSystemTimeAsFileTime(&now_time);
    const std::uint64_t since_boot = ::GetTickCount64();
    const std::uint64_t now = (static_cast<std::uint64_t>(now_time.dwHighDateTime) << 32) | now_time.dwLowDateTime;
    const std::uint64_t boot = now - since_boot * 10000;
    return created > boot ? (created - boot) / 10000 : 1;
}

bool start_matches(std::uint64_t ms, std::uint64_t started_ms, std::uint64_t tolerance_ms) noexcept {
    const std::uint64_t diff = ms > started_ms ? ms - started_ms : started_ms - ms;
    return diff <= tolerance_ms;
}

}  // namespace

std::uint64_t process_start_ms(int pid) noexcept {
    if (pid <= 0) return 0;
    win::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    return process ? start_ms_of(process.get()) : 0;
}

int spawn_detached(const DetachedRequest& request, int& pid, SpawnFailure* failure) {
    pid = 0;
    auto fail = [&](SpawnStage stage, int error) {
        if (failure != nullptr) *failure = SpawnFailure{error, stage};
        return error;
    };
    const std::string& program = request.argv.empty() ? std::string() : request.argv.front();
    const bool absolute = (program.size() >= 3 && program[1] == ':' && (program[2] == '\\' || program[2] == '/')) ||
                          program.starts_with("\\\\");
    if (!absolute) return fail(SpawnStage::invalid, EINVAL);
    try {
        // Standard output and error to the log, input from the null device.
        SECURITY_ATTRIBUTES private_handle{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
        win::UniqueHandle log(::CreateFileW(win::long_path(request.log_path).c_str(), GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &private_handle,
                                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!log) return fail(SpawnStage::setup, win::last_errno());
        win::UniqueHandle null_input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                   &private_handle, OPEN_EXISTING, 0, nullptr));
        if (!null_input) return fail(SpawnStage::setup, win::last_errno());

        win::Launch launch;
        if (!request.cwd.empty()) {
            const std::wstring wide = win::widen(request.cwd);
            const DWORD attributes = ::GetFileAttributesW(wide.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES) return fail(SpawnStage::chdir, win::last_errno());
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail(SpawnStage::chdir, ENOTDIR);
            launch.cwd = wide;
        }
        launch.application = win::widen(program);
        launch.command_line = win::widen(windows_command_line(request.argv));
        launch.standard[0] = null_input.get();
        launch.standard[1] = log.get();
        launch.standard[2] = log.get();
        // No console, a group of its own, and out of this process's job when
        // the job allows it (else it stays in it and ends with it).
        launch.flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB;
        PROCESS_INFORMATION info{};
        DWORD error = win::launch_process(launch, info);
        if (error == ERROR_ACCESS_DENIED) {
            launch.flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
            error = win::launch_process(launch, info);
        }
        if (error != 0) {
            const bool resources = error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY ||
                                   error == ERROR_NO_SYSTEM_RESOURCES || error == ERROR_COMMITMENT_LIMIT;
            return fail(resources ? SpawnStage::clone : SpawnStage::exec, win::errno_from_win32(error));
        }
        ::CloseHandle(info.hThread);
        ::CloseHandle(info.hProcess);
        pid = static_cast<int>(info.dwProcessId);
        if (failure != nullptr) *failure = SpawnFailure{};
        return 0;
    } catch (const std::bad_alloc&) {
        return fail(SpawnStage::clone, ENOMEM);
    }
}

bool detached_alive(int pid, std::uint64_t started_ms, std::uint64_t tolerance_ms) noexcept {
    if (pid <= 0) return false;
    win::UniqueHandle process(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!process || !win::still_running(process.get())) return false;
    return start_matches(start_ms_of(process.get()), started_ms, tolerance_ms);
}

StopResult stop_detached(int pid, std::uint64_t started_ms, std::uint64_t tolerance_ms, int grace_ms) {
    (void)grace_ms;  // a detached program has no console to get Ctrl-Break from
    StopResult result;
    if (!win::may_end(pid)) {
        result.error = EINVAL;
        return result;
    }
    try {
        // Opened before its start time is read: when the time matches, the
        // handle names the recorded process.
        win::UniqueHandle handle(::OpenProcess(win::kEndAccess, FALSE, static_cast<DWORD>(pid)));
        if (!handle) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_INVALID_PARAMETER) {
                result.outcome = StopOutcome::gone;
            } else {
                result.error = win::errno_from_win32(error);
            }
            return result;
        }
        if (!win::still_running(handle.get())) {
            result.outcome = StopOutcome::gone;
            return result;
        }
        if (!start_matches(start_ms_of(handle.get()), started_ms, tolerance_ms)) {
            result.outcome = StopOutcome::other_process;
            return result;
        }
        win::OpenedProcess root{pid, std::move(handle), 0};
        root.created = win::creation_time(root.handle.get());
        if (!::TerminateProcess(root.handle.get(), 1)) {
            const DWORD error = ::GetLastError();
            if (!win::still_running(root.handle.get())) {
                result.outcome = StopOutcome::gone;
            } else {
                result.error = win::errno_from_win32(error);
            }
            return result;
        }
        // Its descendants: the root is ended, but its children's parent
        // links still name it, and it is held open, so its pid is not reused.
        result.signalled = 1 + win::end_by_parent_links(nullptr, pid, root.created);
        ::WaitForSingleObject(root.handle.get(), win::kEndWaitMs);
        result.outcome = StopOutcome::stopped;
        return result;
    } catch (...) {
        result.error = ENOMEM;
        return result;
    }
}

}  // namespace vesko::os
