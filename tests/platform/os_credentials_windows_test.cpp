// The Windows Credential Manager through the platform layer: generic
// credentials written, read back, listed by prefix and removed, with the
// system's size limit enforced before the system sees the blob. Every test
// works under a prefix of its own, so a real user's credentials are never
// touched and runs do not meet each other.
#if defined(_WIN32)

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "os/credentials.hpp"
#include "os/security.hpp"

// A namespace of its own: a unity build puts these files in one unit.
namespace windows_credentials_test {

namespace os = vesko::os;

class WindowsCredentials : public ::testing::Test {
protected:
    void SetUp() override {
        unsigned char bytes[8];
        ASSERT_EQ(os::random_bytes(bytes, sizeof bytes), 0);
        char text[17];
        for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
        prefix = std::string("VeskoTest/") + text + "/";
    }
    void TearDown() override {
        std::vector<std::string> left;
        if (os::list_credentials(prefix, left) == 0) {
            for (const std::string& target : left) os::remove_credential(target);
        }
    }
    std::string prefix;
};

TEST_F(WindowsCredentials, ABlobRoundTripsAndIsReplaced) {
    const std::string target = prefix + "profile/primary";
    // Any bytes, NUL and non-ASCII included.
    const std::string blob("sk-\0\xc3\xbc\xff secret", 14);
    ASSERT_EQ(os::write_credential(target, blob), 0);
    std::string read;
    ASSERT_EQ(os::read_credential(target, read), 0);
    EXPECT_EQ(read, blob);
    ASSERT_EQ(os::write_credential(target, "second"), 0);
    ASSERT_EQ(os::read_credential(target, read), 0);
    EXPECT_EQ(read, "second");
}

TEST_F(WindowsCredentials, TheSizeLimitIsTheSystems) {
    const std::string target = prefix + "big";
    ASSERT_EQ(os::kMaxCredentialBlobBytes, 2560u);
    ASSERT_EQ(os::write_credential(target, std::string(2560, 'k')), 0);
    std::string read;
    ASSERT_EQ(os::read_credential(target, read), 0);
    EXPECT_EQ(read.size(), 2560u);
    EXPECT_EQ(os::write_credential(target, std::string(2561, 'x')), EMSGSIZE);
    ASSERT_EQ(os::read_credential(target, read), 0);
    EXPECT_EQ(read, std::string(2560, 'k')) << "a refused write leaves the old blob";
}

TEST_F(WindowsCredentials, ListingFindsExactlyThePrefix) {
    ASSERT_EQ(os::write_credential(prefix + "a/primary", "1"), 0);
    ASSERT_EQ(os::write_credential(prefix + "a/secondary", "2"), 0);
    ASSERT_EQ(os::write_credential(prefix + "ab/primary", "3"), 0);
    ASSERT_EQ(os::write_credential(prefix + "b/primary", "4"), 0);
    struct Row {
        std::string filter;
        std::vector<std::string> expected;
    };
    const Row rows[] = {
        {prefix + "a/", {prefix + "a/primary", prefix + "a/secondary"}},
        {prefix + "a", {prefix + "a/primary", prefix + "a/secondary", prefix + "ab/primary"}},
        {prefix + "b/primary", {prefix + "b/primary"}},
        {prefix + "c", {}},
        {prefix + "*", {}},  // a star in the prefix is a character, not a pattern
    };
    for (const Row& row : rows) {
        std::vector<std::string> found;
        ASSERT_EQ(os::list_credentials(row.filter, found), 0) << row.filter;
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, row.expected) << row.filter;
    }
}

TEST_F(WindowsCredentials, RemovingDeletesAndAMissingOneIsNoError) {
    const std::string target = prefix + "gone";
    ASSERT_EQ(os::write_credential(target, "x"), 0);
    ASSERT_EQ(os::remove_credential(target), 0);
    std::string read;
    EXPECT_EQ(os::read_credential(target, read), ENOENT);
    EXPECT_EQ(os::remove_credential(target), 0);
    std::vector<std::string> found;
    ASSERT_EQ(os::list_credentials(prefix, found), 0);
    EXPECT_TRUE(found.empty());
}

}  // namespace windows_credentials_test

#endif
