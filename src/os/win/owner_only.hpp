// Owner-only files and folders on Windows: what stands where mode 0600/0700
// stands on POSIX. An owner-only object is owned by the current user and
// carries a protected DACL (nothing inherited from its folder) that grants
// full access to the current user and to SYSTEM and to no one else; a folder's
// entries inherit the same two grants. The descriptor is built from SDDL text
// (owner_only_sddl), given at creation (the SECURITY_ATTRIBUTES of CreateFileW
// and CreateDirectoryW), so the object is never readable by others, and set
// again on an existing object by restrict_handle_to_owner.
//
// The check reads the owner and the DACL back and judges them; file modes play
// no part on Windows (the layer's FileInfo::mode is synthesized from the
// read-only attribute). Only the Windows side of the platform layer, and its
// tests, include this.
#pragma once

#include <string>
#include <string_view>

#include "os/native.hpp"
#include "os/security.hpp"

namespace vesko::os::win {

// "O:<sid>D:P(A;OICI;FA;;;<sid>)(A;OICI;FA;;;SY)": owned by `user_sid`, a
// protected DACL of two full-access grants, to `user_sid` and to SYSTEM, both
// inherited by files and folders made inside.
std::string owner_only_sddl(std::string_view user_sid);

// The same fields as SECURITY_ATTRIBUTES (checked where both are visible),
// so that this header needs no system header.
struct SecurityAttributes {
    unsigned long length = 0;
    void* descriptor = nullptr;
    int inherit_handle = 0;
};

// A self-relative security descriptor made from SDDL text; owns its memory.
class SecurityDescriptor {
public:
    SecurityDescriptor() = default;
    ~SecurityDescriptor();
    SecurityDescriptor(SecurityDescriptor&& other) noexcept;
    SecurityDescriptor& operator=(SecurityDescriptor&& other) noexcept;
    SecurityDescriptor(const SecurityDescriptor&) = delete;
    SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;

    // Replaces the descriptor with the one `sddl` describes: 0, or EINVAL for
    // text the system does not accept.
    int parse(std::string_view sddl);

    bool empty() const noexcept { return descriptor_ == nullptr; }
    void* get() const noexcept { return descriptor_; }
    // Attributes for a creating call (CreateFileW, CreateDirectoryW): this
    // descriptor, the handle not inheritable. Valid while this object lives.
    SecurityAttributes* attributes() noexcept;

private:
    void* descriptor_ = nullptr;
    SecurityAttributes attributes_;
};

// The owner-only descriptor of the current user (current_user_sid): 0 or the
// error number.
int owner_only_descriptor(SecurityDescriptor& out);

// The verdict of a descriptor's owner and DACL for the user `user_sid`: the
// owner must be that user, SYSTEM or the Administrators group, else
// foreign_owner; no allowing entry that applies to the object itself may name
// any SID but that user and SYSTEM (a missing or NULL DACL allows everyone),
// else shared_mode; otherwise owner_only. Denying entries, and entries only
// inherited by a folder's contents, grant nothing here and are passed over.
// An allowing entry of a kind whose SID cannot be told (object and compound
// entries) counts as shared.
OwnerOnlyVerdict judge_owner_only(const void* descriptor, std::string_view user_sid);

// Sets the owner-only DACL (protected, the current user and SYSTEM) on an open
// handle that has WRITE_DAC access. The owner is left as it is. 0 or the error
// number.
int restrict_handle_to_owner(NativeHandle handle);

}  // namespace vesko::os::win
