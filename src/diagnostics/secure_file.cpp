#include "diagnostics/secure_file.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "base/path_text.hpp"
#include "diagnostics/temp_sibling.hpp"
#include "os/files.hpp"
#include "os/security.hpp"
#include "os/thread.hpp"

namespace vesko::secure_file {
namespace {

// A rename onto a busy target (a mount point in use) may succeed a moment
// later; every other failure is final.
constexpr int kMoveAttempts = 10;
constexpr auto kMoveRetryDelay = std::chrono::milliseconds(20);

// The platform layer's errors are errno numbers on both platforms. On POSIX
// they are the system's own codes; the system category of Windows holds
// Win32 codes, which would misread them (2 is "file not found" there, but 16
// "the directory cannot be removed", not EBUSY), so there they carry the
// generic category.
std::error_code system_error(int err) {
#if defined(_WIN32)
    return std::error_code(err, std::generic_category());
#else
    return std::error_code(err, std::system_category());
#endif
}

bool is_busy(int err) {
    return system_error(err) == std::errc::device_or_resource_busy;
}

}  // namespace

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
    return utf8_path(temp_sibling::fresh_name(path_utf8(target), temp_sibling::kOwnerOnlyMarker));
}

std::string current_user_sid() { return os::current_user_sid(); }

bool restrict_to_owner(const std::filesystem::path& path, std::error_code& ec) {
    if (int err = os::restrict_mode_to_owner(path_utf8(path)); err != 0) {
        ec = system_error(err);
        return false;
    }
    ec = std::error_code(0, std::system_category());
    return true;
}

bool is_owner_only(const std::filesystem::path& path, std::error_code& ec) {
    os::OwnerOnlyCheck check = os::check_owner_only(path_utf8(path));
    if (check.error != 0) {
        ec = system_error(check.error);
        return false;
    }
    ec = std::error_code(0, std::system_category());
    return check.verdict == os::OwnerOnlyVerdict::owner_only;
}

bool write_owner_only(const std::filesystem::path& target, std::string_view content,
                      std::error_code& ec) {
    ec = std::error_code(0, std::system_category());
    if (target.empty()) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    const std::filesystem::path dir = target.parent_path();
    if (!dir.empty()) {
        os::FileInfo info;
        if (os::file_info(path_utf8(dir), /*follow_links=*/true, info) != 0 ||
            info.type != os::FileType::directory) {
            ec = std::make_error_code(std::errc::no_such_file_or_directory);
            return false;
        }
    }

    const std::string dest = path_utf8(target);
    temp_sibling::Temp sibling;
    if (int err = temp_sibling::create(dest, temp_sibling::kOwnerOnlyMarker, os::kOwnerOnlyFileMode,
                                       os::UmaskRule::exact, sibling);
        err != 0) {
        ec = system_error(err);
        return false;
    }
    const std::string& temp = sibling.path();
    os::FileHandle& file = sibling.file();
    auto fail = [&](int err) {
        file.close();
        os::remove_file(temp);
        ec = system_error(err);
        return false;
    };
    if (int err = os::write_all(file.fd(), content.data(), content.size()); err != 0) return fail(err);
    if (int err = os::sync_file(file.fd()); err != 0) return fail(err);
    if (int err = file.close(); err != 0) return fail(err);

    // The temp is 0600 since its creation; this repeats the restriction as a
    // check, and a failure is reported without stopping the write.
    std::error_code temp_restrict;
    restrict_to_owner(utf8_path(temp), temp_restrict);

    int err = 0;
    for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
        err = os::rename_path(temp, dest);
        if (err == 0 || !is_busy(err)) break;
        std::this_thread::sleep_for(kMoveRetryDelay);
    }
    if (err != 0) {
        os::remove_file(temp);
        ec = system_error(err);
        return false;
    }
    os::sync_directory(dir.empty() ? std::string(".") : path_utf8(dir));
    // Temporaries that killed writers of this target left behind.
    temp_sibling::remove_stale(dest, temp_sibling::kOwnerOnlyMarker);

    std::error_code target_restrict;
    restrict_to_owner(target, target_restrict);
    if (temp_restrict) {
        ec = temp_restrict;
    } else if (target_restrict) {
        ec = target_restrict;
    }
    return true;
}

}  // namespace vesko::secure_file
