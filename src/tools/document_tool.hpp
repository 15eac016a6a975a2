// The document_generate tool: a Markdown document written from an outline
// and knowledge records that the model supplies. Every section is drafted only
// from the given knowledge, each record cited as "[kb:<id>]", and must pass the
// document pipeline's quality gate; sections that fail are listed in the
// contents, counted as needing review and left out of the body.
//
// Each record is placed under the one section it fits best (see
// place_knowledge). The reply counts the accepted sections and those needing
// review, gives each of the latter with its reasons ("review"), and names
// the records that no section took ("unplaced_knowledge").
//
// Beside the file the tool stores one "doc-section" artifact per accepted
// section and a "document-manifest" artifact under the session folder and,
// when a canvas display is attached, the document as a new canvas.
//
// The document is assembled in memory and the file replaced atomically at the
// end: a file that cannot be written is an error and leaves neither a partial
// file nor artifacts of a document that does not exist. Runs on the
// dispatcher's thread under its exclusive tool lock.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/tool_paths.hpp"
#include "documents/docgen.hpp"
#include "platform/tool_result.hpp"

namespace vesko_agent {

// Shows a written document: (title, Markdown, canvas reference).
using DocumentCanvasDisplay =
    std::function<void(const std::string& title, const std::string& markdown, const std::string& canvas_ref)>;

// The draft of one section: heading marks for its level (1 to 6), the
// heading, then each record's body followed by " [kb:<id>]", citing every
// record it was given. The same for every attempt.
vesko::docgen::SectionDraft render_doc_section(const vesko::docgen::SectionSpec& spec,
                                               const std::vector<vesko::docgen::Knowledge>& knowledge);

// The text of an accepted section as the file holds it ("\n## <id> <heading>",
// the drafted Markdown, the "_Sources: ..._" line when it cites anything);
// empty for a section that was not accepted.
std::string render_doc_section_with_sources(const vesko::docgen::SectionResult& section);

// `root` and `added_dirs` bound the output path; artifacts and the canvas go
// under `session_dir`. `display` may be empty (then no canvas is written).
vesko::query::ToolResult handle_document_generate(const nlohmann::json& input, const std::filesystem::path& root,
                                                  const std::filesystem::path& session_dir,
                                                  const std::vector<std::filesystem::path>& added_dirs,
                                                  const DocumentCanvasDisplay& display, ReadStateMap& read_state);

}  // namespace vesko_agent
