// The bearer token of the headless API: generated from the system's random
// source and stored in an owner-only file named after the bound port, or read
// from a file the user provides, which must be owner-only as well.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/expected.hpp"

namespace vesko::headless {

struct TokenFileRecord {
    std::string token;
    std::string host;
    std::uint16_t port = 0;
    std::uint64_t pid = 0;
    std::string created_at;  // "%Y-%m-%dT%H:%M:%SZ"
};

enum class TokenFileError { not_found, not_private, unreadable, no_usable_token, too_short };

// 64 lower-case hex digits of 32 random bytes; empty when the random source failed.
std::string generate_token();

// <config dir>/headless/serve-<port>.token
std::filesystem::path token_file_path(std::uint16_t port);

// The record as one compact JSON line {"created_at","host","pid","port","token"},
// written owner-only (folders created first). False with `ec` when the file
// could not be written; true with `ec` set when it was written but could not
// be restricted to its owner.
bool write_token_file(const std::filesystem::path& path, const TokenFileRecord& record, std::error_code& ec);

// The token of a user's file: JSON {"token": "..."} or one line of 16 to
// 65536 printable ASCII bytes (no spaces), in an owner-only file.
Expected<std::string, TokenFileError> read_token_file(const std::filesystem::path& path);

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string utc_timestamp();

}  // namespace vesko::headless
