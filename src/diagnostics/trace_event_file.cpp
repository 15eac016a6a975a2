#include "diagnostics/trace_event_file.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "diagnostics/redaction.hpp"
#include "diagnostics/trace.hpp"
#include "diagnostics/trace_check.hpp"
#include "os/environment.hpp"
#include "base/crypto.hpp"
#include "base/path_text.hpp"
#include "base/env_int.hpp"
#include "base/text.hpp"

namespace vesko::trace_file {
namespace {

// Matched anywhere in a key that was lower-cased and had "-" turned into "_",
// so header names such as "X-Api-Key" and "Private-Key" are caught too.
constexpr std::array<std::string_view, 10> kCredentialKeyFragments = {
    "authorization", "api_key", "apikey",     "token",      "password",
    "passwd",        "cookie",  "secret",     "credential", "private_key"};

constexpr std::array<std::string_view, 8> kPayloadKeys = {
    "prompt", "response", "content", "output", "input", "tool_result", "tool_output",
    "training_sample"};

// Whole-event payloads: the data object is summarised as a whole.
constexpr std::array<std::string_view, 4> kPayloadEventTypes = {
    "user_prompt", "tool_result", "model_response", "training_sample"};

constexpr const char* kRedactedMember = "[REDACTED]";
constexpr const char* kRedactedText = "[REDACTED credential-bearing text]";

using vesko::text::ascii_lower;

// A numeric member whose key names a count of tokens ("input_tokens",
// "outputTokens", "token_count"): a count, never a credential.
bool is_token_count(const std::string& normalized_key, const nlohmann::json& value) {
    if (!value.is_number()) return false;
    for (std::string_view fragment : kCredentialKeyFragments) {
        if (fragment != "token" && normalized_key.find(fragment) != std::string::npos) return false;
    }
    auto ends_with = [&](std::string_view tail) {
        return normalized_key.size() >= tail.size() &&
               normalized_key.compare(normalized_key.size() - tail.size(), tail.size(), tail) == 0;
    };
    return ends_with("tokens") || ends_with("token_count");
}

std::string normalize_key(std::string_view key) {
    std::string k = ascii_lower(key);
    for (char& c : k) {
        if (c == '-') c = '_';
    }
    return k;
}

bool is_payload_event_type(std::string_view type) {
    for (std::string_view t : kPayloadEventTypes) {
        if (type == t) return true;
    }
    return false;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The summary of a payload, taken over its credential-scrubbed form so that
// neither the length nor the digest depends on a secret inside it.
nlohmann::json summarize_scrubbed(const nlohmann::json& value) {
    return summarize_payload(scrub(value, true));
}

nlohmann::json build_record(std::string_view type, const nlohmann::json& data) {
    if (!data.is_object()) return nlohmann::json::object();
    if (env_flag_on("VESKO_TRACE_FULL_PAYLOAD")) return scrub(data, true);
    if (!is_payload_event_type(type)) return scrub(data, false);
    nlohmann::json record = summarize_scrubbed(data);
    if (type == "tool_result") record[kOutputErrorFlag] = looks_like_error(tool_output_text(data));
    return record;
}

}  // namespace

bool is_payload_key(std::string_view key) {
    std::string k = ascii_lower(key);
    for (std::string_view p : kPayloadKeys) {
        if (k == p) return true;
    }
    return false;
}

bool is_credential_key(std::string_view key) {
    std::string k = normalize_key(key);
    for (std::string_view fragment : kCredentialKeyFragments) {
        if (k.find(fragment) != std::string::npos) return true;
    }
    return false;
}

bool is_credential_bearing(std::string_view text) { return redaction::is_credential_bearing(text); }

nlohmann::json summarize_payload(const nlohmann::json& value) {
    std::string text = vesko::text::safe_json_dump(value, -1);
    nlohmann::json summary = nlohmann::json::object();
    summary["byte_length"] = static_cast<std::uint64_t>(text.size());
    summary["redacted"] = true;
    summary["sha256"] = vesko::crypto::to_hex(vesko::crypto::sha256(text));
    return summary;
}

nlohmann::json scrub(const nlohmann::json& value, bool full) {
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string& key = it.key();
            std::string k = normalize_key(key);
            if (is_credential_key(key) && !is_token_count(k, it.value())) {
                out[key] = kRedactedMember;
            } else if (!full && is_payload_key(key)) {
                out[key] = summarize_scrubbed(it.value());
            } else {
                out[key] = scrub(it.value(), full);
            }
        }
        return out;
    }
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& element : value) out.push_back(scrub(element, full));
        return out;
    }
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (is_credential_bearing(text)) return kRedactedText;
        // A session's own credentials are masked whatever their shape.
        if (redaction::any_secret_registered()) return redaction::mask_registered_secrets(text);
    }
    return value;
}

TraceFile& TraceFile::instance() {
    // Never destroyed, so events written from late static destructors still
    // find the object.
    static TraceFile* const file = [] {
        auto* f = new TraceFile();
        std::string path;
        if (vesko::os::get_env("VESKO_TRACE_FILE", path) && !path.empty()) f->open(path);
        return f;
    }();
    return *file;
}

void TraceFile::open(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::error_code ec;
    std::filesystem::path parent = vesko::utf8_path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    vesko::os::FileHandle handle;
    // Owner-only, as the trace log: with full payloads the file holds
    // prompts, model replies and tool output.
    int err = vesko::os::open_for_append(path, 0600, handle);
    if (err == 0) {
        file_ = std::move(handle);
        failed_ = false;
    }
    open_ = err == 0 && file_.is_open();
}

bool TraceFile::is_open() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

void TraceFile::write(std::string_view type, const nlohmann::json& data) noexcept {
    try {
        if (!is_open()) return;
        nlohmann::json record = build_record(type, data);
        record["type"] = std::string(type);
        std::uint64_t repaired = vesko::text::sanitize_json_utf8(record);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!open_ || failed_) return;
            record["ts"] = now_ms();
            std::string line = vesko::text::safe_json_dump(record, -1);
            line.push_back('\n');
            // One write of the whole line to a file opened for appending.
            if (vesko::os::write_all(file_.fd(), line.data(), line.size()) != 0) failed_ = true;
        }
        if (repaired > 0 && vesko::trace::enabled(3)) {
            vesko::trace::log(3, "trace.utf8",
                              "recovered " + std::to_string(repaired) +
                                  " invalid UTF-8 byte sequence(s) from trace event");
        }
    } catch (...) {
        // Out of memory while building the line: the event is lost.
    }
}

void write_event(std::string_view type, const nlohmann::json& data) noexcept {
    try {
        TraceFile::instance().write(type, data);
    } catch (...) {
    }
}

}  // namespace vesko::trace_file
