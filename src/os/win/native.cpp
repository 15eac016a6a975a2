#include "os/native.hpp"

#include <windows.h>

namespace vesko::os {

NativeHandle standard_handle(int stream) noexcept {
    const DWORD which = stream == 0 ? STD_INPUT_HANDLE : stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
    HANDLE h = ::GetStdHandle(which);
    // A process started without a console or redirection has no handle (null).
    return h == nullptr ? invalid_handle() : h;
}

}  // namespace vesko::os
