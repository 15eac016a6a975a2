/*
 * Builds and checks owner-only security descriptors. Sid wraps a SID parsed from text, and
 * WellKnownSid holds a SID the system builds. judge_owner_only compares the descriptor's owner and
 * each allowing entry's SID against these. owner_only_descriptor feeds owner_only_sddl into
 * SecurityDescriptor::parse, and restrict_handle_to_owner takes the DACL out of that parsed
 * descriptor and applies it to a handle.
 */
#include "os/win/owner_only.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cerrno>
#include <cstddef>

#include "os/win/error.hpp"

namespace vesko::os::win {
namespace {

// A SID made from its text form; owns its memory.
class Sid {
public:
    explicit Sid(std::string_view text) {
        const std::wstring wide = widen(text);
        // An empty text or a failed conversion leaves sid_ null. same_sid then never matches it,
        // so only SYSTEM, or Administrators as owner, can pass a check.
        if (wide.empty() || !::ConvertStringSidToSidW(wide.c_str(), &sid_)) sid_ = nullptr;
    }
    ~Sid() { ::LocalFree(sid_); }
    Sid(const Sid&) = delete;
    Sid& operator=(const Sid&) = delete;
    PSID get() const noexcept { return sid_; }

private:
    PSID sid_ = nullptr;
};

// A SID the system knows by its kind (SYSTEM, Administrators).
class WellKnownSid {
public:
    explicit WellKnownSid(WELL_KNOWN_SID_TYPE kind) {
        DWORD size = sizeof storage_;
        // size is in and out. The buffer has SECURITY_MAX_SID_SIZE bytes, enough for any SID; on
        // failure valid_ stays false and get() gives null.
        valid_ = ::CreateWellKnownSid(kind, nullptr, storage_, &size) != FALSE;
    }
    PSID get() const noexcept { return valid_ ? const_cast<unsigned char*>(storage_) : nullptr; }

private:
    alignas(void*) unsigned char storage_[SECURITY_MAX_SID_SIZE] = {};
    bool valid_ = false;
};

// A null on either side counts as no match, so a SID that could not be made never equals anything.
bool same_sid(PSID a, PSID b) noexcept { return a != nullptr && b != nullptr && ::EqualSid(a, b); }

}  // namespace

std::string owner_only_sddl(std::string_view user_sid) {
    std::string sid(user_sid);
    return "O:" + sid + "D:P(A;OICI;FA;;;" + sid + ")(A;OICI;FA;;;SY)";
}

SecurityDescriptor::~SecurityDescriptor() { ::LocalFree(descriptor_); }

SecurityDescriptor::SecurityDescriptor(SecurityDescriptor&& other) noexcept : descriptor_(other.descriptor_) {
    other.descriptor_ = nullptr;
}

// The self-move check keeps the descriptor from being freed while it is still held. The source is
// left null, so its destructor frees nothing.
SecurityDescriptor& SecurityDescriptor::operator=(SecurityDescriptor&& other) noexcept {
    if (this != &other) {
        ::LocalFree(descriptor_);
        descriptor_ = other.descriptor_;
        other.descriptor_ = nullptr;
    }
    return *this;
}

int SecurityDescriptor::parse(std::string_view sddl) {
    const std::wstring wide = widen(sddl);
    PSECURITY_DESCRIPTOR made = nullptr;
    // On failure the old descriptor is kept; it is freed only after the new one exists.
    if (wide.empty() ||
        !::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), SDDL_REVISION_1, &made, nullptr))
        return EINVAL;
    ::LocalFree(descriptor_);
    descriptor_ = made;
    return 0;
}

SecurityAttributes* SecurityDescriptor::attributes() noexcept {
    // Refilled on each call, so it reflects a later parse.
    attributes_.length = sizeof(SECURITY_ATTRIBUTES);
    attributes_.descriptor = descriptor_;
    attributes_.inherit_handle = FALSE;
    return &attributes_;
}

int owner_only_descriptor(SecurityDescriptor& out) {
    const std::string sid = current_user_sid();
    if (sid.empty()) return EACCES;
    return out.parse(owner_only_sddl(sid));
}

OwnerOnlyVerdict judge_owner_only(const void* descriptor, std::string_view user_sid) {
    // The Win32 getters take a non-const pointer; the descriptor is only read.
    auto* sd = const_cast<void*>(descriptor);
    const Sid user(user_sid);
    const WellKnownSid system(WinLocalSystemSid);
    const WellKnownSid administrators(WinBuiltinAdministratorsSid);

    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    // The owner is judged first: an owner outside the three gives foreign_owner even when the DACL
    // is tight.
    if (sd == nullptr || !::GetSecurityDescriptorOwner(sd, &owner, &defaulted) ||
        !(same_sid(owner, user.get()) || same_sid(owner, system.get()) || same_sid(owner, administrators.get())))
        return OwnerOnlyVerdict::foreign_owner;

    BOOL present = FALSE;
    PACL dacl = nullptr;
    // A DACL that cannot be read also counts as shared, not owner-only.
    if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || dacl == nullptr)
        return OwnerOnlyVerdict::shared_mode;  // no DACL: everyone may do anything
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
        void* ace = nullptr;
        // An entry that cannot be read fails toward shared_mode.
        if (!::GetAce(dacl, index, &ace)) return OwnerOnlyVerdict::shared_mode;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;  // for a folder's entries, not the folder
        switch (header->AceType) {
            case ACCESS_ALLOWED_ACE_TYPE:
            case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
                // Both begin with the header, the mask and the SID.
                const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
                // An entry with an empty mask grants nothing, so its SID is not checked.
                if (allowed->Mask == 0) continue;
                PSID sid = const_cast<DWORD*>(&allowed->SidStart);
                // Administrators pass as owner but not as a grantee: an allowing entry for them
                // gives shared_mode.
                if (same_sid(sid, user.get()) || same_sid(sid, system.get())) continue;
                return OwnerOnlyVerdict::shared_mode;
            }
            case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
            case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
            case ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
                return OwnerOnlyVerdict::shared_mode;
            default:
                continue;  // denying, auditing, labels: they grant nothing
        }
    }
    // A DACL that is present but empty also reaches here.
    return OwnerOnlyVerdict::owner_only;
}

int restrict_handle_to_owner(NativeHandle handle) {
    SecurityDescriptor descriptor;
    if (int err = owner_only_descriptor(descriptor); err != 0) return err;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    // dacl points into descriptor's memory, so descriptor must live until SetSecurityInfo returns.
    if (!::GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted) || !present) return EINVAL;
    // PROTECTED: the folder's inheritable entries no longer reach the file.
    const DWORD code = ::SetSecurityInfo(handle, SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, dacl, nullptr);
    // SetSecurityInfo returns its Win32 code instead of setting the last error, so that code is
    // converted directly.
    return errno_from_win32(code);
}

}  // namespace vesko::os::win
