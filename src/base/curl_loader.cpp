// libcurl, loaded at its first use.
//
// libcurl pulls in about thirty shared libraries of its own (TLS, Kerberos,
// LDAP, SSH, IDN, compression). Linked directly, the dynamic loader maps and
// relocates all of them at every start, also for commands that never open a
// connection (`--version`, `--help`, most local commands), and that was most
// of their run time. So the program is not linked against libcurl: this file
// defines the libcurl entry points the code uses, and the first call loads
// the library (Linux: "libcurl.so.4", the library whose headers the code is
// built with; Windows: "libcurl-4.dll", the name of a mingw build's DLL) and
// forwards every call to it from then on. Where it is missing every call
// answers as libcurl does when it cannot do the work.
//
// The variadic option setters take one argument that is a long, a pointer, a
// curl_off_t or a function pointer. On the ABIs this builds for (x86-64 and
// AArch64 System V, x64 Windows) each of them travels in one 64-bit slot, a
// register or a stack word (on Windows a long is 32 bits and fills the low
// half of its slot), so the argument is read as a pointer-sized value and
// handed on unchanged: the library reads back the type it expects.
//
// On Windows the headers are used with CURL_STATICLIB, so that they declare
// the entry points as functions of the program (defined here), not as
// imports of a DLL.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "os/library.hpp"

static_assert(sizeof(void*) == 8 && sizeof(long) <= sizeof(void*) && sizeof(curl_off_t) == 8,
              "curl_loader forwards variadic option values as one 64-bit value");

// Every libcurl entry point the code uses, once.
#define VESKO_CURL_FUNCTIONS(X) \
    X(curl_global_init) \
    X(curl_global_cleanup) \
    X(curl_free) \
    X(curl_version) \
    X(curl_easy_init) \
    X(curl_easy_cleanup) \
    X(curl_easy_reset) \
    X(curl_easy_perform) \
    X(curl_easy_pause) \
    X(curl_easy_setopt) \
    X(curl_easy_getinfo) \
    X(curl_easy_strerror) \
    X(curl_easy_escape) \
    X(curl_easy_unescape) \
    X(curl_slist_append) \
    X(curl_slist_free_all) \
    X(curl_multi_init) \
    X(curl_multi_cleanup) \
    X(curl_multi_add_handle) \
    X(curl_multi_remove_handle) \
    X(curl_multi_perform) \
    X(curl_multi_poll) \
    X(curl_multi_wait) \
    X(curl_multi_wakeup) \
    X(curl_multi_info_read) \
    X(curl_multi_setopt) \
    X(curl_multi_timeout) \
    X(curl_multi_strerror) \
    X(curl_share_init) \
    X(curl_share_cleanup) \
    X(curl_share_setopt) \
    X(curl_share_strerror) \
    X(curl_url) \
    X(curl_url_cleanup) \
    X(curl_url_dup) \
    X(curl_url_get) \
    X(curl_url_set) \
    X(curl_url_strerror)

namespace {

#if defined(_WIN32)
constexpr const char* kLibraryName = "libcurl-4.dll";
#else
constexpr const char* kLibraryName = "libcurl.so.4";
#endif

struct CurlLibrary {
    vesko::os::SharedLibrary library;

#define VESKO_CURL_MEMBER(name) decltype(&::name) name = nullptr;
    VESKO_CURL_FUNCTIONS(VESKO_CURL_MEMBER)
#undef VESKO_CURL_MEMBER

    CurlLibrary() {
        std::string why;
        library = vesko::os::load_library(kLibraryName, &why);
        if (!library) {
            std::fprintf(stderr, "curl_loader: cannot load %s: %s\n", kLibraryName, why.c_str());
            return;
        }
#define VESKO_CURL_LOOKUP(name) name = library.function<decltype(&::name)>(#name);
        VESKO_CURL_FUNCTIONS(VESKO_CURL_LOOKUP)
#undef VESKO_CURL_LOOKUP
        skip_tls_cleanup_at_exit();
    }

    // libcurl's TLS library, OpenSSL, frees all its tables in a handler it
    // registers with atexit at its first initialisation: about half a
    // million instructions at the end of every run that made a request, for
    // memory the exit returns anyway. OpenSSL is loaded with libcurl by now
    // and not yet initialised (curl_global_init does that), so an
    // initialisation here without the handler comes first. Nothing is
    // flushed or saved by that handler. Without OpenSSL (another TLS
    // backend) nothing happens.
    static void skip_tls_cleanup_at_exit() {
#if !defined(_WIN32)
        const vesko::os::SharedLibrary crypto = vesko::os::loaded_library("libcrypto.so.3");
        using InitCrypto = int (*)(std::uint64_t, const void*);
        constexpr std::uint64_t kNoAtExit = 0x00080000;  // OPENSSL_INIT_NO_ATEXIT
        if (const auto init = crypto.function<InitCrypto>("OPENSSL_init_crypto")) init(kNoAtExit, nullptr);
#endif
    }
};

// Loaded once, on the first call from any thread (a function-local static is
// initialised exactly once). The library stays loaded until the process ends.
const CurlLibrary& lib() {
    static const CurlLibrary library;
    return library;
}

}  // namespace

#if !defined(_WIN32)
// GnuTLS comes with libcurl (through librtmp and libldap), but libcurl speaks
// TLS through OpenSSL. Loading GnuTLS runs its global initialisation from a
// library constructor (about 0.8 million instructions: its crypto back-ends,
// its system configuration files), and the destructor undoes it at exit.
// GnuTLS asks this function, which a program may define in its place,
// whether to skip that implicit step; the program exports it
// (src/app/CMakeLists.txt) and answers yes. Code that does use GnuTLS
// (librtmp, libldap) calls gnutls_global_init itself, as GnuTLS requires.
extern "C" int _gnutls_global_init_skip(void) { return 1; }
#endif

// Each entry point forwards to libcurl, or answers as libcurl does when it
// cannot do the work (no handle, CURLE_FAILED_INIT) when the library or the
// symbol is missing.
extern "C" {

CURLcode curl_global_init(long flags) {
    const auto f = lib().curl_global_init;
    return f != nullptr ? f(flags) : CURLE_FAILED_INIT;
}

void curl_global_cleanup(void) {
    if (const auto f = lib().curl_global_cleanup) f();
}

void curl_free(void* p) {
    if (const auto f = lib().curl_free) f(p);
}

char* curl_version(void) {
    const auto f = lib().curl_version;
    return f != nullptr ? f() : const_cast<char*>("libcurl (not loaded)");
}

CURL* curl_easy_init(void) {
    const auto f = lib().curl_easy_init;
    return f != nullptr ? f() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
    if (const auto f = lib().curl_easy_cleanup) f(curl);
}

void curl_easy_reset(CURL* curl) {
    if (const auto f = lib().curl_easy_reset) f(curl);
}

CURLcode curl_easy_perform(CURL* curl) {
    const auto f = lib().curl_easy_perform;
    return f != nullptr ? f(curl) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
    const auto f = lib().curl_easy_pause;
    return f != nullptr ? f(handle, bitmask) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    va_list ap;
    va_start(ap, option);
    void* value = va_arg(ap, void*);
    va_end(ap);
    const auto f = lib().curl_easy_setopt;
    return f != nullptr ? f(curl, option, value) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    va_list ap;
    va_start(ap, info);
    void* out = va_arg(ap, void*);
    va_end(ap);
    const auto f = lib().curl_easy_getinfo;
    return f != nullptr ? f(curl, info, out) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
    const auto f = lib().curl_easy_strerror;
    return f != nullptr ? f(code) : "libcurl could not be loaded";
}

char* curl_easy_escape(CURL* handle, const char* string, int length) {
    const auto f = lib().curl_easy_escape;
    return f != nullptr ? f(handle, string, length) : nullptr;
}

char* curl_easy_unescape(CURL* handle, const char* string, int length, int* outlength) {
    const auto f = lib().curl_easy_unescape;
    return f != nullptr ? f(handle, string, length, outlength) : nullptr;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
    const auto f = lib().curl_slist_append;
    return f != nullptr ? f(list, data) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
    if (const auto f = lib().curl_slist_free_all) f(list);
}

CURLM* curl_multi_init(void) {
    const auto f = lib().curl_multi_init;
    return f != nullptr ? f() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
    const auto f = lib().curl_multi_cleanup;
    return f != nullptr ? f(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
    const auto f = lib().curl_multi_add_handle;
    return f != nullptr ? f(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
    const auto f = lib().curl_multi_remove_handle;
    return f != nullptr ? f(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    const auto f = lib().curl_multi_perform;
    return f != nullptr ? f(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* ret) {
    const auto f = lib().curl_multi_poll;
    return f != nullptr ? f(multi, extra_fds, extra_nfds, timeout_ms, ret) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wait(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* ret) {
    const auto f = lib().curl_multi_wait;
    return f != nullptr ? f(multi, extra_fds, extra_nfds, timeout_ms, ret) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
    const auto f = lib().curl_multi_wakeup;
    return f != nullptr ? f(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
    const auto f = lib().curl_multi_info_read;
    if (f == nullptr) {
        if (msgs_in_queue != nullptr) *msgs_in_queue = 0;
        return nullptr;
    }
    return f(multi, msgs_in_queue);
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
    va_list ap;
    va_start(ap, option);
    void* value = va_arg(ap, void*);
    va_end(ap);
    const auto f = lib().curl_multi_setopt;
    return f != nullptr ? f(multi, option, value) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_timeout(CURLM* multi, long* milliseconds) {
    const auto f = lib().curl_multi_timeout;
    return f != nullptr ? f(multi, milliseconds) : CURLM_INTERNAL_ERROR;
}

const char* curl_multi_strerror(CURLMcode code) {
    const auto f = lib().curl_multi_strerror;
    return f != nullptr ? f(code) : "libcurl could not be loaded";
}

CURLSH* curl_share_init(void) {
    const auto f = lib().curl_share_init;
    return f != nullptr ? f() : nullptr;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
    const auto f = lib().curl_share_cleanup;
    return f != nullptr ? f(share) : CURLSHE_NOT_BUILT_IN;
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
    va_list ap;
    va_start(ap, option);
    void* value = va_arg(ap, void*);
    va_end(ap);
    const auto f = lib().curl_share_setopt;
    return f != nullptr ? f(share, option, value) : CURLSHE_NOT_BUILT_IN;
}

const char* curl_share_strerror(CURLSHcode code) {
    const auto f = lib().curl_share_strerror;
    return f != nullptr ? f(code) : "libcurl could not be loaded";
}

CURLU* curl_url(void) {
    const auto f = lib().curl_url;
    return f != nullptr ? f() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
    if (const auto f = lib().curl_url_cleanup) f(handle);
}

CURLU* curl_url_dup(CURLU* in) {
    const auto f = lib().curl_url_dup;
    return f != nullptr ? f(in) : nullptr;
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
    const auto f = lib().curl_url_get;
    return f != nullptr ? f(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
    const auto f = lib().curl_url_set;
    return f != nullptr ? f(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
    const auto f = lib().curl_url_strerror;
    return f != nullptr ? f(code) : "libcurl could not be loaded";
}

}  // extern "C"
