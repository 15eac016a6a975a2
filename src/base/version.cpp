#include "base/version.hpp"

#include <cstring>

namespace vesko::version {
namespace {

constexpr char kSemver[] = "0.1.0";
constexpr std::size_t kMaxCommit = 40;  // a whole SHA-1 in hex

// semver() + "+" + the commit once the program gave it, else empty. A fixed
// buffer, so full() may be read from a signal handler (the crash dump).
char with_commit[sizeof kSemver + 1 + kMaxCommit] = {};

bool is_commit(std::string_view text) {
    if (text.empty() || text.size() > kMaxCommit) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

std::uint32_t abi_revision() { return 131; }
const char* semver() { return kSemver; }
const char* full() { return with_commit[0] != '\0' ? with_commit : kSemver; }

void set_build_commit(std::string_view commit) {
    if (!is_commit(commit)) return;
    char* out = with_commit;
    std::memcpy(out, kSemver, sizeof kSemver - 1);
    out += sizeof kSemver - 1;
    *out++ = '+';
    std::memcpy(out, commit.data(), commit.size());
    out[commit.size()] = '\0';
}

}  // namespace vesko::version
