/*
 * Translates Win32 error codes into <cerrno> numbers and puts UTF-8 paths into the form the W
 * functions take. errno_from_win32 is one switch that groups codes by meaning; only ERROR_SUCCESS
 * yields 0, and any code it does not name yields EIO. last_errno reads GetLastError, so it has to
 * run straight after the failed call, before anything else can overwrite that value. long_path
 * widens the text, turns slashes into backslashes and resolves the full path, adding the "\\?\"
 * prefix only when the full path reaches the classic length limit.
 */
#include "os/win/error.hpp"

#include <windows.h>

#include <cerrno>

namespace vesko::os::win {
namespace {

// Codes that mingw-w64's headers do not name.
constexpr unsigned long kErrorStoppedOnSymlink = 681;
constexpr unsigned long kErrorElevationRequired = 740;

}  // namespace

int errno_from_win32(unsigned long code) noexcept {
    switch (code) {
        // The only case that yields 0, so every failure code maps to a nonzero number.
        case ERROR_SUCCESS: return 0;

        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_NO_MORE_FILES:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_MOD_NOT_FOUND:
        case ERROR_PROC_NOT_FOUND:
        case ERROR_ENVVAR_NOT_FOUND:
        case ERROR_DELETE_PENDING:
        case ERROR_NOT_FOUND:
        case ERROR_NO_SUCH_LOGON_SESSION:
            // ERROR_NOT_FOUND lands here too, which is how a missing credential or an empty
            // enumeration reads as ENOENT when callers do not handle it themselves.
            return ENOENT;

        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;

        case ERROR_ACCESS_DENIED:
        case ERROR_CURRENT_DIRECTORY:
        case ERROR_NETWORK_ACCESS_DENIED:
        case ERROR_CANNOT_MAKE:
        case ERROR_FAIL_I24:
        case ERROR_DRIVE_LOCKED:
        case ERROR_LOCK_VIOLATION:
        case ERROR_LOCK_FAILED:
        case ERROR_NOT_LOCKED:
        case ERROR_CANT_ACCESS_FILE:
        case kErrorElevationRequired:
        case ERROR_INVALID_OWNER:
            // A call that needs elevation is reported as plain EACCES, the same as a denied DACL
            // check.
            return EACCES;

        case ERROR_PRIVILEGE_NOT_HELD:
        case ERROR_NOT_OWNER:
            return EPERM;

        case ERROR_WRITE_PROTECT:
            return EROFS;

        // Another handle that does not share the access this open asked for,
        // or a file in use by the system: worth another try a moment later.
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
        case ERROR_BUSY_DRIVE:
        case ERROR_PATH_BUSY:
        case ERROR_PIPE_BUSY:
        case ERROR_USER_MAPPED_FILE:
            return EBUSY;

        case ERROR_INVALID_HANDLE:
        case ERROR_INVALID_TARGET_HANDLE:
        case ERROR_DIRECT_ACCESS_HANDLE:
            return EBADF;

        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;

        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_NOT_ENOUGH_QUOTA:
        case ERROR_NO_SYSTEM_RESOURCES:
        case ERROR_COMMITMENT_LIMIT:
            return ENOMEM;

        case ERROR_INVALID_FUNCTION:
        case ERROR_INVALID_ACCESS:
        case ERROR_INVALID_DATA:
        case ERROR_INVALID_PARAMETER:
        case ERROR_INVALID_NAME:
        case ERROR_NEGATIVE_SEEK:
        case ERROR_BAD_LENGTH:
        case ERROR_INVALID_FLAGS:
        case ERROR_INVALID_SID:
        case ERROR_INVALID_ACL:
        case ERROR_INVALID_SECURITY_DESCR:
        case ERROR_NOT_A_REPARSE_POINT:
        case ERROR_INVALID_REPARSE_DATA:
            return EINVAL;

        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;

        case ERROR_DIRECTORY:
            return ENOTDIR;

        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;

        case ERROR_HANDLE_DISK_FULL:
        case ERROR_DISK_FULL:
            return ENOSPC;

        case ERROR_FILE_TOO_LARGE:
            return EFBIG;

        case ERROR_BUFFER_OVERFLOW:
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;

        case ERROR_INSUFFICIENT_BUFFER:
            // A buffer that is too small gives ERANGE, while ERROR_MORE_DATA, a message longer
            // than the buffer, gives EMSGSIZE.
            return ERANGE;

        case ERROR_MORE_DATA:
            return EMSGSIZE;

        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
        case ERROR_PIPE_NOT_CONNECTED:
            return EPIPE;

        case ERROR_CANT_RESOLVE_FILENAME:
        case kErrorStoppedOnSymlink:
            return ELOOP;

        case ERROR_NOT_SUPPORTED:
            return EOPNOTSUPP;

        case ERROR_CALL_NOT_IMPLEMENTED:
            return ENOSYS;

        case ERROR_OPERATION_ABORTED:
            // An aborted operation is reported as EINTR, the POSIX number for a call cut short.
            return EINTR;

        case ERROR_CANCELLED:
            return ECANCELED;

        case ERROR_IO_PENDING:
        case ERROR_IO_INCOMPLETE:
            return EINPROGRESS;

        case ERROR_SEM_TIMEOUT:
        case ERROR_TIMEOUT:
        case WAIT_TIMEOUT:
            return ETIMEDOUT;

        case ERROR_BAD_EXE_FORMAT:
        case ERROR_EXE_MACHINE_TYPE_MISMATCH:
            return ENOEXEC;

        case ERROR_NO_UNICODE_TRANSLATION:
            return EILSEQ;

        case ERROR_NOACCESS:
            return EFAULT;

        case ERROR_NOT_READY:
        case ERROR_CRC:
        case ERROR_SEEK:
        case ERROR_WRITE_FAULT:
        case ERROR_READ_FAULT:
        case ERROR_GEN_FAILURE:
        case ERROR_IO_DEVICE:
            return EIO;

        // The device errors above and any unlisted code both end in EIO; listing the device errors
        // keeps the meaning visible.
        default:
            return EIO;
    }
}

// Used as `ok ? 0 : last_errno()` right after the call, as in write_credential, before any other
// API call can change the thread's last error.
int last_errno() noexcept { return errno_from_win32(::GetLastError()); }

std::wstring long_path(std::string_view utf8) {
    std::wstring path = widen(utf8);
    // Already in the system's own form: taken as it is.
    if (path.starts_with(L"\\\\?\\") || path.starts_with(L"\\??\\")) return path;
    for (wchar_t& c : path) {
        if (c == L'/') c = L'\\';
    }
    // CreateDirectoryW has the tightest classic limit: MAX_PATH less room for
    // an 8.3 file name.
    constexpr std::size_t kClassicLimit = MAX_PATH - 12;
    // An empty path is returned empty, and the call that receives it reports the error.
    if (path.empty()) return path;
    // The first buffer is the path plus MAX_PATH. When the result does not fit, GetFullPathNameW
    // returns the size it needs, NUL included, and the loop grows the buffer and asks again: 305
    // on a 263-slot buffer gives a second call that returns 304, which fits.
    std::wstring full(path.size() + MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0) return path;  // the call that uses it reports what is wrong
        if (length < full.size()) {
            full.resize(length);
            break;
        }
        full.resize(length);
    }
    // The short case returns the original path, not the full one, so relative paths and device
    // names such as NUL keep their meaning: "C:\x" resolves to 4 characters, below 248, and is
    // returned as given.
    if (full.size() < kClassicLimit) return path;
    if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
    // A share path "\\server\share\dir" becomes "\\?\UNC\server\share\dir", dropping the leading
    // two backslashes.
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    // A drive path such as "C:\very\long..." becomes "\\?\C:\very\long...".
    return L"\\\\?\\" + full;
}

}  // namespace vesko::os::win
