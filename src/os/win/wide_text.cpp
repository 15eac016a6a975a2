/*
 * Converts between the program's UTF-8 and the UTF-16 that Windows takes, and turns a system error
 * code into its message text. Each conversion calls the system twice: once with no buffer to learn
 * the output length, then again to fill a string of exactly that length.
 */
#include "os/win/wide_text.hpp"

#include <windows.h>

#include <climits>

namespace vesko::os::win {

std::wstring wide_from_utf8(std::string_view text) {
    // Empty input and input longer than an int can count both give an empty result, as does a
    // failed conversion, so callers cannot tell these cases apart.
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return {};
    const int size = static_cast<int>(text.size());
    // With a null buffer and size 0 the call only returns the number of UTF-16 units needed.
    const int wide_size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    if (wide_size <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), wide_size);
    return wide;
}

std::string utf8_from_wide(std::wstring_view text) {
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return {};
    const int size = static_cast<int>(text.size());
    const int utf8_size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (utf8_size <= 0) return {};
    std::string utf8(static_cast<std::size_t>(utf8_size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, utf8.data(), utf8_size, nullptr, nullptr);
    return utf8;
}

std::string error_message(unsigned long code) {
    struct LocalText {
        wchar_t* text = nullptr;
        // The system allocates the message buffer, and this destructor frees it on every path out
        // of the function.
        ~LocalText() { ::LocalFree(text); }
    } buffer;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&buffer.text), 0, nullptr);
    std::wstring_view message(buffer.text != nullptr ? buffer.text : L"", buffer.text != nullptr ? length : 0);
    // Strips the trailing line end and blanks, so "...not be found.\r\n" becomes "...not be
    // found.".
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
        message.remove_suffix(1);
    std::string text = utf8_from_wide(message);
    // A code with no message text, or one whose text fails to convert, gives "error 126" for code
    // 126.
    return text.empty() ? "error " + std::to_string(code) : text;
}

}  // namespace vesko::os::win
