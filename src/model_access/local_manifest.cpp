#include "model_access/local_manifest.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <string_view>

#include "platform/fs.hpp"

namespace vesko::model_catalog {
namespace {

const std::string& value_of(const std::map<std::string, std::string>& keys, const char* key) {
    static const std::string empty;
    auto it = keys.find(key);
    return it != keys.end() ? it->second : empty;
}

// Decimal 64-bit integer: leading white space and a sign accepted, trailing
// text ignored; false without digits or out of range.
bool parse_int64(const std::string& text, std::int64_t& out) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) return false;
    out = static_cast<std::int64_t>(v);
    return true;
}

}  // namespace

LocalManifest load_local_manifest(const std::string& path) {
    LocalManifest m;
    // The path may come from the project's .env.local: a named pipe or a
    // device (/dev/zero) there is refused like a file that cannot be opened,
    // rather than holding the start or being read without end.
    auto content = vesko::fs::read_regular_file(path, std::numeric_limits<std::uint64_t>::max());
    if (!content) {
        m.error = "cannot open model manifest: " + path;
        return m;
    }
    std::map<std::string, std::string> keys;
    std::string_view rest = *content;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            m.error = "malformed model manifest";
            return m;
        }
        keys[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    for (const char* key : {"lm_model_manifest", "architecture", "model_version", "tokenizer_hash"}) {
        if (value_of(keys, key).empty()) {
            m.error = "model manifest missing identity fields";
            return m;
        }
    }
    m.architecture = value_of(keys, "architecture");
    m.model_version = value_of(keys, "model_version");
    m.tokenizer_hash = value_of(keys, "tokenizer_hash");
    m.dtype = value_of(keys, "dtype");
    m.quantization = value_of(keys, "quantization");
    auto ctx = keys.find("max_context");
    std::int64_t max_context = 0;
    if (ctx == keys.end() || !parse_int64(ctx->second, max_context) || max_context <= 0) {
        m.error = "invalid max_context";
        return m;
    }
    m.max_context = max_context;
    m.ok = true;
    return m;
}

}  // namespace vesko::model_catalog
