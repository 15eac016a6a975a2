// Errors and text at the Windows interfaces. The platform layer answers in
// the C library's <cerrno> numbers on every platform (os/native.hpp), so the
// Windows side translates each GetLastError() code here, in one table, and
// converts every text it hands to a W function from UTF-8 and back. Only the
// Windows side of the platform layer includes this.
#pragma once

#include <string>
#include <string_view>

#include "os/win/wide_text.hpp"

namespace vesko::os::win {

// The <cerrno> number that stands for a Win32 error code: ERROR_FILE_NOT_FOUND
// and ERROR_PATH_NOT_FOUND give ENOENT, ERROR_ALREADY_EXISTS EEXIST,
// ERROR_ACCESS_DENIED EACCES, ERROR_SHARING_VIOLATION EBUSY, ERROR_BROKEN_PIPE
// EPIPE, and so on. 0 gives 0; a code the table does not know gives EIO, so a
// failure is never reported as success.
int errno_from_win32(unsigned long code) noexcept;

// errno_from_win32(GetLastError()), read at once after the failed call.
int last_errno() noexcept;

// UTF-16 of UTF-8 text and back, for the W functions (the same conversions
// as wide_text.hpp, under the names the file and security code uses).
inline std::wstring widen(std::string_view utf8) { return wide_from_utf8(utf8); }
inline std::string narrow(std::wstring_view wide) { return utf8_from_wide(wide); }

// The form of a UTF-8 path to hand to a W function: backslashes for slashes,
// and, where the path is too long for the classic limit (MAX_PATH), the full
// path behind the "\\?\" prefix ("\\?\UNC\" for a share), which the system
// takes as it is, without a length limit. Short paths pass unchanged apart
// from the slashes, so device names (NUL, CON) keep their meaning.
std::wstring long_path(std::string_view utf8);

}  // namespace vesko::os::win
