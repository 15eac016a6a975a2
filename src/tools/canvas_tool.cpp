/*
 * Handles the render_canvas tool call. read_request turns the JSON input into a CanvasRequest, and
 * handle_render_canvas checks which fields may be combined. It then either writes the canvas
 * through the artifact store (replace, append or patch) or reopens it by reference. The canvas's
 * full text is rendered, saved as a plan file and passed to whichever display callbacks the
 * dispatcher has set. The reply holds the artifact reference and version, the display state and
 * the saved path, and the same object is emitted as a canvas.rendered event.
 */
#include "tools/canvas_tool.hpp"

#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/tool_dispatcher.hpp"
#include "agent/tool_paths.hpp"
#include "artifacts/artifact_store.hpp"
#include "artifacts/canvas.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"
#include "platform/tool_dispatch.hpp"

namespace vesko_agent {
namespace {

namespace stdfs = std::filesystem;
namespace va = vesko::artifacts;
using nlohmann::json;
using vesko::query::ToolResult;

// An empty content and an empty reference both mean absent. The patch is set only when the input's
// patch is an object.
struct CanvasRequest {
    std::string title;
    std::string content;
    std::string reference;
    bool append = false;
    std::optional<va::CanvasPatch> patch;
};

// A missing key and a non-string value both give an empty string, so a wrongly typed title is
// ignored rather than rejected.
std::string string_or_empty(const json& input, const char* key) {
    const auto it = input.find(key);
    return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The keys in their order: title, content, artifact_ref, append, patch. A
// wrongly typed key inside `artifact_ref` or `patch`, or a non-boolean
// `append`, throws.
CanvasRequest read_request(std::string_view text) {
    // With exceptions turned off, malformed JSON becomes a discarded value instead of throwing. It
    // is then read like any non-object, as an empty object, which ends in the "markdown or
    // artifact_ref is required" error.
    json input = json::parse(text.begin(), text.end(), nullptr, false, false);
    if (input.is_discarded() || !input.is_object()) input = json::object();
    CanvasRequest r;
    r.title = string_or_empty(input, "title");
    // The first of these keys that holds a string wins. For example, {"markdown": 5, "text": "hi"}
    // gives "hi".
    for (const char* key : {"markdown", "content", "text"}) {
        const auto it = input.find(key);
        if (it != input.end() && it->is_string()) {
            r.content = it->get<std::string>();
            break;
        }
    }
    if (const auto ref = input.find("artifact_ref"); ref != input.end()) {
        if (ref->is_string()) {
            r.reference = ref->get<std::string>();
        } else if (ref->is_object()) {
            // manifest_path wins when both keys are present. An object with neither key leaves the
            // reference empty.
            if (ref->contains("manifest_path")) {
                r.reference = ref->at("manifest_path").get<std::string>();
            } else if (ref->contains("relative_path")) {
                r.reference = ref->at("relative_path").get<std::string>();
            }
        }
    }
    if (const auto append = input.find("append"); append != input.end()) r.append = append->get<bool>();
    if (const auto patch = input.find("patch"); patch != input.end() && patch->is_object()) {
        va::CanvasPatch p;
        // Missing fields default to an empty id or text and to a zero offset and length.
        p.chunk_id = patch->value("chunk_id", std::string());
        p.offset = patch->value("offset", std::uint64_t{0});
        p.length = patch->value("length", std::uint64_t{0});
        p.text = patch->value("text", std::string());
        r.patch = std::move(p);
    }
    return r;
}

// Writes the full text beside the session's other plans; the path, or empty
// when it could not be written. Without a session folder the plans folder is
// the project's own, where a file of that name is the user's: like the file
// tools, the text replaces it only once this run has read it or written it.
std::string save_canvas_text(ToolDispatcher& d, const stdfs::path& base, const std::string& title,
                             const std::string& text) {
    // Any exception, from converting the path or from the file system calls, gives an empty path,
    // and the tool reply still succeeds.
    try {
        std::error_code ec;
        const stdfs::path dir = base / "plans";
        stdfs::create_directories(dir, ec);
        const stdfs::path file = dir / vesko::utf8_path(canvas_file_stem(title) + ".plan.md");
        const bool in_project = d.session_dir.empty();
        // The read-state check applies only to an existing regular file in the project folder. A
        // new file, or any file under a session folder, is written directly.
        if (in_project && stdfs::is_regular_file(file, ec) && check_read_state(d.read_state, file)) return {};
        if (!vesko::fs::write_atomic(vesko::path_utf8(file), text)) return {};
        if (in_project) record_read_state(d.read_state, file, false);
        return vesko::path_utf8(file);
    } catch (...) {
        return {};
    }
}

}  // namespace

std::string canvas_file_stem(std::string_view title) {
    // For example, "Q3 plan: v2" becomes "Q3-plan--v2". Each byte of a multi-byte UTF-8 character
    // becomes its own '-', so the stem is always ASCII, and cutting the title mid-character is
    // harmless.
    if (title.empty()) return "canvas";
    // Bounded like a slug, so a long title still names a file.
    std::string out(title.substr(0, vesko::artifacts::kMaxSlugBytes));
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
        if (!keep) c = '-';
    }
    return out;
}

ToolResult handle_render_canvas(ToolDispatcher& d, std::string_view input_text) {
    CanvasRequest request;
    try {
        request = read_request(input_text);
    } catch (const json::exception&) {
        return tool_error(
            "render_canvas: wrongly typed input: `append` must be true or false, `artifact_ref` a string or an object "
            "whose `manifest_path` or `relative_path` is a string, and `patch` an object with string `chunk_id` and "
            "`text` and whole-number `offset` and `length`; nothing was changed");
    }
    // Here content means whichever of markdown, content or text was read.
    if (request.patch && (request.append || !request.content.empty())) {
        return tool_error(
            "render_canvas: `patch` cannot be combined with `append` or `markdown` in the same call (the patch would "
            "be applied and the other content silently dropped). Send them as two separate calls.");
    }
    // Because this check follows the patch check, a patch alone still needs artifact_ref to name
    // the canvas it edits.
    if (request.content.empty() && request.reference.empty()) {
        return tool_error("render_canvas: `markdown` or `artifact_ref` is required");
    }

    const stdfs::path base = d.state_root();
    va::Canvas canvas;
    try {
        // New content or a patch always writes a new version, and only a bare reference reopens
        // without writing. Patch takes precedence over append, and append over replace.
        if (!request.content.empty() || request.patch) {
            const va::CanvasWriteMode mode = request.patch  ? va::CanvasWriteMode::patch
                                             : request.append ? va::CanvasWriteMode::append
                                                              : va::CanvasWriteMode::replace;
            canvas = va::write_canvas(base, request.title, request.content, mode, request.reference, request.patch);
        } else {
            auto reopened = va::read_canvas(base, request.reference);
            if (!reopened) return tool_error("render_canvas: artifact_ref cannot be resolved");
            canvas = std::move(*reopened);
        }
    } catch (const json::exception& e) {
        // The canvas file (or a part's record in it) holds a key of the wrong
        // kind: it is read before anything is stored, so it stays as it is.
        return tool_error("render_canvas: the canvas " + request.reference +
                          " is damaged and cannot be read (" + e.what() + "); it was left as it is and nothing was "
                          "changed. Start a new canvas without artifact_ref to go on.");
    }

    const std::string text = va::render_canvas_text(base, canvas, false);
    // An explicit title names the saved file and the display even when a canvas is reopened.
    // Otherwise the canvas's stored title is used.
    const std::string title = request.title.empty() ? canvas.title : request.title;
    const std::string saved_path = save_canvas_text(d, base, title, text);

    // When both display callbacks are set, both are called. displayed records whether either one
    // was.
    bool displayed = false;
    if (d.show_canvas_ref) {
        d.show_canvas_ref(text, title, canvas.relative_path);
        displayed = true;
    }
    if (d.show_canvas) {
        d.show_canvas(text, title);
        displayed = true;
    }
    // With no display the mode is "not-displayed". A display with no configured mode counts as
    // "webengine-rich", and only that mode reports diagrams_rendered as true.
    const std::string render_mode =
        !displayed ? "not-displayed" : (d.canvas_render_mode.empty() ? "webengine-rich" : d.canvas_render_mode);

    json reply = json::object();
    reply["artifact_ref"] = {{"kind", "canvas"}, {"manifest_path", canvas.relative_path}, {"version", canvas.version}};
    reply["diagrams_rendered"] = render_mode == "webengine-rich";
    reply["displayed"] = displayed;
    reply["message"] = "Rendered canvas";
    reply["render_mode"] = render_mode;
    reply["saved_path"] = saved_path;
    reply["title"] = title;
    emit_event("canvas.rendered", reply, true, 0, "info");
    return tool_ok(vesko::text::safe_json_dump(reply));
}

}  // namespace vesko_agent
