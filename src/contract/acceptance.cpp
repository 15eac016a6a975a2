/*
 * Judges each acceptance criterion of an envelope by its kind. Run-level kinds read the success
 * flag or the usage counts, output kinds read the JSON output as text or through a JSON pointer,
 * and file kinds build an Artifact that prefers the caller's record of a target over the file
 * system. evaluate_acceptance calls judge once per criterion and turns any exception into a failed
 * check. task_fan_in_to_json orders a batch's results and folds their acceptance into one verdict.
 */
#include "contract/acceptance.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "base/path_text.hpp"
#include "documents/pdf_writer.hpp"
#include "platform/fs.hpp"

namespace vesko::contract {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Strings give their raw value; anything else gives its compact JSON text with invalid UTF-8
// replaced, so an expected 42 is sought as "42".
std::string text_of(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// An empty needle is found in everything, so a criterion without expected text passes.
bool contains(std::string_view haystack, std::string_view needle) {
    return needle.empty() || haystack.find(needle) != std::string_view::npos;
}

// An integer expectation is a minimum (expected 3: measured 3 passes, 2 fails); anything else,
// whether absent, fractional or text, asks only for a measured value above zero.
bool threshold(const json& expected, std::int64_t measured) {
    if (expected.is_number_integer()) {
        const std::int64_t want = expected.is_number_unsigned() ? static_cast<std::int64_t>(expected.get<std::uint64_t>())
                                                                : expected.get<std::int64_t>();
        return measured >= want;
    }
    return measured > 0;
}

// What the artifacts object and the file system tell about one target.
class Artifact {
public:
    // The record is the object at files[target]; record_ points into `artifacts`, which must
    // outlive this Artifact. A record's "path" is used as written, while the bare target is joined
    // under "base_dir" only when relative.
    Artifact(const json& artifacts, const std::string& target) {
        if (artifacts.is_object()) {
            const auto files = artifacts.find("files");
            if (files != artifacts.end() && files->is_object()) {
                const auto rec = files->find(target);
                if (rec != files->end() && rec->is_object()) record_ = &*rec;
            }
        }
        if (record_ != nullptr && record_->contains("path") && (*record_)["path"].is_string()) {
            path_ = vesko::utf8_path((*record_)["path"].get<std::string>());
        } else {
            path_ = vesko::utf8_path(target);
            if (path_.is_relative() && artifacts.is_object() && artifacts.contains("base_dir") &&
                artifacts["base_dir"].is_string()) {
                path_ = vesko::utf8_path(artifacts["base_dir"].get<std::string>()) / path_;
            }
        }
    }

    bool exists() const {
        // A recorded "exists" that is not a boolean makes get throw, which fails the criterion.
        if (record_ != nullptr && record_->contains("exists")) return (*record_)["exists"].get<bool>();
        return regular_size().has_value();
    }
    std::int64_t bytes() const {
        if (record_ != nullptr && record_->contains("bytes")) return (*record_)["bytes"].get<std::int64_t>();
        return static_cast<std::int64_t>(regular_size().value_or(0));
    }
    std::string content() const {
        if (record_ != nullptr && record_->contains("content") && (*record_)["content"].is_string()) {
            return (*record_)["content"].get<std::string>();
        }
        // A failed read gives empty text.
        return vesko::fs::read_regular_file(vesko::path_utf8(path_), kMaxArtifactBytes).value_or(std::string());
    }
    std::int64_t pages() const {
        if (record_ != nullptr && record_->contains("pages")) return (*record_)["pages"].get<std::int64_t>();
        // Without a recorded page count, pages are counted in content(), so a recorded "content"
        // is counted instead of the file.
        return count_pdf_pages(content());
    }

private:
    // The size of a regular file (links followed); nothing for anything else.
    std::optional<std::uintmax_t> regular_size() const {
        std::error_code ec;
        const fs::file_status st = fs::status(path_, ec);
        if (ec || !fs::is_regular_file(st)) return std::nullopt;
        const std::uintmax_t size = fs::file_size(path_, ec);
        if (ec) return std::nullopt;
        return size;
    }

    const json* record_ = nullptr;
    fs::path path_;
};

// `found` is written only when the pointer resolves, so callers read it only after a true result.
bool pointer_lookup(const json& output, const std::string& target, const json** found) {
    const json::json_pointer ptr(target);  // throws on a malformed pointer
    if (!output.contains(ptr)) return false;
    *found = &output.at(ptr);
    return true;
}

// A missing usage object or key counts as zero; a present count that is not a number throws.
std::int64_t usage_count(const json& usage, const char* key) {
    if (!usage.is_object()) return 0;
    const auto it = usage.find(key);
    if (it == usage.end()) return 0;
    return it->get<std::int64_t>();
}

bool judge(const AcceptanceCriterion& c, const json& output, bool execution_ok, const json& usage,
           const json& artifacts) {
    const std::string& kind = c.kind;
    if (kind == "execution_ok") return execution_ok;
    // For the output, null and an empty object or array fail, and every other value, even an empty
    // string or zero, passes; with source "artifact" the target's byte count must be positive.
    if (kind == "non_empty") {
        if (c.source == "artifact") return Artifact(artifacts, c.target).bytes() > 0;
        if (output.is_null()) return false;
        if (output.is_object() || output.is_array()) return !output.empty();
        return true;
    }
    if (kind == "contains") {
        const std::string needle = text_of(c.expected);
        if (c.source == "artifact") return contains(Artifact(artifacts, c.target).content(), needle);
        return contains(text_of(output), needle);
    }
    if (kind == "json_pointer_equals") {
        const json* found = nullptr;
        return pointer_lookup(output, c.target, &found) && *found == c.expected;
    }
    if (kind == "used_mcp") return usage.is_object() && usage_count(usage, "mcp_calls") > 0;
    if (kind == "used_tool") {
        std::int64_t sum = 0;
        if (usage.is_object()) {
            const auto calls = usage.find("tool_calls");
            if (calls != usage.end() && calls->is_object()) {
                for (const auto& [name, count] : calls->items()) {
                    // Counts of every tool whose name starts with the target are summed, skipping
                    // non-integer counts: target "web_" over {"web_search": 2, "web_fetch": 1,
                    // "shell": 5} gives 3. An empty target matches every tool.
                    if (name.rfind(c.target, 0) == 0 && count.is_number_integer()) sum += count.get<std::int64_t>();
                }
            }
        }
        return threshold(c.expected, sum);
    }
    if (kind == "min_tool_calls") return threshold(c.expected, usage_count(usage, "total"));
    if (kind == "file_exists") return Artifact(artifacts, c.target).exists();
    if (kind == "file_non_empty") return Artifact(artifacts, c.target).bytes() > 0;
    if (kind == "file_contains") return contains(Artifact(artifacts, c.target).content(), text_of(c.expected));
    if (kind == "min_bytes") return threshold(c.expected, Artifact(artifacts, c.target).bytes());
    if (kind == "markdown_heading") {
        const std::string needle = text_of(c.expected);
        const std::string content = Artifact(artifacts, c.target).content();
        // Scans line by line for a line whose first non-blank character is '#' and which contains
        // the needle anywhere, the '#' included; empty content yields one empty line and fails.
        std::size_t start = 0;
        while (start <= content.size()) {
            std::size_t end = content.find('\n', start);
            if (end == std::string::npos) end = content.size();
            const std::string_view line(content.data() + start, end - start);
            const std::size_t first = line.find_first_not_of(" \t");
            if (first != std::string_view::npos && line[first] == '#' && contains(line, needle)) return true;
            // Breaking at the last line keeps start from passing the end; a trailing newline still
            // yields one empty final line.
            if (end == content.size()) break;
            start = end + 1;
        }
        return false;
    }
    if (kind == "pdf_pages_gte") return threshold(c.expected, Artifact(artifacts, c.target).pages());
    // "json_pointer_exists" and any kind an unvalidated envelope carries.
    const json* found = nullptr;
    return pointer_lookup(output, c.target, &found);
}

}  // namespace

AcceptanceReport evaluate_acceptance(const TaskEnvelope& envelope, const json& output, bool execution_ok,
                                     const json& usage, const json& artifacts) {
    AcceptanceReport report;
    for (const AcceptanceCriterion& c : envelope.acceptance) {
        bool passed = false;
        // Any exception from judge, such as an ill-typed record field, a non-numeric usage count
        // or a malformed pointer, fails just this criterion and the loop goes on; checks keep the
        // envelope's order.
        try {
            passed = judge(c, output, execution_ok, usage, artifacts);
        } catch (...) {
            passed = false;
        }
        report.checks.push_back({c.id, passed, c.required, passed ? "criterion satisfied" : "criterion not satisfied"});
    }
    return report;
}

std::int64_t count_pdf_pages(std::string_view data) { return vesko::pdf::count_pages(data); }

json task_fan_in_to_json(std::vector<TaskResult> results) {
    // Stable sorting keeps results with equal task ids in their given order; an empty batch is
    // accepted with an empty list.
    std::stable_sort(results.begin(), results.end(),
                     [](const TaskResult& a, const TaskResult& b) { return a.task_id < b.task_id; });
    bool accepted = true;
    json list = json::array();
    for (const TaskResult& r : results) {
        accepted = accepted && r.accepted();
        list.push_back(task_result_to_json(r));
    }
    return json{{"accepted", accepted}, {"results", std::move(list)}};
}

}  // namespace vesko::contract
