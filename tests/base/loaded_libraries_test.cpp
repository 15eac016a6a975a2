// The libraries the ground library loads at run time instead of linking
// them (libcurl, libcrypto), and the platform layer's loader beneath: an
// installed library is forwarded to; a missing one (a Windows machine
// without libcurl's or OpenSSL's DLL) leaves every entry point answering as
// the library does when it cannot do the work, without a crash or a prompt.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cstddef>
#include <string>

#include "base/crypto.hpp"
#include "os/library.hpp"

namespace {

#if defined(_WIN32)
constexpr const char* kCLibrary = "msvcrt.dll";
constexpr const char* kCurl = "libcurl-4.dll";
constexpr const char* kCrypto = "libcrypto-3-x64.dll";
#else
constexpr const char* kCLibrary = "libc.so.6";
constexpr const char* kCurl = "libcurl.so.4";
constexpr const char* kCrypto = "libcrypto.so.3";
#endif

TEST(SharedLibrary, OpensByNameFindsCSymbolsAndSaysWhyALibraryIsMissing) {
    std::string why;
    const vesko::os::SharedLibrary c = vesko::os::load_library(kCLibrary, &why);
    ASSERT_TRUE(c) << why;
    const auto length_of = c.function<std::size_t (*)(const char*)>("strlen");
    ASSERT_NE(length_of, nullptr);
    EXPECT_EQ(length_of("vesko"), 5u);
    EXPECT_EQ(c.address("vesko_no_such_symbol"), nullptr);

    const vesko::os::SharedLibrary missing = vesko::os::load_library("vesko-no-such-library", &why);
    EXPECT_FALSE(missing);
    EXPECT_FALSE(why.empty()) << "the system's reason is handed on";
    EXPECT_EQ(missing.address("strlen"), nullptr);

    // Only a library the process holds already: the C library is one.
    const vesko::os::SharedLibrary held = vesko::os::loaded_library(kCLibrary);
    ASSERT_TRUE(held);
    EXPECT_EQ(held.address("strlen"), c.address("strlen"));
    EXPECT_FALSE(vesko::os::loaded_library("vesko-no-such-library"));
}

TEST(LoadedLibraries, ForwardWhereInstalledAndAnswerAsFailedWhereMissing) {
#if defined(VESKO_CURL_LINKED)
    // A build that links libcurl (the Windows program) has it always.
    const bool curl_installed = true;
#else
    const bool curl_installed = static_cast<bool>(vesko::os::load_library(kCurl));
#endif
#if !defined(_WIN32)
    ASSERT_TRUE(curl_installed) << kCurl << " comes with libcurl4-openssl-dev (scripts/setup.sh)";
#endif
    const std::string version = curl_version();
    if (curl_installed) {
        EXPECT_EQ(version.rfind("libcurl/", 0), 0u) << version;
        CURL* easy = curl_easy_init();
        EXPECT_NE(easy, nullptr);
        curl_easy_cleanup(easy);
    } else {
        EXPECT_EQ(version, "libcurl (not loaded)");
        EXPECT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_FAILED_INIT);
        EXPECT_EQ(curl_easy_init(), nullptr);
        EXPECT_EQ(curl_easy_setopt(nullptr, CURLOPT_TIMEOUT, 10L), CURLE_FAILED_INIT);
        EXPECT_EQ(curl_slist_append(nullptr, "Accept: */*"), nullptr);
        EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "libcurl could not be loaded");
    }

    // A text that is no key: libcrypto says so when it is there; without it
    // signing cannot start.
#if defined(VESKO_CRYPTO_LINKED)
    const bool crypto_installed = true;
#else
    const bool crypto_installed = static_cast<bool>(vesko::os::load_library(kCrypto));
#endif
    const auto signature = vesko::crypto::sign_rs256("not a pem", "data");
    ASSERT_FALSE(signature);
    EXPECT_EQ(signature.error(),
              crypto_installed ? vesko::crypto::Error::invalid_input : vesko::crypto::Error::crypto_failure);
}

}  // namespace
