// Digests, text encodings and request signing. SHA-256, HMAC-SHA256 and every
// encoder are written here without a library; only the RSA signature goes
// through libcrypto's EVP interface. Every function works on its arguments
// alone and may run on any number of threads at once. Hashing and encoding
// accept every input and never fail; the signing operations report failures
// as values and never log.
//
// Users: SHA-256 hex digests for the trace event file, idempotency keys,
// artifact digests; AWS Signature Version 4 for the Bedrock transport; RS256
// JSON Web Tokens for the Vertex AI service-account token exchange.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.hpp"

namespace vesko::crypto {

// The 32 bytes of a SHA-256 or HMAC-SHA256 result.
using Digest = std::array<std::uint8_t, 32>;

enum class Error {
    invalid_input = 1,        // unreadable key, refused by the signer, or request time too short
    missing_credentials = 2,  // empty access key id or secret access key
    invalid_url = 3,          // the URL yields no authority
    crypto_failure = 4,       // libcrypto could not allocate or compute
};

// "invalid_input", "missing_credentials", "invalid_url", "crypto_failure", else "unknown".
const char* error_name(Error e) noexcept;

// Incremental SHA-256 (FIPS 180-4) for input that arrives in pieces.
class Sha256 {
public:
    Sha256() noexcept;
    void update(const void* data, std::size_t len) noexcept;
    void update(std::string_view data) noexcept { update(data.data(), data.size()); }
    // The digest of everything given so far; the hasher is reset afterwards.
    Digest finish() noexcept;

private:
    void compress(const std::uint8_t* block) noexcept;

    std::uint32_t state_[8];
    std::uint8_t buffer_[64];
    std::size_t buffered_ = 0;
    std::uint64_t total_bytes_ = 0;
};

Digest sha256(std::string_view data) noexcept;
Digest sha256(const void* data, std::size_t len) noexcept;

// HMAC (RFC 2104) over SHA-256 with a 64-byte block.
Digest hmac_sha256(std::string_view key, std::string_view message) noexcept;

// 64 lower-case hex digits, high nibble first.
std::string to_hex(const Digest& digest);
// Two lower-case hex digits per byte of any byte string.
std::string to_hex(std::string_view bytes);

// RFC 4648 section 5 alphabet, never padded.
std::string base64url_encode(std::string_view bytes);
// Accepts unpadded or correctly padded text of the URL-safe alphabet. Returns
// nothing for any other byte, an impossible length, or stray low bits in the
// last character (so one byte string has exactly one accepted text).
std::optional<std::string> base64url_decode(std::string_view text);

// RFC 4648 section 4 alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
// Requires the padded form (length a multiple of four); no white space.
std::optional<std::string> base64_decode(std::string_view text);

// Copies ASCII letters, digits and "-._~" (and "/" unless encode_slash);
// writes every other byte as "%" and two upper-case hex digits.
std::string uri_encode(std::string_view bytes, bool encode_slash);
// "%" with two hex digits becomes their byte; any other "%" and "+" stay.
std::string uri_decode(std::string_view text);

// Trims spaces and tabs and collapses inner runs of them to one space.
std::string canonical_header_value(std::string_view value);

// The parts of a URL that SigV4 signs.
struct CanonicalUrl {
    std::string host;   // the authority as written, port and user information included
    std::string path;   // canonical path
    std::string query;  // canonical query string
};

// Empty parts when the URL has no "://" or is shorter than three characters.
CanonicalUrl canonicalize_url(std::string_view url);

// RSASSA-PKCS1-v1_5 with SHA-256 of `data` under the PEM private key.
Expected<std::string, Error> sign_rs256(std::string_view pem_private_key, std::string_view data);

// base64url(header) "." base64url(claims) "." base64url(signature); both JSON
// texts are encoded byte for byte as given.
Expected<std::string, Error> sign_jwt_rs256(std::string_view header_json,
                                            std::string_view claims_json,
                                            std::string_view pem_private_key);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SigV4Request {
    std::string method;  // used as given, e.g. "POST"
    std::string url;     // absolute request URL
    std::string region;
    std::string service;  // e.g. "bedrock"
    std::string access_key_id;
    std::string secret_access_key;
    std::string session_token;  // empty unless the credentials are temporary
    HeaderList headers;         // the headers the request will carry
    std::string payload;        // request body bytes
    std::string amz_date;       // UTC "%Y%m%dT%H%M%SZ"; the first eight characters are the date
};

// AWS Signature Version 4. The result is the sorted list of signed headers
// (lower-case names, canonical values, with "host", "x-amz-date",
// "x-amz-content-sha256" and, with a session token, "x-amz-security-token"
// added when the caller did not give them) followed by "Authorization". The
// caller sends exactly these headers.
Expected<HeaderList, Error> sigv4_sign(const SigV4Request& request);

}  // namespace vesko::crypto
