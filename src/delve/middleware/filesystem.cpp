/*
 * Builds the file tools as function tools whose lambdas share one backend, read their JSON
 * arguments, call the backend and turn its result or error into text for the model.
 * FilesystemMiddleware checks once, in its constructor, whether the backend can run commands;
 * tools() then adds "execute" only in that case and takes each description from the overrides or
 * the built-in text. transform_tools wraps each tool of the agent in OffloadingTool. That wrapper
 * passes calls through to the inner tool and, for tools outside the six exempt file tools, swaps a
 * result above the byte threshold for the preview text that offload_result returns after writing
 * the whole result to the same backend.
 */
#include "delve/middleware/filesystem.hpp"

#include <set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "delve/backends/file_data.hpp"
#include "delve/backends/media.hpp"
#include "delve/backends/state_backend.hpp"

namespace delve::middleware {

namespace {

using backends::BackendProtocol;

// The schema sets additionalProperties to false, so it declares no keys beyond those in
// properties.
json object_schema(json properties, json required) {
    return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)},
                {"additionalProperties", false}};
}

// Reads a present key by the JSON library's conversion rules (throws on a wrong type).
template <typename T>
T arg(const json& args, const char* key, T fallback) {
    // The JSON library's find returns end() for arguments that are not an object, so such
    // arguments get every fallback instead of throwing.
    auto it = args.find(key);
    if (it == args.end()) return fallback;
    return it->get<T>();
}

// A name missing from the overrides keeps the built-in description, so overriding one tool leaves
// the others unchanged.
std::string describe(const std::map<std::string, std::string>& overrides, const std::string& name,
                     const char* builtin) {
    auto it = overrides.find(name);
    return it != overrides.end() ? it->second : std::string(builtin);
}

// These results are never offloaded. A large read_file page would otherwise be written to a file
// whose read-back was offloaded again. The function-local static is built once, on first use.
const std::set<std::string>& exempt_tools() {
    static const std::set<std::string> names{"ls", "glob", "grep", "read_file", "edit_file", "write_file"};
    return names;
}

corvane::ToolPtr make_ls_tool(std::shared_ptr<BackendProtocol> backend, std::string description) {
    json schema = object_schema({{"path", {{"type", "string"}, {"description", "Absolute directory path."}}}}, {"path"});
    return std::make_shared<corvane::FunctionTool>(
        "ls", std::move(description),
        [backend](const json& args) -> std::string {
            // "/" is used only when the key is absent; an empty string is passed to the backend as
            // it is.
            const std::string path = arg<std::string>(args, "path", "/");
            auto result = backend->ls_info(path);
            if (result.error) return "Error: " + *result.error;
            if (result.entries.empty()) return "(empty directory: " + path + ")";
            std::string out;
            for (const auto& entry : result.entries) {
                if (!out.empty()) out += '\n';
                out += entry.path;
                // Directories get one trailing slash, so "/src" becomes "/src/" and "/src/" stays
                // as it is. An unset is_dir counts as a file.
                if (entry.is_dir.value_or(false) && (entry.path.empty() || entry.path.back() != '/')) out += '/';
            }
            return out;
        },
        std::move(schema));
}

// Returns the result as a JSON string: a short text plus a block holding the whole file as base64.
// The kind comes from the first matching test in the order image, audio, video, PDF (as "file"),
// otherwise "text". An unknown MIME type becomes application/octet-stream, and missing content
// encodes as an empty string.
std::string multimodal_result(const std::string& path, const backends::FileDownloadResponse& file) {
    const std::string mime = backends::mime_type_for_path(path).value_or("application/octet-stream");
    const char* kind = backends::is_image_path(path)   ? "image"
                       : backends::is_audio_path(path) ? "audio"
                       : backends::is_video_path(path) ? "video"
                       : backends::is_pdf_path(path)   ? "file"
                                                       : "text";
    json block{{"type", kind}, {"mime_type", mime}, {"base64", backends::base64_encode(file.content.value_or(""))},
               {"path", path}};
    json out{{"content", fmt::format("[multimodal {} content from {}]", kind, path)}, {"_multimodal_block", block}};
    return out.dump();
}

corvane::ToolPtr make_read_file_tool(std::shared_ptr<BackendProtocol> backend, std::string description) {
    json schema = object_schema(
        {{"file_path", {{"type", "string"}, {"description", "Absolute file path. Must start with /."}}},
         {"offset", {{"type", "integer"}, {"default", 0}, {"description", "0-indexed line offset."}}},
         {"limit", {{"type", "integer"}, {"default", 2000}, {"description", "Max lines to read."}}}},
        {"file_path"});
    return std::make_shared<corvane::FunctionTool>(
        "read_file", std::move(description),
        [backend](const json& args) -> std::string {
            const std::string file_path = arg<std::string>(args, "file_path", "");
            const auto offset = arg<std::int32_t>(args, "offset", 0);
            const auto limit = arg<std::int32_t>(args, "limit", 2000);
            if (file_path.empty()) return "Error: file_path is required.";
            // The one-line probe surfaces the backend's own error for a missing or refused file
            // before any download is tried.
            if (backends::is_multimodal_path(file_path)) {
                auto probe = backend->read(file_path, 0, 1);
                if (probe.error) return "Error: " + *probe.error;
                // The whole bytes: the line window would drop a final line feed.
                auto files = backend->download_files({file_path});
                // An empty download list and a failed first entry both end as an error, the first
                // with a fixed message.
                if (files.empty() || files[0].error) {
                    return "Error: " + (files.empty() ? std::string("download failed") : *files[0].error);
                }
                return multimodal_result(file_path, files[0]);
            }
            auto result = backend->read(file_path, offset, limit);
            if (result.error) return "Error: " + *result.error;
            const std::string content = result.file_data ? result.file_data->content : std::string();
            // When the helper yields a reminder for this content, the model gets that text in
            // place of a numbered listing.
            if (auto reminder = backends::empty_content_reminder(content)) return *reminder;
            // A negative offset reads from the first line, so numbering starts at 1 too.
            const std::int64_t first = static_cast<std::int64_t>(std::max<std::int32_t>(offset, 0)) + 1;
            // The clamp stops an offset of INT32_MAX from overflowing when 1 is added. Offset 10
            // gives a first line numbered 11; offset -5 gives 1.
            return backends::format_content_with_line_numbers(content, static_cast<std::int32_t>(std::min<std::int64_t>(first, INT32_MAX)));
        },
        std::move(schema));
}

corvane::ToolPtr make_write_file_tool(std::shared_ptr<BackendProtocol> backend, std::string description) {
    json schema = object_schema({{"file_path", {{"type", "string"}}}, {"content", {{"type", "string"}}}},
                                {"file_path", "content"});
    return std::make_shared<corvane::FunctionTool>(
        "write_file", std::move(description),
        [backend](const json& args) -> std::string {
            // Only the path is required: a missing "content" writes an empty file. The reported
            // size is the byte count of the content sent.
            const std::string file_path = arg<std::string>(args, "file_path", "");
            const std::string content = arg<std::string>(args, "content", "");
            if (file_path.empty()) return "Error: file_path is required.";
            auto result = backend->write(file_path, content);
            if (result.error) return "Error: " + *result.error;
            return "File written: " + result.path.value_or(file_path) + " (" + std::to_string(content.size()) + " bytes)";
        },
        std::move(schema));
}

corvane::ToolPtr make_edit_file_tool(std::shared_ptr<BackendProtocol> backend, std::string description) {
    json schema = object_schema({{"file_path", {{"type", "string"}}},
                                 {"old_string", {{"type", "string"}}},
                                 {"new_string", {{"type", "string"}}},
                                 {"replace_all", {{"type", "boolean"}, {"default", false}}}},
                                {"file_path", "old_string", "new_string"});
    return std::make_shared<corvane::FunctionTool>(
        "edit_file", std::move(description),
        [backend](const json& args) -> std::string {
            const std::string file_path = arg<std::string>(args, "file_path", "");
            const std::string old_string = arg<std::string>(args, "old_string", "");
            const std::string new_string = arg<std::string>(args, "new_string", "");
            const bool replace_all = arg<bool>(args, "replace_all", false);
            // An empty old_string is refused here, before the backend. An empty new_string is
            // accepted and deletes the match.
            if (file_path.empty() || old_string.empty()) return "Error: file_path and old_string are required.";
            auto result = backend->edit(file_path, old_string, new_string, replace_all);
            if (result.error) return "Error: " + *result.error;
            const std::int32_t n = result.occurrences.value_or(0);
            // The count takes a plural ending: 1 gives "1 occurrence", while 0 or 3 give
            // "occurrences". A count the backend leaves unset shows as 0.
            return fmt::format("Edited {} ({} occurrence{})", result.path.value_or(file_path), n, n == 1 ? "" : "s");
        },
        std::move(schema));
}

corvane::ToolPtr make_glob_tool(std::shared_ptr<BackendProtocol> backend, std::string description) {
    json schema = object_schema({{"pattern", {{"type", "string"}}}, {"path", {{"type", "string"}, {"default", "/"}}}},
                                {"pattern"});
    return std::make_shared<corvane::FunctionTool>(
        "glob", std::move(description),
        [backend](const json& args) -> std::string {
            const std::string pattern = arg<std::string>(args, "pattern", "");
            // Paths are printed one per line, in the order the backend returns them.
            const std::string path = arg<std::string>(args, "path", "/");
            if (pattern.empty()) return "Error: pattern is required.";
            auto result = backend->glob(pattern, path);
            if (result.error) return "Error: " + *result.error;
            if (result.entries.empty()) return "(no matches)";
            std::string out;
            for (const auto& entry : result.entries) {
                if (!out.empty()) out += '\n';
                out += entry.path;
            }
            return out;
        },
        std::move(schema));
}

corvane::ToolPtr make_grep_tool(std::shared_ptr<BackendProtocol> backend, std::string description) {
    json schema = object_schema(
        {{"pattern", {{"type", "string"}}},
         {"path", {{"type", "string"}}},
         {"glob", {{"type", "string"}, {"description", "Glob filter on file basename."}}},
         {"output_mode",
          {{"type", "string"}, {"enum", {"files_with_matches", "content", "count"}}, {"default", "files_with_matches"}}}},
        {"pattern"});
    return std::make_shared<corvane::FunctionTool>(
        "grep", std::move(description),
        [backend](const json& args) -> std::string {
            const std::string pattern = arg<std::string>(args, "pattern", "");
            const std::string path = arg<std::string>(args, "path", "");
            const std::string glob = arg<std::string>(args, "glob", "");
            const std::string mode = arg<std::string>(args, "output_mode", "files_with_matches");
            if (pattern.empty()) return "Error: pattern is required.";
            // Empty path and glob become nullopt, meaning no scope and no filter. The views point
            // into locals that outlive the call.
            auto result = backend->grep(pattern, path.empty() ? std::nullopt : std::optional<std::string_view>(path),
                                        glob.empty() ? std::nullopt : std::optional<std::string_view>(glob));
            if (result.error) return "Error: " + *result.error;
            // The no-match text is chosen before the output mode, so it is the same in every mode.
            if (result.matches.empty()) return "No matches found";
            // Any output_mode other than "content" or "count", even a misspelt one, falls back to
            // files_with_matches.
            const auto output = mode == "content" ? backends::GrepOutputMode::content
                                : mode == "count" ? backends::GrepOutputMode::count
                                                  : backends::GrepOutputMode::files_with_matches;
            return backends::format_grep_matches(result.matches, output);
        },
        std::move(schema));
}

corvane::ToolPtr make_execute_tool(std::shared_ptr<backends::SandboxBackendProtocol> sandbox, std::string description) {
    json schema = object_schema(
        {{"command", {{"type", "string"}}},
         {"timeout_seconds", {{"type", "integer"}, {"description", "Optional, default backend setting."}}}},
        {"command"});
    return std::make_shared<corvane::FunctionTool>(
        "execute", std::move(description),
        [sandbox](const json& args) -> std::string {
            const std::string command = arg<std::string>(args, "command", "");
            std::optional<std::int32_t> timeout;
            // Unlike the other arguments, a timeout that is present but not an integer is ignored
            // rather than thrown on, which leaves the backend's default.
            if (args.is_object()) {
                auto it = args.find("timeout_seconds");
                if (it != args.end() && it->is_number_integer()) timeout = it->get<std::int32_t>();
            }
            if (command.empty()) return "Error: command is required.";
            auto response = sandbox->execute(command, timeout);
            // The first line carries the exit code, or "?" when the backend reports none. The
            // combined output follows, and a truncation note is added when the backend cut it.
            std::string out = "exit_code=" + (response.exit_code ? std::to_string(*response.exit_code) : std::string("?")) +
                              "\n" + response.output;
            if (response.truncated) out += "\n[output truncated]";
            return out;
        },
        std::move(schema));
}

class OffloadingTool : public corvane::BaseTool {
public:
    // Takes the inner tool's name, description and schema, so the model sees the same tool it
    // would see unwrapped.
    OffloadingTool(corvane::ToolPtr inner, std::shared_ptr<BackendProtocol> backend, std::uint64_t threshold)
        : corvane::BaseTool(inner->name, inner->description, inner->args_schema),
          inner_(std::move(inner)),
          backend_(std::move(backend)),
          threshold_(threshold) {}

    // A failed result is offloaded like any other and stays a failure.
    std::string invoke(const json& args, const corvane::RunnableConfig& config) override {
        std::string result;
        try {
            result = inner_->invoke(args, config);
        } catch (const corvane::ToolFailure& failure) {
            throw corvane::ToolFailure(offload(failure.what()));
        }
        return offload(std::move(result));
    }
    corvane::Awaitable<std::string> invoke_async(json args, corvane::RunnableConfig config) const override {
        // Creating the call and awaiting it both sit inside the try block, so a failure thrown
        // while starting the call or while it runs is caught. The flag lets the offloaded text be
        // rethrown as a failure after the handler.
        std::string result;
        bool failed = false;
        try {
            auto call = inner_->invoke_async(std::move(args), std::move(config));
            result = co_await std::move(call);
        } catch (const corvane::ToolFailure& failure) {
            result = failure.what();
            failed = true;
        }
        std::string answer = offload(std::move(result));
        if (failed) throw corvane::ToolFailure(answer);
        co_return answer;
    }
    // Forwarding this makes callers take the same sync or async path the inner tool needs.
    bool is_async() const override { return inner_->is_async(); }

private:
    std::string offload(std::string result) const {
        // Exemption goes by the inner tool's name. The size test is in bytes and strict: with the
        // default 81920, a result of 81920 bytes is kept and one of 81921 is offloaded.
        if (exempt_tools().count(inner_->name) != 0 || result.size() <= threshold_) return result;
        // The stored copy lands in the graph state's files, which checkpoints
        // serialise: outside bytes that are not UTF-8 are repaired first.
        return offload_result(*backend_, vesko::text::sanitize_utf8(result).text);
    }

    corvane::ToolPtr inner_;
    std::shared_ptr<BackendProtocol> backend_;
    std::uint64_t threshold_;
};

// Built-in descriptions; an entry for the same tool name in the options' tool_descriptions
// replaces one.
constexpr const char* kLsDescription =
    "List files / directories in a directory. Always use absolute paths starting with \"/\". Use it before reading "
    "or editing to discover what exists.";
constexpr const char* kReadDescription =
    "Read a file from the filesystem. Content comes back cat -n style, with 1-based line numbers. Use `offset` and "
    "`limit` to page through large files. Image, audio, video and PDF files come back as multimodal content blocks. "
    "Always read a file before editing it.";
constexpr const char* kWriteDescription =
    "Write a NEW file to the filesystem. The path must be absolute. Prefer edit_file for existing files; write_file "
    "overwrites.";
constexpr const char* kEditDescription =
    "Replace exact substring `old_string` with `new_string` in an existing file. Fails when the file is missing or "
    "`old_string` is not unique, unless `replace_all=true` replaces every occurrence. Always read the file first to "
    "get the exact indentation of `old_string`.";
constexpr const char* kGlobDescription =
    "Find files matching a glob pattern. Supports `*`, `**`, `?`, character classes `[abc]` and brace expansion "
    "`{a,b}`. Returns absolute paths, most recently modified first.";
constexpr const char* kGrepDescription =
    "Search file CONTENT for a literal substring. Optional `path` scopes the search, optional `glob` filters the "
    "scanned files by base name; `output_mode` chooses the shape: `files_with_matches` (default), `content` or "
    "`count`.";
constexpr const char* kExecuteDescription =
    "Execute a shell command in the sandbox environment. Returns combined stdout and stderr and the exit code. Use "
    "sparingly and prefer `glob` / `grep` / `read_file` over `find` / `grep` / `cat`.";

// The "80 KB" in this text matches only the default threshold of 81920 bytes (80 × 1024); the text
// stays fixed whatever threshold is set.
constexpr const char* kFilesystemPromptSection =
    "## Filesystem Tools\n\n"
    "You have access to a virtual filesystem. ALL paths must be absolute (starting with `/`).\n\n"
    "Use the tools in this rough order:\n"
    "- `ls(path)` to discover what is there before reading.\n"
    "- `read_file(file_path, offset?, limit?)` to inspect content; use offset and limit for large files.\n"
    "- `glob(pattern, path?)` to find files by pattern (e.g. `**/*.py`).\n"
    "- `grep(pattern, path?, glob?, output_mode?)` to search file contents for a literal substring.\n"
    "- `write_file(file_path, content)` to create a new file.\n"
    "- `edit_file(file_path, old_string, new_string, replace_all?)` to modify an existing file.\n"
    "  - Always `read_file` first so `old_string` is copied exactly, whitespace included.\n\n"
    "Large tool outputs (over 80 KB) are offloaded automatically to `/large_tool_results/<id>`; read them back with "
    "`read_file`.";
// Appended only when the backend can execute; the leading blank lines separate it from the
// filesystem section.
constexpr const char* kExecuteSection =
    "\n\n## Execute Tool\n\n"
    "An `execute(command, timeout_seconds?)` tool runs shell commands in a sandbox. Prefer the dedicated `glob` / "
    "`grep` / `read_file` over shell `find` / `grep` / `cat`.";

}  // namespace

std::string offload_result(BackendProtocol& backend, const std::string& result) {
    // The name is the decimal FNV-1a hash of the bytes, so an identical result maps to the same
    // file and is written over rather than stored twice.
    const std::string path = "/large_tool_results/tc_" + std::to_string(backends::fnv1a_64(result));
    // The preview is a prefix of the result bounded by 800, taken by the UTF-8-aware helper and
    // shown in both outcomes.
    const std::string_view preview = vesko::text::utf8_prefix(result, 800);
    auto written = backend.write(path, result);
    if (written.error) {
        // When the write fails, the model gets the size, the backend's error and the preview, but
        // no path to read.
        return fmt::format("Tool result too large ({} bytes) and could not be stored: {}\n\nPreview:\n{}\n... [truncated]",
                           result.size(), *written.error, preview);
    }
    return fmt::format(
        "Tool result too large ({} bytes); offloaded to {}.\nUse read_file with offset/limit to inspect.\n\nPreview:\n{}\n... "
        "[truncated]",
        result.size(), written.path.value_or(path), preview);
}

FilesystemMiddleware::FilesystemMiddleware(FilesystemMiddlewareOptions options)
    : backend_(std::move(options.backend)),
      offload_threshold_(options.offload_threshold),
      tool_descriptions_(std::move(options.tool_descriptions)) {
    // The check is made once and drives both tools() and the prompt section. A null backend casts
    // to null, which counts as no execute.
    has_execute_ = dynamic_cast<backends::SandboxBackendProtocol*>(backend_.get()) != nullptr;
}

corvane::ToolList FilesystemMiddleware::tools() const {
    const auto& d = tool_descriptions_;
    // Each call builds new tool objects; all of them share this one backend.
    corvane::ToolList out{make_ls_tool(backend_, describe(d, "ls", kLsDescription)),
                          make_read_file_tool(backend_, describe(d, "read_file", kReadDescription)),
                          make_write_file_tool(backend_, describe(d, "write_file", kWriteDescription)),
                          make_edit_file_tool(backend_, describe(d, "edit_file", kEditDescription)),
                          make_glob_tool(backend_, describe(d, "glob", kGlobDescription)),
                          make_grep_tool(backend_, describe(d, "grep", kGrepDescription))};
    if (has_execute_) {
        // The aliasing constructor shares ownership with backend_ while pointing at its sandbox
        // interface, so the execute tool keeps the whole backend alive.
        std::shared_ptr<backends::SandboxBackendProtocol> sandbox(
            backend_, dynamic_cast<backends::SandboxBackendProtocol*>(backend_.get()));
        out.push_back(make_execute_tool(sandbox, describe(d, "execute", kExecuteDescription)));
    }
    return out;
}

corvane::ToolPtr FilesystemMiddleware::transform_tools(corvane::ToolPtr tool) {
    // A null tool stays null, so a tool that an earlier middleware dropped stays dropped.
    if (!tool) return tool;
    // Each non-null tool is wrapped, this middleware's own tools included; the wrapper itself
    // skips the six exempt file tools.
    return std::make_shared<OffloadingTool>(std::move(tool), backend_, offload_threshold_);
}

std::optional<std::string> FilesystemMiddleware::system_prompt_section() {
    std::string text = kFilesystemPromptSection;
    if (has_execute_) text += kExecuteSection;
    return text;
}

}  // namespace delve::middleware
