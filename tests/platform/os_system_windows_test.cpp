// System facts and thread identity on Windows: the release as RtlGetVersion
// tells it, the profile folder by its three sources in order, thread names
// kept whole, and the system's ids.
#if defined(_WIN32)

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <thread>

#include "os/system_info.hpp"
#include "os/thread.hpp"
#include "os/win/error.hpp"
#include "temp_dir.hpp"

// A namespace of its own: a unity build puts these files in one unit.
namespace windows_system_test {

namespace os = vesko::os;
using vesko::testing::ScopedEnv;

// The version is "Windows " followed by digits with exactly two dots, for example "Windows
// 10.0.12345". An empty tail fails, because it has no dots.
TEST(WindowsSystem, TheVersionIsWindowsMajorMinorBuild) {
    const std::string version = os::os_version();
    ASSERT_EQ(version.rfind("Windows ", 0), 0u) << version;
    int dots = 0;
    bool digits = true;
    // Offset 8 skips the eight characters of "Windows " checked by the rfind above.
    for (char c : version.substr(8)) {
        if (c == '.') {
            ++dots;
        } else if (c < '0' || c > '9') {
            digits = false;
        }
    }
    EXPECT_EQ(dots, 2) << version;
    EXPECT_TRUE(digits) << version;
}

// Three sources are checked in order: USERPROFILE first, then HOMEDRIVE joined with HOMEPATH, and
// with all three unset a folder that must still exist on disk.
TEST(WindowsSystem, TheProfileFolderComesFromItsSourcesInOrder) {
    {
        // The value has non-ASCII bytes in it, and it must come back byte for byte.
        ScopedEnv profile("USERPROFILE", "C:\\Users\\d\xc3\xbc");
        EXPECT_EQ(os::password_home_dir(), "C:\\Users\\d\xc3\xbc");
    }
    {
        ScopedEnv profile("USERPROFILE", nullptr);
        ScopedEnv drive("HOMEDRIVE", "D:");
        ScopedEnv path("HOMEPATH", "\\Home\\me");
        // The drive and path are joined with nothing in between, so "D:" and "\Home\me" give
        // "D:\Home\me".
        EXPECT_EQ(os::password_home_dir(), "D:\\Home\\me");
    }
    {
        ScopedEnv profile("USERPROFILE", nullptr);
        ScopedEnv drive("HOMEDRIVE", nullptr);
        ScopedEnv path("HOMEPATH", nullptr);
        const std::string shell_folder = os::password_home_dir();
        // With no variable to go by, the answer must still be a non-empty path of something that
        // exists.
        EXPECT_FALSE(shell_folder.empty());
        EXPECT_NE(::GetFileAttributesW(vesko::os::win::widen(shell_folder).c_str()), INVALID_FILE_ATTRIBUTES)
            << shell_folder;
    }
}

TEST(WindowsThread, NamesAreKeptWholeAndIdsAreTheSystems) {
    // The name is 34 characters long, so any cut it suffered would show in the comparisons below.
    const std::string name = "vesko-blocking-worker-17-long-name";
    std::string seen;
    std::string system_name;
    std::uint64_t id = 0;
    DWORD system_id = 0;
    std::thread worker([&] {
        os::set_current_thread_name(name);
        seen = os::current_thread_name();
        id = os::current_thread_id();
        system_id = ::GetCurrentThreadId();
        using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
        auto get = reinterpret_cast<GetDescription>(
            reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
        wchar_t* description = nullptr;
        if (get != nullptr && SUCCEEDED(get(::GetCurrentThread(), &description)) && description != nullptr) {
            // The description is narrowed before LocalFree releases the buffer the call allocated.
            system_name = vesko::os::win::narrow(description);
            ::LocalFree(description);
        }
    });
    // The worker is joined before anything it recorded is read, so all four values are complete.
    worker.join();
    EXPECT_EQ(seen, name);
    // The id the library reports must be the system's own thread id, not a counter of its own.
    EXPECT_EQ(id, system_id);
    if (!system_name.empty()) {
        EXPECT_EQ(system_name, name) << "the system keeps the whole name";
    }
    EXPECT_EQ(os::current_process_id(), ::GetCurrentProcessId());
    // The main thread was never named, and naming the worker must not have touched it.
    EXPECT_EQ(os::current_thread_name(), "") << "another thread's name is its own";
}

}  // namespace windows_system_test

#endif
