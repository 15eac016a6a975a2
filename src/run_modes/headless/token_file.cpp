/*
 * Creates, places, writes and reads the bearer token file of the headless API. A generated token
 * is the hex form of 32 random bytes. It is written as one JSON line through the owner-only
 * writer. Reading a user's file runs in a fixed order: existence, file kind, owner-only
 * permissions, size, then content. Each failure maps to one TokenFileError, which serve turns into
 * a message.
 */
#include "run_modes/headless/token_file.hpp"

#include <ctime>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/path_text.hpp"
#include "cli/shared_helpers.hpp"
#include "diagnostics/secure_file.hpp"
#include "os/security.hpp"

namespace vesko::headless {

namespace fs = std::filesystem;

namespace {

// One byte more than this is read, so a file that grew after its size was checked is still
// refused.
constexpr std::uintmax_t kMaxTokenFileBytes = 65536;

bool printable_token(const std::string& token) {
    for (const char c : token) {
        const auto u = static_cast<unsigned char>(c);
        // Accepts bytes 33 to 126 only, so spaces, control bytes and non-ASCII bytes all reject
        // the token.
        if (u < 33 || u > 126) return false;
    }
    return true;
}

}  // namespace

std::string generate_token() {
    std::string bytes(32, '\0');
    // A nonzero result is a failure, and the empty return tells run_serve not to start.
    if (vesko::os::random_bytes(bytes.data(), bytes.size()) != 0) return {};
    return vesko::crypto::to_hex(bytes);
}

fs::path token_file_path(std::uint16_t port) {
    // For example, port 8080 gives <config dir>/headless/serve-8080.token.
    return utf8_path(vesko::config_dir()) / "headless" / ("serve-" + std::to_string(port) + ".token");
}

std::string utc_timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // Broken down as UTC, so the trailing "Z" in the format is correct.
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

bool write_token_file(const fs::path& path, const TokenFileRecord& record, std::error_code& ec) {
    ec.clear();
    std::string content;
    try {
        std::error_code ignored;
        // An error here is ignored; a missing folder then shows up as a failed write below.
        fs::create_directories(path.parent_path(), ignored);
        nlohmann::json j = {{"created_at", record.created_at},
                            {"host", record.host},
                            {"pid", record.pid},
                            {"port", record.port},
                            {"token", record.token}};
        content = j.dump() + "\n";
    } catch (...) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    return vesko::secure_file::write_owner_only(path, content, ec);
}

Expected<std::string, TokenFileError> read_token_file(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // A missing file is not treated as unreadable here, so the next check can report it as
    // not_found.
    if (ec && ec != std::errc::no_such_file_or_directory) return unexpected(TokenFileError::unreadable);
    if (!fs::exists(status)) return unexpected(TokenFileError::not_found);
    if (!fs::is_regular_file(status)) return unexpected(TokenFileError::unreadable);
    if (!vesko::secure_file::is_owner_only(path, ec)) {
        // A failed check reports unreadable; a check that worked but found other readers reports
        // not_private.
        return unexpected(ec ? TokenFileError::unreadable : TokenFileError::not_private);
    }
    const auto size = fs::file_size(path, ec);
    if (ec) return unexpected(TokenFileError::unreadable);
    if (size > kMaxTokenFileBytes) return unexpected(TokenFileError::no_usable_token);
    std::ifstream in(path, std::ios::binary);
    if (!in) return unexpected(TokenFileError::unreadable);
    std::string text(kMaxTokenFileBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return unexpected(TokenFileError::unreadable);
    // gcount is the number of bytes actually read, so the string shrinks to the file's content.
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxTokenFileBytes) return unexpected(TokenFileError::no_usable_token);

    // A leading UTF-8 byte order mark is dropped so a file saved by an editor still parses.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    const char* blanks = " \t\n\v\f\r";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return unexpected(TokenFileError::no_usable_token);
    // Trims blanks at both ends, so "  abc\n" becomes "abc".
    text = text.substr(first, text.find_last_not_of(blanks) - first + 1);

    std::string token;
    if (text.front() == '{') {
        // Parsing without exceptions: malformed JSON comes back discarded.
        const auto j = nlohmann::json::parse(text, nullptr, false);
        if (j.is_discarded() || !j.is_object()) return unexpected(TokenFileError::no_usable_token);
        const auto it = j.find("token");
        if (it == j.end() || !it->is_string()) return unexpected(TokenFileError::no_usable_token);
        token = it->get<std::string>();
    } else {
        // After trimming, an inner line break means more than one line, which is refused.
        if (text.find_first_of("\r\n") != std::string::npos) return unexpected(TokenFileError::no_usable_token);
        token = text;
    }
    // Length is checked before characters, so a short token with a space reports too_short.
    if (token.size() < 16) return unexpected(TokenFileError::too_short);
    if (!printable_token(token)) return unexpected(TokenFileError::no_usable_token);
    return token;
}

}  // namespace vesko::headless
