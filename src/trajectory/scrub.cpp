/*
 * Produces the copy of a record that leaves the process: scrub_record copies the record and runs
 * one Scrubber over its free-text fields and JSON values. In each string, secrets are redacted
 * first, then auto-names and hexadecimal addresses are replaced by numbered labels. One Scrubber
 * serves a whole record, so a token keeps the same label across all fields, and numbering restarts
 * with each record.
 */
#include <cstring>

#include "base/secret_scan.hpp"
#include "diagnostics/redaction.hpp"
#include "trajectory/record.hpp"

namespace vesko::trajectory {
namespace {

const char* const kAutoNamePrefixes[] = {"sub_", "loc_", "off_",   "unk_",  "byte_",
                                         "word_", "dword_", "qword_", "flt_", "dbl_"};
const char kRedacted[] = "\u00abREDACTED\u00bb";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string redact_secrets(const std::string& input) {
    std::string out = secrets::mask(input, secrets::find(input), secrets::Cut::whole, kRedacted);
    return redaction::any_secret_registered() ? redaction::mask_registered_secrets(out) : out;
}

std::string Scrubber::label_for(std::unordered_map<std::string, unsigned>& map, const std::string& token,
                                const char* prefix) {
    const auto it = map.find(token);
    // A new token gets the current map size as its index, so labels count up from 0 in first-seen
    // order. For example, "0x401000 0x402000 0x401000" becomes "ADDR_0 ADDR_1 ADDR_0".
    const unsigned index = it != map.end() ? it->second : map.emplace(token, static_cast<unsigned>(map.size())).first->second;
    return std::string(prefix) + std::to_string(index);
}

std::string Scrubber::scrub_text(const std::string& input) {
    // Redaction runs before labelling, so hex runs inside a secret are masked away instead of
    // being turned into labels.
    const std::string text = redact_ ? redact_secrets(input) : input;
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (mask_auto_names_) {
            bool matched = false;
            for (const char* p : kAutoNamePrefixes) {
                const std::size_t plen = std::strlen(p);
                // A prefix counts only when at least one hex digit follows it. The run of hex
                // digits is then consumed greedily, so "sub_401a2b" becomes one FUNC_ label, while
                // a bare "sub_" is copied unchanged.
                if (text.compare(i, plen, p) != 0 || i + plen >= text.size() || !is_hex(text[i + plen])) continue;
                std::size_t end = i + plen;
                while (end < text.size() && is_hex(text[end])) ++end;
                out += label_for(names_, text.substr(i, end - i), "FUNC_");
                i = end;
                matched = true;
                break;
            }
            // At each position auto-names are tried before addresses; a character that matches
            // neither is copied one byte at a time.
            if (matched) continue;
        }
        // Needs 0x or 0X followed by a hex digit; a lone "0x" stays as text.
        if (mask_addresses_ && text[i] == '0' && i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
            is_hex(text[i + 2])) {
            std::size_t end = i + 2;
            while (end < text.size() && is_hex(text[end])) ++end;
            out += label_for(addresses_, text.substr(i, end - i), "ADDR_");
            i = end;
            continue;
        }
        out += text[i++];
    }
    return out;
}

void Scrubber::scrub_json(nlohmann::json& value) {
    if (value.is_string()) {
        value = scrub_text(value.get<std::string>());
    } else if (value.is_array() || value.is_object()) {
        // Only string values change; object keys, numbers, booleans and null pass through
        // untouched.
        for (auto& v : value) scrub_json(v);
    }
}

Record scrub_record(const Record& record, bool mask_addresses, bool mask_auto_names, bool redact) {
    // traj_id, binary_sha256, the timestamp and family hash, observation hashes and the verifier
    // fields are not in the list below and pass through unchanged.
    Record r = record;
    Scrubber s(mask_addresses, mask_auto_names, redact);
    const auto text = [&](std::string& t) { t = s.scrub_text(t); };
    const auto list = [&](std::vector<std::string>& l) {
        for (auto& t : l) text(t);
    };
    text(r.task.type);
    text(r.task.goal);
    text(r.task.target.arch);
    text(r.task.target.os);
    text(r.task.target.image_base);
    text(r.task.target.module);
    text(r.header.agent_version);
    text(r.header.model_version);
    text(r.header.session_id);
    text(r.header.source);
    text(r.header.privacy_class);
    text(r.header.tool_schema_version);
    list(r.header.lineage);
    for (auto& [k, v] : r.header.tool_versions) text(v);
    for (auto& step : r.steps) {
        text(step.think);
        text(step.rationale_summary);
        list(step.hypotheses);
        list(step.missing_evidence);
        list(step.evidence_ids);
        s.scrub_json(step.action.args);
        text(step.observation.content);
        text(step.observation.content_ref);
        s.scrub_json(step.extra);
    }
    text(r.answer.text);
    s.scrub_json(r.answer.structured);
    list(r.answer.evidence_ids);
    s.scrub_json(r.outcome.ground_truth);
    s.scrub_json(r.outcome.evidence);
    s.scrub_json(r.outcome.metrics);
    list(r.tags);
    return r;
}

}  // namespace vesko::trajectory
