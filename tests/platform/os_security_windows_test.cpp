// Owner-only files and folders on Windows: the descriptor this code builds,
// the judgement of descriptors read back, the private folder, and the random
// source. Wine answers a DACL read back from the file's Unix mode, not from
// what was written (a 2-entry DACL reads back with 3), so the checks of a
// file's DACL as read back skip under Wine; the judgement itself is tested on
// descriptors built here.
#if defined(_WIN32)

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "os/credentials.hpp"
#include "os/files.hpp"
#include "os/security.hpp"
#include "os/win/error.hpp"
#include "os/win/owner_only.hpp"
#include "temp_dir.hpp"
#include "windows_host.hpp"

// A namespace of its own: a unity build puts these files in one unit.
namespace windows_security_test {

namespace os = vesko::os;
namespace win = vesko::os::win;
using os::OwnerOnlyVerdict;
using vesko::testing::TempDir;


// The SDDL of a descriptor, owner and DACL, as the system writes it back.
std::string sddl_of(void* descriptor) {
    wchar_t* text = nullptr;
    if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr))
        return "<none>";
    std::string out = win::narrow(text);
    ::LocalFree(text);
    return out;
}

TEST(WindowsSecurity, TheCurrentUserHasAStringSid) {
    const std::string sid = os::current_user_sid();
    // rfind from position 0 looks only at the start, so this checks that the SID text begins with
    // "S-1-".
    EXPECT_EQ(sid.rfind("S-1-", 0), 0u) << sid;
    // On Windows effective_uid gives 0, and owner_is_trusted accepts 0 and refuses another number
    // such as 1000.
    EXPECT_EQ(os::effective_uid(), 0u);
    EXPECT_TRUE(os::owner_is_trusted(0));
    EXPECT_FALSE(os::owner_is_trusted(1000));
}

TEST(WindowsSecurity, TheOwnerOnlyDescriptorIsExactlyTheUserAndSystem) {
    const std::string sid = os::current_user_sid();
    ASSERT_FALSE(sid.empty());
    // O: is the owner and D:P a protected DACL that takes nothing from the parent. Each entry
    // allows full file access (FA) to the user and to SYSTEM (SY), inherited by files and folders
    // made inside (OICI).
    EXPECT_EQ(win::owner_only_sddl(sid), "O:" + sid + "D:P(A;OICI;FA;;;" + sid + ")(A;OICI;FA;;;SY)");

    win::SecurityDescriptor descriptor;
    ASSERT_EQ(win::owner_only_descriptor(descriptor), 0);
    // The system's own text of what was built: the same two entries,
    // protected, owned by the user.
    EXPECT_EQ(sddl_of(descriptor.get()), "O:" + sid + "D:P(A;OICI;FA;;;" + sid + ")(A;OICI;FA;;;SY)");
    EXPECT_EQ(win::judge_owner_only(descriptor.get(), sid), OwnerOnlyVerdict::owner_only);
    // Text that is not SDDL is refused with EINVAL.
    EXPECT_EQ(descriptor.parse("not sddl"), EINVAL);
}

TEST(WindowsSecurity, DescriptorsAreJudgedByOwnerAndEveryGrant) {
    const std::string me = os::current_user_sid();
    const std::string mine = "(A;;FA;;;" + me + ")(A;;FA;;;SY)";
    struct Row {
        const char* what;
        std::string sddl;
        OwnerOnlyVerdict expected;
    };
    // The owner may be the user, SYSTEM or Administrators; any other owner is foreign_owner. An
    // allow entry to anyone besides the user and SYSTEM gives shared_mode. Deny entries and
    // inherit-only entries (IO), which grant nothing on the object itself, do not count.
    // Protection is not judged, and an empty DACL, which lets no one in, is owner_only.
    const Row rows[] = {
        {"the owner-only descriptor", win::owner_only_sddl(me), OwnerOnlyVerdict::owner_only},
        {"owned by SYSTEM", "O:SYD:P" + mine, OwnerOnlyVerdict::owner_only},
        {"owned by Administrators", "O:BAD:P" + mine, OwnerOnlyVerdict::owner_only},
        {"not protected, same grants", "O:" + me + "D:" + mine, OwnerOnlyVerdict::owner_only},
        {"only the user", "O:" + me + "D:P(A;;FA;;;" + me + ")", OwnerOnlyVerdict::owner_only},
        {"a denial to Everyone", "O:" + me + "D:P(D;;FA;;;WD)" + mine, OwnerOnlyVerdict::owner_only},
        {"Everyone only for what is made inside", "O:" + me + "D:P" + mine + "(A;OICIIO;FA;;;WD)",
         OwnerOnlyVerdict::owner_only},
        {"an extra Everyone grant", "O:" + me + "D:P" + mine + "(A;;FR;;;WD)", OwnerOnlyVerdict::shared_mode},
        {"Everyone inherited by the object too", "O:" + me + "D:P" + mine + "(A;OICI;FR;;;WD)",
         OwnerOnlyVerdict::shared_mode},
        {"a grant to Administrators", "O:" + me + "D:P" + mine + "(A;;FA;;;BA)", OwnerOnlyVerdict::shared_mode},
        {"a grant to Users", "O:" + me + "D:" + mine + "(A;;0x1200a9;;;BU)", OwnerOnlyVerdict::shared_mode},
        {"an empty DACL: no one", "O:" + me + "D:P", OwnerOnlyVerdict::owner_only},
        {"owned by another user", "O:S-1-5-21-1-2-3-4242D:P" + mine, OwnerOnlyVerdict::foreign_owner},
        {"owned by Everyone", "O:WDD:P" + mine, OwnerOnlyVerdict::foreign_owner},
    };
    for (const Row& row : rows) {
        win::SecurityDescriptor descriptor;
        ASSERT_EQ(descriptor.parse(row.sddl), 0) << row.what << ": " << row.sddl;
        EXPECT_EQ(win::judge_owner_only(descriptor.get(), me), row.expected) << row.what << ": " << row.sddl;
    }

    // A NULL DACL lets everyone in. Made by hand: Wine's SDDL reader turns
    // "D:NO_ACCESS_CONTROL" into an empty DACL, which is the opposite.
    win::SecurityDescriptor owner;
    // Only the owner SID of this parsed descriptor is borrowed; the pointer stays inside owner,
    // which outlives open_to_all.
    ASSERT_EQ(owner.parse("O:" + me), 0);
    PSID owner_sid = nullptr;
    BOOL defaulted = FALSE;
    ASSERT_TRUE(::GetSecurityDescriptorOwner(owner.get(), &owner_sid, &defaulted));
    SECURITY_DESCRIPTOR open_to_all;
    ASSERT_TRUE(::InitializeSecurityDescriptor(&open_to_all, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(::SetSecurityDescriptorOwner(&open_to_all, owner_sid, FALSE));
    // A DACL marked present but given as a null pointer grants everyone everything, so it is
    // judged shared_mode.
    ASSERT_TRUE(::SetSecurityDescriptorDacl(&open_to_all, TRUE, nullptr, FALSE));
    EXPECT_EQ(win::judge_owner_only(&open_to_all, me), OwnerOnlyVerdict::shared_mode);
    // No DACL at all also lets every access through and is judged the same way.
    ASSERT_TRUE(::SetSecurityDescriptorDacl(&open_to_all, FALSE, nullptr, FALSE));
    EXPECT_EQ(win::judge_owner_only(&open_to_all, me), OwnerOnlyVerdict::shared_mode) << "no DACL at all";
}

class WindowsOwnerOnlyFiles : public ::testing::Test {
protected:
    TempDir temp;
    std::string dir = vesko::testing::utf8_text(temp.path());
    // Each test's file sits in its own temp folder, so create_exclusive finds the name free.
    std::string file = dir + "\\secret";
};

TEST_F(WindowsOwnerOnlyFiles, TheCheckTellsKindsApartOnEverySystem) {
    os::OwnerOnlyCheck missing = os::check_owner_only(dir + "\\missing");
    // A missing path reports its errno in error, while a folder reads with error 0 and the verdict
    // not_regular.
    EXPECT_EQ(missing.error, ENOENT);
    os::OwnerOnlyCheck folder = os::check_owner_only(dir);
    EXPECT_EQ(folder.error, 0);
    EXPECT_EQ(folder.verdict, OwnerOnlyVerdict::not_regular);
    EXPECT_EQ(os::restrict_mode_to_owner(dir + "\\missing"), ENOENT);
}

TEST_F(WindowsOwnerOnlyFiles, AFileCreatedOwnerOnlyReadsBackOwnerOnly) {
    os::FileHandle handle;
    // The creation, write and close run before the Wine skip, so they are still checked there.
    ASSERT_EQ(os::create_exclusive(file, os::kOwnerOnlyFileMode, handle), 0);
    ASSERT_EQ(os::write_all(handle.fd(), "token", 5), 0);
    handle.close();
    if (vesko::testing::running_under_wine()) {
        GTEST_SKIP() << "Wine reads a DACL back from the Unix mode, not from what was written";
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoW(win::widen(file).c_str(), SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                      nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    const std::string sid = os::current_user_sid();
    // The file's entries carry no OICI flags, unlike those of owner_only_sddl.
    EXPECT_EQ(sddl_of(descriptor), "O:" + sid + "D:P(A;;FA;;;" + sid + ")(A;;FA;;;SY)");
    ::LocalFree(descriptor);
    os::OwnerOnlyCheck check = os::check_owner_only(file);
    EXPECT_EQ(check.error, 0);
    EXPECT_EQ(check.verdict, OwnerOnlyVerdict::owner_only);
}

TEST_F(WindowsOwnerOnlyFiles, RestrictingAnOrdinaryFileMakesItOwnerOnly) {
    os::FileHandle handle;
    ASSERT_EQ(os::create_exclusive(file, 0644, handle), 0);
    handle.close();
    // Restricting runs before the Wine skip, so under Wine it is still checked to return 0.
    ASSERT_EQ(os::restrict_mode_to_owner(file), 0);
    if (vesko::testing::running_under_wine()) {
        GTEST_SKIP() << "Wine reads a DACL back from the Unix mode, not from what was written "
                        "(the 2-entry DACL reads back with 3)";
    }
    os::OwnerOnlyCheck check = os::check_owner_only(file);
    EXPECT_EQ(check.error, 0);
    EXPECT_EQ(check.verdict, OwnerOnlyVerdict::owner_only);
}

TEST_F(WindowsOwnerOnlyFiles, AnExtraGrantOnTheFileIsRefused) {
    os::FileHandle handle;
    ASSERT_EQ(os::create_exclusive(file, os::kOwnerOnlyFileMode, handle), 0);
    handle.close();
    // Everyone may read, besides the owner-only grants.
    win::SecurityDescriptor shared;
    const std::string me = os::current_user_sid();
    // The DACL is taken from a parsed descriptor, and only that part is written to the file.
    ASSERT_EQ(shared.parse("D:P(A;;FA;;;" + me + ")(A;;FA;;;SY)(A;;FR;;;WD)"), 0);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(shared.get(), &present, &dacl, &defaulted));
    std::wstring wide = win::widen(file);
    // PROTECTED_DACL_SECURITY_INFORMATION keeps the temp folder's inheritable entries out, so the
    // file's DACL is exactly these three entries.
    ASSERT_EQ(::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, dacl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    if (vesko::testing::running_under_wine()) {
        GTEST_SKIP() << "Wine reads a DACL back from the Unix mode, not from what was written";
    }
    // The read grant to Everyone gives shared_mode; restricting replaces the DACL, and the verdict
    // goes back to owner_only.
    EXPECT_EQ(os::check_owner_only(file).verdict, OwnerOnlyVerdict::shared_mode);
    ASSERT_EQ(os::restrict_mode_to_owner(file), 0);
    EXPECT_EQ(os::check_owner_only(file).verdict, OwnerOnlyVerdict::owner_only);
}

TEST_F(WindowsOwnerOnlyFiles, APrivateFolderIsMadeOrAccepted) {
    const std::string folder = dir + "\\credentials";
    ASSERT_EQ(os::ensure_private_directory(folder), 0);
    // A second call on the folder it made succeeds.
    EXPECT_EQ(os::ensure_private_directory(folder), 0) << "an existing one of this user";
    os::FileInfo info;
    ASSERT_EQ(os::file_info(folder, false, info), 0);
    EXPECT_EQ(info.type, os::FileType::directory);
    os::FileHandle handle;
    ASSERT_EQ(os::create_exclusive(file, 0644, handle), 0);
    handle.close();
    // A file at the name gives ENOTDIR and a missing parent gives ENOENT, so parents are never
    // made.
    EXPECT_EQ(os::ensure_private_directory(file), ENOTDIR);
    EXPECT_EQ(os::ensure_private_directory(dir + "\\missing\\below"), ENOENT);
    if (vesko::testing::running_under_wine()) {
        GTEST_SKIP() << "Wine reads a DACL back from the Unix mode, not from what was written";
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoW(win::widen(folder).c_str(), SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                      nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    // The folder's descriptor is read back and judged by the same function, whose rules allow the
    // inheritable entries a folder carries.
    EXPECT_EQ(win::judge_owner_only(descriptor, os::current_user_sid()), OwnerOnlyVerdict::owner_only)
        << sddl_of(descriptor);
    ::LocalFree(descriptor);
}

TEST(WindowsSecurity, RandomBytesFillDistinctBuffers) {
    std::set<std::string> seen;
    // Eight 32-byte draws must all differ, and none may stay as the zeroed buffer it started as.
    for (int i = 0; i < 8; ++i) {
        std::string buffer(32, '\0');
        ASSERT_EQ(os::random_bytes(buffer.data(), buffer.size()), 0);
        EXPECT_NE(buffer, std::string(32, '\0'));
        seen.insert(buffer);
    }
    EXPECT_EQ(seen.size(), 8u);
    // A zero-length request with no buffer succeeds.
    EXPECT_EQ(os::random_bytes(nullptr, 0), 0);
}

}  // namespace windows_security_test

#endif
