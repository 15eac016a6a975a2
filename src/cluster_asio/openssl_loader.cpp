// OpenSSL, loaded at its first use by the asynchronous transport.
//
// Linked in from its static archives, OpenSSL put some 370 KB of pointer
// tables into the program that the dynamic loader relocates at every start,
// and its constructor ran at every start, for the one mode (--cluster-asio)
// that uses it. So the program is not linked against OpenSSL: this file
// defines the OpenSSL entry points the transport (and the Asio and Beast SSL
// code it instantiates) calls, and the first call loads "libssl.so.3" (the
// library whose headers the code is built with; it brings libcrypto.so.3)
// and forwards every call to it from then on. libcurl loads the same
// libraries when it makes its first TLS connection, so the process holds one
// OpenSSL either way.
//
// When the library cannot be loaded, the entry points answer as OpenSSL does
// for a failed call (a null context, an error), so the transport fails its
// TLS connections with an error instead of starting them.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>


#include <cstdio>

#include "os/library.hpp"

// Every OpenSSL entry point the transport uses, once.
#define VESKO_OPENSSL_FUNCTIONS(X) \
    X(BIO_ctrl) \
    X(BIO_ctrl_pending) \
    X(BIO_free) \
    X(BIO_new_bio_pair) \
    X(BIO_read) \
    X(BIO_write) \
    X(CRYPTO_free) \
    X(ERR_clear_error) \
    X(ERR_get_error) \
    X(ERR_lib_error_string) \
    X(ERR_reason_error_string) \
    X(SSL_CTX_ctrl) \
    X(SSL_CTX_free) \
    X(SSL_CTX_get_default_passwd_cb_userdata) \
    X(SSL_CTX_get_ex_data) \
    X(SSL_CTX_get_verify_callback) \
    X(SSL_CTX_new) \
    X(SSL_CTX_set_default_passwd_cb_userdata) \
    X(SSL_CTX_set_default_verify_paths) \
    X(SSL_CTX_set_ex_data) \
    X(SSL_CTX_set_options) \
    X(SSL_CTX_set_verify) \
    X(SSL_accept) \
    X(SSL_connect) \
    X(SSL_ctrl) \
    X(SSL_free) \
    X(SSL_get_error) \
    X(SSL_get_ex_data) \
    X(SSL_get_ex_data_X509_STORE_CTX_idx) \
    X(SSL_get_shutdown) \
    X(SSL_get_verify_mode) \
    X(SSL_new) \
    X(SSL_read) \
    X(SSL_set_bio) \
    X(SSL_set_ex_data) \
    X(SSL_set_verify) \
    X(SSL_write) \
    X(TLS_client_method) \
    X(X509_STORE_CTX_get_current_cert) \
    X(X509_STORE_CTX_get_error_depth) \
    X(X509_STORE_CTX_get_ex_data) \
    X(X509_check_host) \
    X(X509_check_ip_asc)

namespace {

struct OpenSslLibrary {
#define VESKO_OPENSSL_MEMBER(name) decltype(&::name) name = nullptr;
    VESKO_OPENSSL_FUNCTIONS(VESKO_OPENSSL_MEMBER)
#undef VESKO_OPENSSL_MEMBER
    vesko::os::SharedLibrary library;

    OpenSslLibrary() {
        // A look-up through libssl's handle also finds what libcrypto, its
        // dependency, defines (the BIO, ERR, CRYPTO and X509 functions).
        std::string why;
        library = vesko::os::load_library("libssl.so.3", &why);
        if (!library) {
            std::fprintf(stderr, "openssl_loader: cannot load libssl.so.3: %s\n", why.empty() ? "unknown" : why.c_str());
            return;
        }
#define VESKO_OPENSSL_LOOKUP(name) name = library.function<decltype(&::name)>(#name);
        VESKO_OPENSSL_FUNCTIONS(VESKO_OPENSSL_LOOKUP)
#undef VESKO_OPENSSL_LOOKUP
    }
};

// Loaded once, on the first call from any thread; it stays loaded until the
// process ends.
const OpenSslLibrary& lib() {
    static const OpenSslLibrary library;
    return library;
}

}  // namespace

// Each entry point forwards to OpenSSL, or answers as a failed call when the
// library or the symbol is missing: null for objects, 0 or -1 for counts and
// results, no error queued.
#define VESKO_FORWARD(name, fail, ...) \
    const auto f = lib().name; \
    return f != nullptr ? f(__VA_ARGS__) : fail;
#define VESKO_FORWARD_VOID(name, ...) \
    if (const auto f = lib().name) f(__VA_ARGS__);

extern "C" {

long BIO_ctrl(BIO* bp, int cmd, long larg, void* parg) { VESKO_FORWARD(BIO_ctrl, 0L, bp, cmd, larg, parg) }
size_t BIO_ctrl_pending(BIO* b) { VESKO_FORWARD(BIO_ctrl_pending, size_t{0}, b) }
int BIO_free(BIO* a) { VESKO_FORWARD(BIO_free, 0, a) }
int BIO_new_bio_pair(BIO** bio1, size_t writebuf1, BIO** bio2, size_t writebuf2) {
    VESKO_FORWARD(BIO_new_bio_pair, 0, bio1, writebuf1, bio2, writebuf2)
}
int BIO_read(BIO* b, void* data, int dlen) { VESKO_FORWARD(BIO_read, -1, b, data, dlen) }
int BIO_write(BIO* b, const void* data, int dlen) { VESKO_FORWARD(BIO_write, -1, b, data, dlen) }
void CRYPTO_free(void* ptr, const char* file, int line) { VESKO_FORWARD_VOID(CRYPTO_free, ptr, file, line) }
void ERR_clear_error(void) { VESKO_FORWARD_VOID(ERR_clear_error) }
unsigned long ERR_get_error(void) { VESKO_FORWARD(ERR_get_error, 0UL) }
const char* ERR_lib_error_string(unsigned long e) { VESKO_FORWARD(ERR_lib_error_string, nullptr, e) }
const char* ERR_reason_error_string(unsigned long e) {
    VESKO_FORWARD(ERR_reason_error_string, "libssl.so.3 could not be loaded", e)
}
long SSL_CTX_ctrl(SSL_CTX* ctx, int cmd, long larg, void* parg) { VESKO_FORWARD(SSL_CTX_ctrl, 0L, ctx, cmd, larg, parg) }
void SSL_CTX_free(SSL_CTX* ctx) { VESKO_FORWARD_VOID(SSL_CTX_free, ctx) }
void* SSL_CTX_get_default_passwd_cb_userdata(SSL_CTX* ctx) {
    VESKO_FORWARD(SSL_CTX_get_default_passwd_cb_userdata, nullptr, ctx)
}
void* SSL_CTX_get_ex_data(const SSL_CTX* ssl, int idx) { VESKO_FORWARD(SSL_CTX_get_ex_data, nullptr, ssl, idx) }
SSL_verify_cb SSL_CTX_get_verify_callback(const SSL_CTX* ctx) {
    VESKO_FORWARD(SSL_CTX_get_verify_callback, nullptr, ctx)
}
SSL_CTX* SSL_CTX_new(const SSL_METHOD* meth) { VESKO_FORWARD(SSL_CTX_new, nullptr, meth) }
void SSL_CTX_set_default_passwd_cb_userdata(SSL_CTX* ctx, void* u) {
    VESKO_FORWARD_VOID(SSL_CTX_set_default_passwd_cb_userdata, ctx, u)
}
int SSL_CTX_set_default_verify_paths(SSL_CTX* ctx) { VESKO_FORWARD(SSL_CTX_set_default_verify_paths, 0, ctx) }
int SSL_CTX_set_ex_data(SSL_CTX* ssl, int idx, void* data) { VESKO_FORWARD(SSL_CTX_set_ex_data, 0, ssl, idx, data) }
uint64_t SSL_CTX_set_options(SSL_CTX* ctx, uint64_t op) { VESKO_FORWARD(SSL_CTX_set_options, uint64_t{0}, ctx, op) }
void SSL_CTX_set_verify(SSL_CTX* ctx, int mode, SSL_verify_cb callback) {
    VESKO_FORWARD_VOID(SSL_CTX_set_verify, ctx, mode, callback)
}
int SSL_accept(SSL* ssl) { VESKO_FORWARD(SSL_accept, -1, ssl) }
int SSL_connect(SSL* ssl) { VESKO_FORWARD(SSL_connect, -1, ssl) }
long SSL_ctrl(SSL* ssl, int cmd, long larg, void* parg) { VESKO_FORWARD(SSL_ctrl, 0L, ssl, cmd, larg, parg) }
void SSL_free(SSL* ssl) { VESKO_FORWARD_VOID(SSL_free, ssl) }
int SSL_get_error(const SSL* s, int ret_code) { VESKO_FORWARD(SSL_get_error, SSL_ERROR_SSL, s, ret_code) }
void* SSL_get_ex_data(const SSL* ssl, int idx) { VESKO_FORWARD(SSL_get_ex_data, nullptr, ssl, idx) }
int SSL_get_ex_data_X509_STORE_CTX_idx(void) { VESKO_FORWARD(SSL_get_ex_data_X509_STORE_CTX_idx, -1) }
int SSL_get_shutdown(const SSL* ssl) { VESKO_FORWARD(SSL_get_shutdown, 0, ssl) }
int SSL_get_verify_mode(const SSL* s) { VESKO_FORWARD(SSL_get_verify_mode, 0, s) }
SSL* SSL_new(SSL_CTX* ctx) { VESKO_FORWARD(SSL_new, nullptr, ctx) }
int SSL_read(SSL* ssl, void* buf, int num) { VESKO_FORWARD(SSL_read, -1, ssl, buf, num) }
void SSL_set_bio(SSL* s, BIO* rbio, BIO* wbio) { VESKO_FORWARD_VOID(SSL_set_bio, s, rbio, wbio) }
int SSL_set_ex_data(SSL* ssl, int idx, void* data) { VESKO_FORWARD(SSL_set_ex_data, 0, ssl, idx, data) }
void SSL_set_verify(SSL* s, int mode, SSL_verify_cb callback) { VESKO_FORWARD_VOID(SSL_set_verify, s, mode, callback) }
int SSL_write(SSL* ssl, const void* buf, int num) { VESKO_FORWARD(SSL_write, -1, ssl, buf, num) }
const SSL_METHOD* TLS_client_method(void) { VESKO_FORWARD(TLS_client_method, nullptr) }
X509* X509_STORE_CTX_get_current_cert(const X509_STORE_CTX* ctx) {
    VESKO_FORWARD(X509_STORE_CTX_get_current_cert, nullptr, ctx)
}
int X509_STORE_CTX_get_error_depth(const X509_STORE_CTX* ctx) { VESKO_FORWARD(X509_STORE_CTX_get_error_depth, 0, ctx) }
void* X509_STORE_CTX_get_ex_data(const X509_STORE_CTX* ctx, int idx) {
    VESKO_FORWARD(X509_STORE_CTX_get_ex_data, nullptr, ctx, idx)
}
int X509_check_host(X509* x, const char* chk, size_t chklen, unsigned int flags, char** peername) {
    VESKO_FORWARD(X509_check_host, 0, x, chk, chklen, flags, peername)
}
int X509_check_ip_asc(X509* x, const char* ipasc, unsigned int flags) {
    VESKO_FORWARD(X509_check_ip_asc, 0, x, ipasc, flags)
}

}  // extern "C"
