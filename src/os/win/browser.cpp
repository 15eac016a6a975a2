#include "os/browser.hpp"

#include <windows.h>
#include <shellapi.h>

#include <cerrno>

#include "os/win/error.hpp"

namespace vesko::os {

int open_in_browser(const std::string& url, const std::string& /*program*/) {
    const std::wstring wide = win::widen(url);
    // The shell answers a value above 32 on success.
    const auto rc = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return rc > 32 ? 0 : ENOENT;
}

}  // namespace vesko::os
