/*
 * Hashing, encoding and request signing built from a few shared pieces. SHA-256 and HMAC-SHA256
 * are done in this code, and hex and base64 encoding sit on top of them. URI encoding,
 * header-value folding and URL canonicalization prepare the text that sigv4_sign hashes; it then
 * derives its key through a chain of HMACs and appends an Authorization header. sign_jwt_rs256
 * base64url-encodes a header and claims and signs them through sign_rs256, which calls libcrypto
 * through function pointers. Those pointers are looked up once per process into one shared
 * CryptoLibrary, and each signing call frees its own key and context.
 */
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "os/library.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <type_traits>

namespace vesko::crypto {

// Maps each enumerator to its own name; a value outside the enumeration falls through the switch
// and reads "unknown".
const char* error_name(Error e) noexcept {
    switch (e) {
        case Error::invalid_input: return "invalid_input";
        case Error::missing_credentials: return "missing_credentials";
        case Error::invalid_url: return "invalid_url";
        case Error::crypto_failure: return "crypto_failure";
    }
    return "unknown";
}

// ---------------------------------------------------------------- SHA-256

namespace {

// One constant per compression round: round i of compress adds kRound[i] into t1.
constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The chaining state every new hash starts from; finish also restores it, so a Sha256 can be
// reused after finishing.
constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Callers pass only n from 2 to 25, so neither shift reaches 32, which would be undefined for a
// 32-bit value.
inline std::uint32_t rotr(std::uint32_t x, int n) noexcept { return (x >> n) | (x << (32 - n)); }

}  // namespace

Sha256::Sha256() noexcept { std::memcpy(state_, kInitial, sizeof state_); }

// Folds one 64-byte block into state_: expands the block to 64 words, runs 64 rounds on copies of
// the eight state words, then adds the results back into state_.
void Sha256::compress(const std::uint8_t* block) noexcept {
    std::uint32_t w[64];
    // The first 16 words are the block read as big-endian 32-bit numbers; bytes 0..3 become w[0].
    for (int i = 0; i < 16; ++i) {
        w[i] = (std::uint32_t(block[4 * i]) << 24) | (std::uint32_t(block[4 * i + 1]) << 16) |
               (std::uint32_t(block[4 * i + 2]) << 8) | std::uint32_t(block[4 * i + 3]);
    }
    // Each later word mixes four earlier ones, so w[16] depends on w[0], w[1], w[9] and w[14].
    for (int i = 16; i < 64; ++i) {
        std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                           kRound[i] + w[i];
        std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding into the old state, rather than replacing it, chains this block onto all earlier
    // ones.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
}

// Accepts input in any split: fills a partial block first, compresses whole blocks straight from
// the caller's memory, and keeps the tail. Feeding 10 then 60 bytes compresses one block from the
// buffer and keeps 6 bytes.
void Sha256::update(const void* data, std::size_t len) noexcept {
    const auto* p = static_cast<const std::uint8_t*>(data);
    total_bytes_ += len;
    // Only when earlier bytes are waiting; with an empty buffer the data is compressed in place
    // without copying.
    if (buffered_ > 0) {
        std::size_t take = std::min(len, sizeof buffer_ - buffered_);
        std::memcpy(buffer_ + buffered_, p, take);
        buffered_ += take;
        p += take;
        len -= take;
        // Input too short to complete the block stays buffered, and nothing else is left to do.
        if (buffered_ < sizeof buffer_) return;
        compress(buffer_);
        buffered_ = 0;
    }
    for (; len >= 64; p += 64, len -= 64) compress(p);
    if (len > 0) {
        std::memcpy(buffer_, p, len);
        buffered_ = len;
    }
}

// Pads with 0x80, zeros and the 64-bit bit count, then writes the state out big-endian.
// total_bytes_ * 8 wraps past 2^61 bytes.
Digest Sha256::finish() noexcept {
    const std::uint64_t bit_length = total_bytes_ * 8;
    // Safe because buffered_ is always below 64 after update, so there is room for this byte.
    buffer_[buffered_++] = 0x80;
    // With 56 bytes buffered, buffered_ becomes 57: the rest of that block is zeroed and
    // compressed, and the length goes into an all-padding block.
    if (buffered_ > 56) {  // no room for the length: it goes into a second final block
        std::memset(buffer_ + buffered_, 0, 64 - buffered_);
        compress(buffer_);
        buffered_ = 0;
    }
    // Zeros up to byte 56, then the bit length fills bytes 56..63 with its most significant byte
    // first.
    std::memset(buffer_ + buffered_, 0, 56 - buffered_);
    for (int i = 0; i < 8; ++i) buffer_[56 + i] = std::uint8_t(bit_length >> (56 - 8 * i));
    compress(buffer_);

    Digest out;
    for (int i = 0; i < 8; ++i) {
        out[4 * i] = std::uint8_t(state_[i] >> 24);
        out[4 * i + 1] = std::uint8_t(state_[i] >> 16);
        out[4 * i + 2] = std::uint8_t(state_[i] >> 8);
        out[4 * i + 3] = std::uint8_t(state_[i]);
    }
    *this = Sha256();
    return out;
}

// One-shot form; an empty input gives the hash of zero bytes.
Digest sha256(const void* data, std::size_t len) noexcept {
    Sha256 h;
    h.update(data, len);
    return h.finish();
}

Digest sha256(std::string_view data) noexcept { return sha256(data.data(), data.size()); }

// HMAC with a 64-byte block. A key longer than 64 bytes is replaced by its 32-byte hash, a shorter
// one is padded with zeros, so a 100-byte key uses 32 hash bytes followed by 32 zeros.
Digest hmac_sha256(std::string_view key, std::string_view message) noexcept {
    std::uint8_t block[64] = {};
    if (key.size() > sizeof block) {
        Digest k = sha256(key);
        std::memcpy(block, k.data(), k.size());
    } else {
        std::memcpy(block, key.data(), key.size());
    }
    std::uint8_t pad[64];
    // Inner pass: hash of (key block XOR 0x36) followed by the message.
    for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
    Sha256 inner;
    inner.update(pad, sizeof pad);
    inner.update(message);
    Digest inner_digest = inner.finish();

    // Outer pass: hash of (key block XOR 0x5c) followed by the 32-byte inner digest.
    for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
    Sha256 outer;
    outer.update(pad, sizeof pad);
    outer.update(inner_digest.data(), inner_digest.size());
    return outer.finish();
}

// ---------------------------------------------------------------- hex and base64

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kBase64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two lowercase digits per byte, high nibble first: 0xAB becomes "ab".
std::string hex_of(const std::uint8_t* p, std::size_t n) {
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(kLowerHex[p[i] >> 4]);
        out.push_back(kLowerHex[p[i] & 0x0f]);
    }
    return out;
}

// Three bytes make four digits. A tail of one or two bytes makes two or three digits, plus "==" or
// "=" when pad is set. "A" gives "QQ" unpadded and "QQ==" padded.
std::string encode_base64(std::string_view bytes, const char* alphabet, bool pad) {
    std::string out;
    // Exact size for the padded form and an upper bound for the unpadded one.
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t n = bytes.size(), i = 0;
    for (; i + 3 <= n; i += 3) {
        std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    // The zero bits shifted in below the last byte give the tail digits, which is what the
    // decoder's zero-bits check expects.
    if (n - i == 1) {
        std::uint32_t v = std::uint32_t(p[i]) << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (pad) out.append("==");
    } else if (n - i == 2) {
        std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        if (pad) out.push_back('=');
    }
    return out;
}

// Letters and digits are shared by both alphabets; only the last two characters differ, so they
// are read from the alphabet passed in.
int base64_digit(char c, const char* alphabet) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == alphabet[62]) return 62;
    if (c == alphabet[63]) return 63;
    return -1;
}

// Decodes unpadded digits; the length must not leave a single digit over and
// the bits below the last whole byte must be zero.
std::optional<std::string> decode_base64_digits(std::string_view text, const char* alphabet) {
    // Four digits carry three bytes; a single digit left over carries only 6 bits, not one whole
    // byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int d = base64_digit(c, alphabet);
        if (d < 0) return std::nullopt;
        acc = (acc << 6) | std::uint32_t(d);
        bits += 6;
        // A byte is emitted whenever eight or more bits are pending. "QQ" yields 12 bits, one byte
        // 0x41, and 4 bits left over.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(char((acc >> bits) & 0xff));
        }
    }
    // The leftover bits must be zero, so each byte string has only one accepted spelling: "QR"
    // leaves 0001 and is refused.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

// Removes trailing '=' and sets *bad when the padding is not exactly what the digits need. Text
// without '=' is returned unchanged and never marked bad.
std::string_view strip_padding(std::string_view text, bool* bad) {
    std::size_t pads = 0;
    while (pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
    if (pads == 0) return text;
    // "QQ=" is refused here: the padded text must come in groups of four.
    if (pads > 2 || text.size() % 4 != 0) *bad = true;
    std::string_view digits = text.substr(0, text.size() - pads);
    // The padding must be exactly what the digits leave open.
    if ((digits.size() % 4 == 2 && pads != 2) || (digits.size() % 4 == 3 && pads != 1) ||
        digits.size() % 4 == 0)
        *bad = true;
    return digits;
}

}  // namespace

std::string to_hex(const Digest& digest) { return hex_of(digest.data(), digest.size()); }

std::string to_hex(std::string_view bytes) {
    return hex_of(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string base64url_encode(std::string_view bytes) {
    return encode_base64(bytes, kBase64Url, false);
}

// base64url takes either unpadded text or correctly padded text.
std::optional<std::string> base64url_decode(std::string_view text) {
    bool bad = false;
    std::string_view digits = strip_padding(text, &bad);
    if (bad) return std::nullopt;
    return decode_base64_digits(digits, kBase64Url);
}

std::string base64_encode(std::string_view bytes) { return encode_base64(bytes, kBase64Std, true); }

// Standard base64 requires padding: "QQ" is refused by this length check, "QQ==" is accepted.
std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    bool bad = false;
    std::string_view digits = strip_padding(text, &bad);
    if (bad) return std::nullopt;
    return decode_base64_digits(digits, kBase64Std);
}

// ---------------------------------------------------------------- URI and header text

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Percent-encodes every byte except unreserved ones, and '/' when encode_slash is false, using
// uppercase hex: a space becomes "%20".
std::string uri_encode(std::string_view bytes, bool encode_slash) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (unreserved(c) || (c == '/' && !encode_slash)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kUpperHex[c >> 4]);
            out.push_back(kUpperHex[c & 0x0f]);
        }
    }
    return out;
}

// Turns each %XY with two hex digits into one byte; a '%' not followed by two hex digits is copied
// as it stands.
std::string uri_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // This needs two characters after the '%': "%4" at the end of the text stays literal.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = vesko::text::hex_digit_value(text[i + 1]), lo = vesko::text::hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(char(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Trims blanks at both ends and folds each inner run of spaces and tabs into one space: "  a \t b
// " becomes "a b".
std::string canonical_header_value(std::string_view value) {
    std::size_t begin = 0, end = value.size();
    while (begin < end && blank(value[begin])) ++begin;
    while (end > begin && blank(value[end - 1])) --end;
    std::string out;
    out.reserve(end - begin);
    bool in_blank = false;
    for (std::size_t i = begin; i < end; ++i) {
        if (blank(value[i])) {
            in_blank = true;
            continue;
        }
        if (in_blank) out.push_back(' ');
        in_blank = false;
        out.push_back(value[i]);
    }
    return out;
}

// Splits a URL into host, encoded path and sorted query. A URL with no "://" gives an empty host,
// which sigv4_sign reports as invalid_url. The host keeps any port or user part.
CanonicalUrl canonicalize_url(std::string_view url) {
    CanonicalUrl out;
    std::size_t scheme_end = url.find("://");
    if (url.size() < 3 || scheme_end == std::string_view::npos) return out;

    std::size_t authority_begin = scheme_end + 3;
    std::size_t authority_end = url.find_first_of("/?", authority_begin);
    // With no path or query, the path is "/" and the query is empty.
    if (authority_end == std::string_view::npos) {
        out.host = std::string(url.substr(authority_begin));
        out.path = "/";
        return out;
    }
    out.host = std::string(url.substr(authority_begin, authority_end - authority_begin));

    std::string_view rest = url.substr(authority_end);
    std::size_t qmark = rest.find('?');
    std::string_view raw_path = rest.substr(0, qmark);
    std::string_view raw_query =
        qmark == std::string_view::npos ? std::string_view() : rest.substr(qmark + 1);

    // The path is encoded without decoding it first, so an escape already in it such as "%20"
    // becomes "%2520".
    out.path = raw_path.empty() ? std::string("/") : uri_encode(raw_path, false);
    if (raw_query.empty()) return out;

    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    while (true) {
        std::size_t amp = raw_query.find('&', start);
        std::string_view piece = raw_query.substr(
            start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        std::size_t eq = piece.find('=');
        std::string_view name = piece.substr(0, eq);
        std::string_view value =
            eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        // Query names and values are decoded and then encoded again, so "a b" and "a%20b" both
        // become "a%20b"; a piece with no '=' gets an empty value.
        pairs.emplace_back(uri_encode(uri_decode(name), true), uri_encode(uri_decode(value), true));
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    // With the query "z=1&a", the sorted result is "a=&z=1".
    std::sort(pairs.begin(), pairs.end());  // by name, then value, bytewise

    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0) out.query.push_back('&');
        out.query += pairs[i].first;
        out.query.push_back('=');
        out.query += pairs[i].second;
    }
    return out;
}

// ---------------------------------------------------------------- RS256 and JWT

namespace {

// libcrypto, loaded at its first use. Only RS256 signing (Vertex AI service
// accounts) needs it; linked directly, the dynamic loader would map and
// relocate it at every start of the program (a few milliseconds, most of it
// page faults), also for the many commands that never sign anything. Where
// it is missing, signing reports a crypto failure.
#if defined(_WIN32)
constexpr const char* kCryptoLibraryName = "libcrypto-3-x64.dll";
#else
constexpr const char* kCryptoLibraryName = "libcrypto.so.3";
#endif

// Holds libcrypto's entry points as function pointers. Any of them stays null when the library or
// a symbol is missing, and complete() reports that.
struct CryptoLibrary {
    os::SharedLibrary library;
    decltype(&::BIO_new_mem_buf) bio_new_mem_buf = nullptr;
    decltype(&::BIO_free) bio_free = nullptr;
    decltype(&::PEM_read_bio_PrivateKey) pem_read_bio_private_key = nullptr;
    decltype(&::EVP_PKEY_get_base_id) evp_pkey_get_base_id = nullptr;
    decltype(&::EVP_PKEY_free) evp_pkey_free = nullptr;
    decltype(&::EVP_MD_CTX_new) evp_md_ctx_new = nullptr;
    decltype(&::EVP_MD_CTX_free) evp_md_ctx_free = nullptr;
    decltype(&::EVP_DigestSignInit) evp_digest_sign_init = nullptr;
    decltype(&::EVP_DigestSign) evp_digest_sign = nullptr;
    decltype(&::EVP_sha256) evp_sha256 = nullptr;
    decltype(&::ERR_clear_error) err_clear_error = nullptr;

    CryptoLibrary() {
#if defined(VESKO_CRYPTO_LINKED)
        // A build that links libcrypto (the static Windows program) calls it
        // directly: nothing to load.
        bio_new_mem_buf = &::BIO_new_mem_buf;
        bio_free = &::BIO_free;
        pem_read_bio_private_key = &::PEM_read_bio_PrivateKey;
        evp_pkey_get_base_id = &::EVP_PKEY_get_base_id;
        evp_pkey_free = &::EVP_PKEY_free;
        evp_md_ctx_new = &::EVP_MD_CTX_new;
        evp_md_ctx_free = &::EVP_MD_CTX_free;
        evp_digest_sign_init = &::EVP_DigestSignInit;
        evp_digest_sign = &::EVP_DigestSign;
        evp_sha256 = &::EVP_sha256;
        err_clear_error = &::ERR_clear_error;
        return;
#endif
        // A library that fails to load leaves every pointer null, so complete() is false and
        // signing returns crypto_failure.
        library = os::load_library(kCryptoLibraryName);
        if (!library) return;
        // Casts each symbol to the exact type of its field, so a pointer is only ever called
        // through the type it was declared with.
        const auto find = [this](auto& fn, const char* name) {
            fn = library.function<std::remove_reference_t<decltype(fn)>>(name);
        };
        find(bio_new_mem_buf, "BIO_new_mem_buf");
        find(bio_free, "BIO_free");
        find(pem_read_bio_private_key, "PEM_read_bio_PrivateKey");
        find(evp_pkey_get_base_id, "EVP_PKEY_get_base_id");
        find(evp_pkey_free, "EVP_PKEY_free");
        find(evp_md_ctx_new, "EVP_MD_CTX_new");
        find(evp_md_ctx_free, "EVP_MD_CTX_free");
        find(evp_digest_sign_init, "EVP_DigestSignInit");
        find(evp_digest_sign, "EVP_DigestSign");
        find(evp_sha256, "EVP_sha256");
        find(err_clear_error, "ERR_clear_error");
    }

    bool complete() const {
        return bio_new_mem_buf && bio_free && pem_read_bio_private_key && evp_pkey_get_base_id && evp_pkey_free &&
               evp_md_ctx_new && evp_md_ctx_free && evp_digest_sign_init && evp_digest_sign && evp_sha256 &&
               err_clear_error;
    }
};

// Loaded once, on the first call from any thread; it stays loaded.
const CryptoLibrary& crypto_library() {
    // A function-local static, so it is built once even when several threads call first.
    static const CryptoLibrary library;
    return library;
}

// Never prompts: a key protected by a pass phrase simply does not load.
int no_pass_phrase(char*, int, int, void*) { return -1; }

// Releases on every return path of sign_rs256, including early errors; the OpenSSL free functions
// do nothing on null, so unset members are fine.
struct KeyAndContext {
    const CryptoLibrary& lib;
    EVP_PKEY* key = nullptr;
    EVP_MD_CTX* ctx = nullptr;
    ~KeyAndContext() {
        lib.evp_md_ctx_free(ctx);
        lib.evp_pkey_free(key);
        lib.err_clear_error();  // leave no stale errors on this thread's queue
    }
};

}  // namespace

// Reads a PEM private key, requires an RSA key, and signs data with SHA-256, returning the raw
// signature bytes. A bad or wrong-type key gives invalid_input, and library failures give
// crypto_failure.
Expected<std::string, Error> sign_rs256(std::string_view pem_private_key, std::string_view data) {
    const CryptoLibrary& lib = crypto_library();
    if (!lib.complete()) return unexpected(Error::crypto_failure);
    KeyAndContext res{lib};
    // BIO_new_mem_buf takes an int length, so larger input would not fit.
    if (pem_private_key.size() > static_cast<std::size_t>(INT_MAX))
        return unexpected(Error::invalid_input);
    BIO* bio = lib.bio_new_mem_buf(pem_private_key.data(), static_cast<int>(pem_private_key.size()));
    if (bio == nullptr) return unexpected(Error::crypto_failure);
    // The BIO is freed right after the key is read, because nothing later uses it.
    res.key = lib.pem_read_bio_private_key(bio, nullptr, no_pass_phrase, nullptr);
    lib.bio_free(bio);
    if (res.key == nullptr) return unexpected(Error::invalid_input);
    // Any other key type would sign something that is not RS256 under an RS256 header.
    if (lib.evp_pkey_get_base_id(res.key) != EVP_PKEY_RSA) return unexpected(Error::invalid_input);

    res.ctx = lib.evp_md_ctx_new();
    if (res.ctx == nullptr) return unexpected(Error::crypto_failure);
    // An init failure is blamed on the key, such as an RSA key this digest cannot sign with.
    if (lib.evp_digest_sign_init(res.ctx, nullptr, lib.evp_sha256(), nullptr, res.key) != 1)
        return unexpected(Error::invalid_input);

    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t length = 0;
    // The first call with a null buffer only reports the signature size; the second call writes
    // into a buffer of that size.
    if (lib.evp_digest_sign(res.ctx, nullptr, &length, in, data.size()) != 1)
        return unexpected(Error::crypto_failure);
    std::string signature(length, '\0');
    if (lib.evp_digest_sign(res.ctx, reinterpret_cast<unsigned char*>(signature.data()), &length, in,
                            data.size()) != 1)
        return unexpected(Error::crypto_failure);
    // The second call may report a shorter length than the first, so the string is trimmed to it.
    signature.resize(length);
    return signature;
}

// Builds a compact JWT: base64url(header) "." base64url(claims) is signed, and "."
// base64url(signature) is appended. The JSON texts are used exactly as given.
Expected<std::string, Error> sign_jwt_rs256(std::string_view header_json,
                                            std::string_view claims_json,
                                            std::string_view pem_private_key) {
    std::string signing_input = base64url_encode(header_json);
    signing_input.push_back('.');
    signing_input += base64url_encode(claims_json);
    auto signature = sign_rs256(pem_private_key, signing_input);
    if (!signature) return unexpected(signature.error());
    signing_input.push_back('.');
    signing_input += base64url_encode(*signature);
    return signing_input;
}

// ---------------------------------------------------------------- SigV4

namespace {

std::string_view digest_view(const Digest& d) {
    return {reinterpret_cast<const char*>(d.data()), d.size()};
}

}  // namespace

// Signs a request for SigV4 and returns the headers to send: the caller's headers with lowercased
// names and folded values, the defaults it lacks, and a final Authorization header.
Expected<HeaderList, Error> sigv4_sign(const SigV4Request& request) {
    if (request.access_key_id.empty() || request.secret_access_key.empty())
        return unexpected(Error::missing_credentials);
    // The date stamp in the scope is the first eight characters of amz_date, so shorter text
    // cannot form one.
    if (request.amz_date.size() < 8) return unexpected(Error::invalid_input);
    CanonicalUrl url = canonicalize_url(request.url);
    if (url.host.empty()) return unexpected(Error::invalid_url);

    const std::string payload_hash = to_hex(sha256(request.payload));

    HeaderList list;
    list.reserve(request.headers.size() + 5);
    bool has_host = false, has_date = false, has_content_hash = false, has_token = false;
    // A caller's header of the same name, in any case, takes the place of the default added below.
    for (const auto& [name, value] : request.headers) {
        std::string lower = text::ascii_lower(name);
        has_host |= lower == "host";
        has_date |= lower == "x-amz-date";
        has_content_hash |= lower == "x-amz-content-sha256";
        has_token |= lower == "x-amz-security-token";
        list.emplace_back(std::move(lower), canonical_header_value(value));
    }
    // host, date and payload hash are always signed; the session token is added only when one is
    // set.
    if (!has_host) list.emplace_back("host", url.host);
    if (!has_date) list.emplace_back("x-amz-date", request.amz_date);
    if (!has_content_hash) list.emplace_back("x-amz-content-sha256", payload_hash);
    if (!has_token && !request.session_token.empty())
        list.emplace_back("x-amz-security-token", request.session_token);

    // Stable, so a name given twice keeps the caller's order in what is signed and sent.
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    // Each header is written as "name:value\n" in sorted order; signed_headers joins the names
    // with ';'.
    std::string canonical_headers, signed_headers;
    for (const auto& [name, value] : list) {
        canonical_headers += name;
        canonical_headers.push_back(':');
        canonical_headers += value;
        canonical_headers.push_back('\n');
        if (!signed_headers.empty()) signed_headers.push_back(';');
        signed_headers += name;
    }

    std::string canonical_request;
    canonical_request.reserve(request.method.size() + url.path.size() + url.query.size() +
                              canonical_headers.size() + signed_headers.size() + 70);
    canonical_request += request.method;
    canonical_request += '\n';
    canonical_request += url.path;
    canonical_request += '\n';
    canonical_request += url.query;
    canonical_request += '\n';
    canonical_request += canonical_headers;
    canonical_request += '\n';
    canonical_request += signed_headers;
    canonical_request += '\n';
    canonical_request += payload_hash;

    // The scope is date/region/service/aws4_request, for example with region r and service s:
    // "<date>/r/s/aws4_request".
    const std::string date_stamp = request.amz_date.substr(0, 8);
    const std::string scope =
        date_stamp + "/" + request.region + "/" + request.service + "/aws4_request";
    const std::string string_to_sign = "AWS4-HMAC-SHA256\n" + request.amz_date + "\n" + scope +
                                       "\n" + to_hex(sha256(canonical_request));

    // The signing key is derived step by step: "AWS4" plus the secret keys an HMAC of the date,
    // then each result keys the next HMAC of region, service and "aws4_request".
    Digest k_date = hmac_sha256("AWS4" + request.secret_access_key, date_stamp);
    Digest k_region = hmac_sha256(digest_view(k_date), request.region);
    Digest k_service = hmac_sha256(digest_view(k_region), request.service);
    Digest k_signing = hmac_sha256(digest_view(k_service), "aws4_request");
    const std::string signature = to_hex(hmac_sha256(digest_view(k_signing), string_to_sign));

    // Added after signed_headers is built, so Authorization itself is never one of the signed
    // headers.
    list.emplace_back("Authorization", "AWS4-HMAC-SHA256 Credential=" + request.access_key_id +
                                           "/" + scope + ", SignedHeaders=" + signed_headers +
                                           ", Signature=" + signature);
    return list;
}

}  // namespace vesko::crypto
