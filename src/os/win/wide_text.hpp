// Text across the Windows interfaces, which speak UTF-16: conversions from
// and to the UTF-8 the rest of the program uses, and the text of a Windows
// error code. Only the Windows side of the platform layer includes this.
#pragma once

#include <string>
#include <string_view>

namespace vesko::os::win {

// UTF-16 of UTF-8 `text`; a byte that starts no well-formed sequence becomes
// U+FFFD.
std::wstring wide_from_utf8(std::string_view text);

// UTF-8 of UTF-16 `text`; a lone surrogate becomes U+FFFD.
std::string utf8_from_wide(std::wstring_view text);

// The system's message for a GetLastError() code, without its line end
// ("The specified module could not be found."), or "error <code>" when the
// system has none.
std::string error_message(unsigned long code);

}  // namespace vesko::os::win
