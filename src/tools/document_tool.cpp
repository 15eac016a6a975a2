/*
 * Turns an outline plus caller-supplied knowledge records into a Markdown document written into
 * the workspace, together with session artifacts describing it. handle_document_generate validates
 * the input through outline_sections and knowledge_records, lets place_knowledge assign records to
 * sections, and runs a docgen Pipeline whose retriever hands out those assignments and whose
 * drafter is render_doc_section. Each accepted section comes back through a callback, is rendered
 * by render_doc_section_with_sources, and is appended to both the file text and the canvas text.
 * The file is written whole only after the read-state and writable checks pass; the section and
 * manifest artifacts follow, then an optional canvas, then the reply.
 */
#include "tools/document_tool.hpp"

#include <algorithm>
#include <cstdint>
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
using nlohmann::json;
using vesko::query::ToolResult;

// Preview budget passed to every artifact offload below, the per-section ones and the manifest
// alike.
constexpr std::size_t kArtifactPreviewBudget = 512;

// Fixed pipeline settings for this tool; top_k is read again when counting which records were
// actually drafted, so both places stay in step.
vesko::docgen::PipelineOptions tool_options() {
    vesko::docgen::PipelineOptions o;
    o.top_k = 6;
    o.max_retries = 2;
    o.max_repetition_ratio = 0.5;
    o.max_duplicate_ratio = 0.4;
    o.min_chars = 40;
    o.shingle_size = 4;
    o.check_citations = true;
    o.check_topic = true;
    return o;
}

// The outline's objects with a non-empty heading; ids default to their
// position among the sections kept.
std::vector<vesko::docgen::SectionSpec> outline_sections(const json& outline) {
    std::vector<vesko::docgen::SectionSpec> out;
    for (const json& element : outline) {
        if (!element.is_object()) continue;
        vesko::docgen::SectionSpec spec;
        spec.heading = element.value("heading", std::string());
        if (spec.heading.empty()) continue;
        // The default is 1-based and counts only sections kept: for an outline of a headless
        // object followed by {"heading":"Intro"}, Intro gets id "1".
        spec.id = element.value("id", std::to_string(out.size() + 1));
        spec.topic = element.value("topic", spec.heading);
        // Any level is taken here; render_doc_section clamps it to 1..6.
        spec.level = element.value("level", std::int32_t{1});
        out.push_back(std::move(spec));
    }
    return out;
}

// The records with both an id and a body.
std::vector<vesko::docgen::Knowledge> knowledge_records(const json& input) {
    std::vector<vesko::docgen::Knowledge> out;
    const auto it = input.find("knowledge");
    if (it == input.end() || !it->is_array()) return out;
    for (const json& element : *it) {
        if (!element.is_object()) continue;
        vesko::docgen::Knowledge k;
        k.id = element.value("id", std::string());
        // A record without a title is titled by its id; one lacking an id or a body is dropped
        // without notice.
        k.title = element.value("title", k.id);
        k.body = element.value("body", std::string());
        if (!k.id.empty() && !k.body.empty()) out.push_back(std::move(k));
    }
    return out;
}

// The error_code overload makes an unreadable path count as not a folder instead of throwing.
bool is_folder(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::is_directory(path, ec);
}

}  // namespace

vesko::docgen::SectionDraft render_doc_section(const vesko::docgen::SectionSpec& spec,
                                               const std::vector<vesko::docgen::Knowledge>& knowledge) {
    vesko::docgen::SectionDraft draft;
    draft.id = spec.id;
    draft.heading = spec.heading;
    // Heading depth is clamped so the prefix is 1 to 6 hashes: level 9 gives "###### Heading" and
    // level 0 gives "# Heading".
    const int level = std::clamp(spec.level, 1, 6);
    draft.body.assign(static_cast<std::size_t>(level), '#');
    draft.body += ' ';
    draft.body += spec.heading;
    draft.body += "\n\n";
    // Every record's body is followed by its [kb:id] marker and its id is added to citations, so
    // each drafted paragraph carries its source.
    for (const auto& k : knowledge) {
        draft.body += k.body;
        draft.body += " [kb:" + k.id + "]\n\n";
        draft.citations.push_back(k.id);
    }
    return draft;
}

std::string render_doc_section_with_sources(const vesko::docgen::SectionResult& section) {
    // An empty string signals a rejected section; the callback in handle_document_generate relies
    // on it to leave the section out entirely.
    if (!section.accepted) return {};
    std::string text = "\n## " + section.id + " " + section.heading + "\n\n" + section.body + "\n";
    if (!section.citations.empty()) {
        // Citations of ids a and b render as "_Sources: [kb:a], [kb:b]_".
        text += "\n_Sources: ";
        for (std::size_t i = 0; i < section.citations.size(); ++i) {
            if (i > 0) text += ", ";
            text += "[kb:" + section.citations[i] + "]";
        }
        text += "_\n";
    }
    return text;
}

ToolResult handle_document_generate(const json& input, const stdfs::path& root, const stdfs::path& session_dir,
                                    const std::vector<stdfs::path>& added_dirs, const DocumentCanvasDisplay& display,
                                    ReadStateMap& read_state) {
    // 1-3. Title, path and outline; sections; grounding.
    const std::string title = input.value("title", std::string());
    const std::string output_path = input.value("output_path", std::string());
    const auto outline = input.find("outline");
    // A missing or non-array outline is refused here, before outline_sections iterates it.
    if (title.empty() || output_path.empty() || outline == input.end() || !outline->is_array()) {
        return tool_error("document_generate: title, output_path and outline[] are required");
    }
    const std::vector<vesko::docgen::SectionSpec> sections = outline_sections(*outline);
    if (sections.empty()) return tool_error("document_generate: outline has no valid sections");
    const std::vector<vesko::docgen::Knowledge> knowledge = knowledge_records(input);
    if (knowledge.empty()) {
        return tool_error(
            "document_generate: grounded knowledge[] is required; do not generate an ungrounded document");
    }

    // 4-5. The pipeline, each section drafted from the records placed under
    // it (the pipeline retrieves once per section, in outline order); the
    // output path inside the roots.
    const std::vector<std::vector<std::size_t>> placement = vesko::docgen::place_knowledge(sections, knowledge);
    // The retriever ignores the query and advances this counter on each call. Section i receives
    // placement[i] only while the pipeline retrieves exactly once per section, in outline order.
    std::size_t next_section = 0;
    vesko::docgen::Pipeline pipeline(
        [&](const std::string&, std::uint32_t k) {
            std::vector<vesko::docgen::Knowledge> records;
            if (next_section >= placement.size()) return records;
            for (const std::size_t at : placement[next_section++]) {
                // At most k records go to a section, in placement order; the unplaced count below
                // mirrors this cut.
                if (records.size() >= k) break;
                records.push_back(knowledge[at]);
            }
            return records;
        },
        [](const vesko::docgen::SectionSpec& spec, const std::vector<vesko::docgen::Knowledge>& records,
           std::int32_t) { return render_doc_section(spec, records); },
        tool_options());
    // The output path must resolve inside the root or one of the added folders; otherwise nothing
    // is created.
    const auto target = resolve_tool_path(root, output_path, added_dirs);
    if (!target) return tool_error(outside_dirs_error("document_generate", output_path, root, added_dirs));
    const std::string cannot_write = "document_generate: cannot write " + output_path;
    std::error_code ec;
    // Parent folders are created before the folder check. A failure here is ignored and shows up
    // later as the write failing.
    if (target->has_parent_path()) stdfs::create_directories(target->parent_path(), ec);
    if (is_folder(*target)) return tool_error(cannot_write + " (a directory is in the way)");

    // 6-8. Title line and contents, then every accepted section as decided.
    std::string document = "# " + title + "\n\n## Contents\n";
    for (const auto& spec : sections) document += "- " + spec.id + " " + spec.heading + "\n";
    std::string markdown = "# " + title + "\n\n";
    std::vector<std::string> section_texts;
    const vesko::docgen::DocumentResult result =
        pipeline.run(title, sections, [&](const vesko::docgen::SectionResult& section) {
            std::string text = render_doc_section_with_sources(section);
            if (text.empty()) return;
            document += text;
            markdown += text;
            section_texts.push_back(std::move(text));
        });

    // Why each section left out needs review, and the records no section took.
    json review = json::array();
    for (std::size_t i = 0; i < result.sections.size(); ++i) {
        const vesko::docgen::SectionResult& section = result.sections[i];
        if (section.accepted) continue;
        json reasons = json::array();
        // The bounds check keeps a result list longer than the placement from indexing past it.
        if (i < placement.size() && placement[i].empty()) {
            reasons.push_back("no knowledge record fits this section: none shares a word with its heading or topic");
        }
        for (const std::string& finding : section.findings) reasons.push_back(finding);
        review.push_back({{"heading", section.heading}, {"id", section.id}, {"reasons", std::move(reasons)}});
    }
    std::vector<bool> used(knowledge.size(), false);
    for (std::size_t i = 0; i < placement.size(); ++i) {
        // Only the first top_k placed records were drafted. A section holding 8 records uses 6, so
        // records 7 and 8 are reported as unplaced unless another section drafted them.
        const std::size_t drafted = std::min<std::size_t>(placement[i].size(), tool_options().top_k);
        for (std::size_t j = 0; j < drafted; ++j) used[placement[i][j]] = true;
    }
    json unplaced = json::array();
    for (std::size_t r = 0; r < knowledge.size(); ++r) {
        if (!used[r]) unplaced.push_back(knowledge[r].id);
    }

    // 9. The file, replaced whole: a failed write is reported, never half a
    // file. Like write_file, an existing file is replaced only when this run
    // read it whole, or wrote it, and nobody changed it since: an output path
    // that names one of the user's files does not write over it unread. The
    // replacement renames a new file over the old one, which only the
    // folder's permissions judge, so a file the user made read-only is asked
    // about first and left as it is.
    if (stdfs::is_regular_file(*target, ec)) {
        if (auto refusal = check_read_state(read_state, *target)) {
            return tool_error("document_generate: \"" + output_path + "\" already exists and was left unchanged. " +
                              refusal->content);
        }
    }
    if (!vesko::fs::check_writable(vesko::path_utf8(*target))) {
        return tool_error("document_generate: \"" + output_path +
                          "\" is read-only for this user; it was left unchanged.");
    }
    if (auto written = vesko::fs::write_atomic(vesko::path_utf8(*target), document); !written) {
        return tool_error(cannot_write);
    }
    // Recording the write lets a later call in this run replace the file again without reading it
    // first.
    record_read_state(read_state, *target, false);

    // 10. Section and manifest artifacts.
    json section_refs = json::array();
    for (const std::string& text : section_texts) {
        const auto ref = vesko::artifacts::offload(session_dir, "doc-section", text, "text/markdown",
                                                   kArtifactPreviewBudget);
        // The document file has already been written by this point, so the error says so instead
        // of implying nothing happened.
        if (!ref.offloaded) {
            return tool_error("document_generate: wrote " + output_path + " but cannot store its artifacts in " +
                              vesko::generic_path_utf8(vesko::artifacts::storage_dir(session_dir, "artifacts")));
        }
        section_refs.push_back(ref.to_json());
    }
    json manifest = json::object();
    manifest["accepted"] = result.accepted;
    manifest["kind"] = "document";
    manifest["needs_review"] = result.needs_review;
    manifest["output_path"] = output_path;
    manifest["review"] = review;
    manifest["schema_version"] = 1;
    manifest["sections"] = std::move(section_refs);
    manifest["title"] = title;
    const auto manifest_ref = vesko::artifacts::offload(session_dir, "document-manifest", manifest.dump(2),
                                                        "application/json", kArtifactPreviewBudget);
    // An empty manifest path counts as a failure, even when the offload itself reports success.
    if (!manifest_ref.offloaded || manifest_ref.manifest_path.empty()) {
        return tool_error("document_generate: wrote " + output_path + " but cannot store its manifest in " +
                          vesko::generic_path_utf8(vesko::artifacts::storage_dir(session_dir, "artifacts")));
    }

    // 11. The canvas, only for an attached display; its failure is not the tool's.
    std::string canvas_ref;
    if (display) {
        // Every exception is swallowed. If write_canvas throws, canvas_ref stays empty and the
        // reply omits it. If display throws after that, canvas_ref is already set and is still
        // reported.
        try {
            const auto canvas = vesko::artifacts::write_canvas(session_dir, title, markdown,
                                                               vesko::artifacts::CanvasWriteMode::replace, "",
                                                               std::nullopt);
            canvas_ref = canvas.relative_path;
            display(title, markdown, canvas_ref);
        } catch (...) {
        }
    }

    // 12. Reply and event.
    json reply = json::object();
    reply["accepted"] = result.accepted;
    reply["artifact_ref"] = manifest_ref.to_json();
    // The byte count is the size of the file text, which includes the contents list; the canvas
    // text does not.
    reply["bytes"] = static_cast<std::uint64_t>(document.size());
    if (!canvas_ref.empty()) reply["canvas_ref"] = canvas_ref;
    reply["needs_review"] = result.needs_review;
    reply["output_path"] = output_path;
    // The review and unplaced_knowledge fields appear only when they are non-empty, while the
    // manifest always carries review.
    if (!review.empty()) reply["review"] = std::move(review);
    if (!unplaced.empty()) reply["unplaced_knowledge"] = std::move(unplaced);
    emit_event("document.generated", reply, true, 0, "info");
    return tool_ok(vesko::text::safe_json_dump(reply));
}

}  // namespace vesko_agent
