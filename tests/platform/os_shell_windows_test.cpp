// The shells on Windows: cmd.exe always from the system folder, whatever a
// project or the current folder holds; the argument vector that hands a
// command text to cmd.exe unchanged; PowerShell from the system first; the
// null device.
#if defined(_WIN32)

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "os/environment.hpp"
#include "os/files.hpp"
#include "os/shell.hpp"
#include "os/win/error.hpp"
#include "temp_dir.hpp"
#include "windows_host.hpp"

// A namespace of its own: a unity build puts these files in one unit.
namespace windows_shell_test {

namespace os = vesko::os;
namespace win = vesko::os::win;
using vesko::testing::TempDir;

// GetSystemDirectoryW fills the buffer and returns the number of characters it wrote, so exactly
// that many are narrowed. Callers join file names to the result with a backslash.
std::string system_folder() {
    wchar_t buffer[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(buffer, MAX_PATH);
    return win::narrow(std::wstring_view(buffer, length));
}

// The file gets an .exe name, but its contents are not a runnable image. It only has to exist
// where a search would meet it; the parent folders are created first because the planted path may
// be nested.
void plant(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    vesko::testing::write_text(path, "MZ not a program");
}

// Runs `command_line` and returns what it wrote to its output.
std::string output_of(const std::wstring& command_line) {
    // The pipe is made inheritable so the child can be given its write end. The read end is then
    // made non-inheritable, so the child cannot hold the read end open as well.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inheritable, 0)) return "<no pipe>";
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command-line buffer, so it gets a writable copy rather
    // than the caller's string.
    std::wstring line = command_line;
    const BOOL started =
        ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
    ::CloseHandle(write_end);
    // The parent closed its own write end just above. ReadFile therefore stops returning data once
    // the child, and anything that inherited the write end, has closed it; that is what ends the
    // read loop.
    std::string out;
    if (started) {
        char buffer[256];
        DWORD got = 0;
        while (::ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
        ::WaitForSingleObject(process.hProcess, 30000);
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
    } else {
        // Failure markers that no real output would match, so a test that failed to start shows up
        // as a mismatch and not as empty output.
        out = "<not started>";
    }
    ::CloseHandle(read_end);
    return out;
}

// A cmd.exe is planted both in the current folder and in a PATH entry put first. The shell path
// must still point into the system folder.
TEST(WindowsShell, CmdComesFromTheSystemFolderEvenWithOnePlantedHere) {
    TempDir temp;
    const std::filesystem::path project = temp.path();
    plant(project / "cmd.exe");
    plant(project / "bin" / "cmd.exe");
    const std::filesystem::path before = std::filesystem::current_path();
    // The current folder is the project while posix_shell_path runs, so a lookup that tried the
    // current folder would meet the planted copy.
    std::filesystem::current_path(project);
    std::string path;
    os::get_env("PATH", path);
    // PATH is rebuilt with project\bin in front of the old value, so a PATH search would find the
    // planted cmd.exe before any other.
    vesko::testing::ScopedEnv planted_path("PATH", ((project / "bin").string() + ";" + path).c_str());

    const std::string& shell = os::posix_shell_path();
    // The folder is restored right after the lookup, before any assertion can end the test early.
    std::filesystem::current_path(before);
    EXPECT_EQ(shell, system_folder() + "\\cmd.exe");
    os::FileInfo info;
    // Besides having the expected name, the returned path must name a file that file_info can
    // read.
    EXPECT_EQ(os::file_info(shell, true, info), 0);
}

TEST(WindowsShell, TheCommandTextReachesCmdUnchanged) {
    // The command text holds an & and inner quotes, both of which cmd.exe would act on if the text
    // were requoted.
    const std::vector<std::string> argv = os::shell_command_argv("echo one& echo \"two\"");
    ASSERT_EQ(argv.size(), 5u);
    EXPECT_EQ(argv[0], os::posix_shell_path());
    EXPECT_EQ(argv[1], "/d");
    EXPECT_EQ(argv[2], "/s");
    EXPECT_EQ(argv[3], "/c");
    EXPECT_EQ(argv[4], "echo one& echo \"two\"");
    // The whole text in one pair of quotes after /c: /s takes them off and
    // runs the rest as it is, inner quotes included.
    const std::wstring line = L"\"" + win::widen(argv[0]) + L"\" /d /s /c \"" + win::widen(argv[4]) + L"\"";
    // "echo one&" prints one with no trailing blank, because the & follows it directly. The second
    // echo keeps its quotes, and each line ends in CR LF.
    EXPECT_EQ(output_of(line), "one\r\n\"two\"\r\n");
}

// The system's powershell.exe wins whenever it exists. Only without it is pwsh.exe looked for, and
// then only on absolute PATH entries.
TEST(WindowsShell, PowerShellIsTheSystemsFirstThenPwshOnAbsolutePathEntries) {
    TempDir temp;
    const std::filesystem::path absolute = temp.path() / "pwsh7";
    plant(absolute / "pwsh.exe");
    plant(temp.path() / "relative" / "pwsh.exe");
    const std::filesystem::path before = std::filesystem::current_path();
    // With the temp folder current, both "relative" and ".\relative" would lead to the planted
    // pwsh.exe if relative entries were searched.
    std::filesystem::current_path(temp.path());
    const std::string system = system_folder() + "\\WindowsPowerShell\\v1.0\\powershell.exe";
    const bool system_has_it = ::GetFileAttributesW(win::widen(system).c_str()) != INVALID_FILE_ATTRIBUTES;
    const std::string relative_only = os::powershell_path("relative;.\\relative");
    // The absolute entry is quoted, as PATH entries may be, so the quotes must be removed before
    // the entry is searched.
    const std::string with_absolute = os::powershell_path("relative;\"" + absolute.string() + "\"");
    std::filesystem::current_path(before);
    // Which answer is right depends on whether this machine has the system copy, checked above
    // with GetFileAttributesW.
    if (system_has_it) {
        EXPECT_EQ(relative_only, system);
        EXPECT_EQ(with_absolute, system);
    } else {
        EXPECT_EQ(relative_only, "") << "a relative entry is never searched";
        EXPECT_EQ(with_absolute, (absolute / "pwsh.exe").string());
    }
}

TEST(WindowsShell, TheNullDeviceIsNul) {
    EXPECT_STREQ(os::kNullDevice, "NUL");
    // NUL is opened as an existing device for writing. It must report itself as a character
    // device, not as a file or a pipe.
    HANDLE null_device = ::CreateFileW(win::widen(os::kNullDevice).c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(null_device, INVALID_HANDLE_VALUE);
    EXPECT_EQ(::GetFileType(null_device), static_cast<DWORD>(FILE_TYPE_CHAR));
    ::CloseHandle(null_device);
}

}  // namespace windows_shell_test

#endif
