// Opening an address in the user's web browser.
#pragma once

#include <string>

namespace vesko::os {

// Starts the user's browser on `url` and returns at once, without waiting
// for it. POSIX: `program` (the BROWSER variable's value, or "xdg-open" when
// empty) with `url` as its one argument, its streams on the null device,
// outliving the calling thread; started browsers are reaped as later ones
// start. Windows: the shell's handler for the address (ShellExecuteW "open";
// `program` is not used). Returns 0 or the error number of the start.
int open_in_browser(const std::string& url, const std::string& program);

}  // namespace vesko::os
