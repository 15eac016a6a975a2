// Canvases on a real session folder: versions and their copies, the three
// write modes, rendering, what reads as a canvas (and what may not), and
// writes that fail being reported rather than returned as saved.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "artifacts/canvas.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

namespace va = vesko::artifacts;
namespace fs = std::filesystem;
namespace vt = vesko::testing;

namespace {

// A session folder (parent "sessions"), so canvases go to <session>/canvases.
struct Session {
    // tmp is declared before dir, so it is built first; dir's initializer depends on tmp.path().
    vt::TempDir tmp;
    fs::path dir = tmp.path() / "sessions" / "s1";
    Session() { fs::create_directories(dir); }
};

// Renders only the body text; false leaves out status parts.
std::string text_of(const fs::path& root, const va::Canvas& c) { return va::render_canvas_text(root, c, false); }

// Field order of CanvasPatch: target part id, byte offset, byte length, replacement text.
va::CanvasPatch patch(std::string chunk, std::uint64_t offset, std::uint64_t length, std::string text) {
    return va::CanvasPatch{std::move(chunk), offset, length, std::move(text)};
}

}  // namespace

TEST(Canvas, VersionsAndModesFromCreationToPatches) {
    Session s;
    // Replace with an empty locator starts a new canvas at version 1, with an id made from the
    // title slug (the space dropped, the hyphen kept) plus a suffix.
    const va::Canvas v1 = va::write_canvas(s.dir, "Roll-out plan", "# Plan\n", va::CanvasWriteMode::replace, "", {});
    EXPECT_EQ(v1.version, 1u);
    EXPECT_EQ(v1.canvas_id.rfind("Roll-outplan-", 0), 0u) << v1.canvas_id;
    EXPECT_EQ(v1.relative_path, "canvases/" + v1.canvas_id + ".canvas.json");
    ASSERT_EQ(v1.chunks.size(), 1u);
    EXPECT_EQ(v1.chunks[0].id, "body-1");
    EXPECT_EQ(v1.chunks[0].role, "body");
    EXPECT_EQ(v1.chunks[0].artifact.kind, "canvas-body");
    EXPECT_EQ(v1.chunks[0].artifact.media_type, "text/markdown");

    // The file on disk: sorted keys, two-space indent, no trailing newline,
    // and a copy of the version beside it.
    const std::string file = vt::read_text(s.dir / v1.relative_path);
    // dump(2) gives two-space indent and no trailing newline, and nlohmann's default object type
    // keeps keys sorted; Python with sort_keys checks the same form independently.
    EXPECT_EQ(file, v1.to_json().dump(2));
    // Python's own sorted, indented form of the same JSON as the oracle.
    const auto oracle = vt::run_command(
        "python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1])), sort_keys=True, "
        "indent=2, ensure_ascii=False))' " +
        vt::sh_quote((s.dir / v1.relative_path).string()));
    // The test fails outright if python3 is not available.
    ASSERT_EQ(oracle.status, 0) << "python3 is needed";
    EXPECT_EQ(file, oracle.out);
    EXPECT_EQ(nlohmann::json::parse(file)["kind"], "canvas");
    // Each save also writes a per-version copy, <id>.v<N>.canvas.json, identical to the current
    // file.
    EXPECT_EQ(vt::read_text(s.dir / "canvases" / (v1.canvas_id + ".v1.canvas.json")), file);

    // Append uses the version the save will get; patches store new parts.
    va::Canvas c = va::write_canvas(s.dir, "", "step two", va::CanvasWriteMode::append, v1.relative_path, {});
    // Each append adds a body part named after the version it creates (body-2, body-3, body-4); an
    // empty title keeps the loaded canvas's title and id.
    c = va::write_canvas(s.dir, "", "step three", va::CanvasWriteMode::append, c.relative_path, {});
    EXPECT_EQ(c.version, 3u);
    c = va::write_canvas(s.dir, "", "four", va::CanvasWriteMode::append, c.relative_path, {});
    ASSERT_EQ(c.chunks.size(), 4u);
    EXPECT_EQ(c.chunks[3].id, "body-4");
    EXPECT_EQ(c.version, 4u);
    EXPECT_EQ(c.title, "Roll-out plan");
    EXPECT_EQ(c.canvas_id, v1.canvas_id);
    // Parts are joined with one newline, so "# Plan\n" followed by "step two" renders with a blank
    // line between them.
    EXPECT_EQ(text_of(s.dir, c), "# Plan\n\nstep two\nstep three\nfour");

    struct Row {
        const char* name;
        va::CanvasPatch edit;
        std::string expected;
    };
    // The rows run in sequence as versions 5 to 7. Offset 999 past the 7 bytes of "# Plan\n" is
    // clamped to the end, so "(draft)" is appended. On that result, offset 2 with length 999
    // replaces everything from "Plan" on, giving "# Goals". An empty id edits the last body part,
    // "four".
    const Row rows[] = {
        {"offset_beyond_end_appends", patch("body-1", 999, 0, "(draft)"), "# Plan\n(draft)"},
        {"length_beyond_end_cuts_to_end", patch("body-1", 2, 999, "Goals"), "# Goals"},
        {"empty_id_edits_last_body_part", patch("", 0, 4, "FOUR"), "FOUR"},
    };
    for (const Row& row : rows) {
        const std::uint64_t before = c.version;
        c = va::write_canvas(s.dir, "", "", va::CanvasWriteMode::patch, c.relative_path, row.edit);
        EXPECT_EQ(c.version, before + 1) << row.name;
        // Mirrors the store's choice of target part so the test can find the edited part.
        const std::string& target = row.edit.chunk_id.empty() ? c.chunks.back().id : row.edit.chunk_id;
        for (const auto& chunk : c.chunks) {
            if (chunk.id == target) {
                EXPECT_EQ(va::read_artifact_text(s.dir, chunk.artifact), row.expected) << row.name;
            }
        }
    }
    EXPECT_EQ(text_of(s.dir, c), "# Goals\nstep two\nstep three\nFOUR");

    // A patch naming no part changes nothing but still saves a version.
    const std::string before = text_of(s.dir, c);
    // An unknown part id leaves the text unchanged but still saves version 8.
    c = va::write_canvas(s.dir, "", "", va::CanvasWriteMode::patch, c.relative_path, patch("body-77", 0, 1, "x"));
    EXPECT_EQ(c.version, 8u);
    EXPECT_EQ(text_of(s.dir, c), before);
    // Every version from 1 to 8 has its own copy file.
    for (int v = 1; v <= 8; ++v) {
        EXPECT_TRUE(fs::exists(s.dir / "canvases" / (c.canvas_id + ".v" + std::to_string(v) + ".canvas.json"))) << v;
    }
    // Reading back gives the same canvas.
    const auto back = va::read_canvas(s.dir, c.relative_path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->to_json(), c.to_json());
}

// The bytes are a(0), é(1-2), 中(3-5), b(6). A start inside a character moves back to that
// character's start and an end inside one moves forward to its end: offset 1 with length 3 ends at
// 4, which widens to 6 and replaces é and 中; offset 2 with length 0 inserts at 1 and removes
// nothing.
TEST(Canvas, PatchOffsetsInsideACharacterTakeTheWholeCharacter) {
    Session s;
    // "a", "é" (2 bytes), "中" (3 bytes), "b".
    const std::string text = "a\xC3\xA9\xE4\xB8\xAD" "b";
    struct Row {
        const char* name;
        std::uint64_t offset, length;
        std::string expected;
    };
    const Row rows[] = {
        {"start_inside_two_byte_char", 2, 0, "aX\xC3\xA9\xE4\xB8\xAD" "b"},
        {"end_inside_three_byte_char", 1, 3, "aX" "b"},
        {"both_inside", 2, 2, "aX" "b"},
        {"on_boundaries", 3, 3, "a\xC3\xA9X" "b"},
    };
    for (const Row& row : rows) {
        // Each row starts a fresh canvas with replace, so the rows do not affect each other.
        va::Canvas c = va::write_canvas(s.dir, "U", text, va::CanvasWriteMode::replace, "", {});
        c = va::write_canvas(s.dir, "", "", va::CanvasWriteMode::patch, c.relative_path,
                             patch("", row.offset, row.length, "X"));
        EXPECT_EQ(text_of(s.dir, c), row.expected) << row.name;
    }
}

TEST(Canvas, ReplaceKeepsOtherPartsAndRenderingLeavesOutStatus) {
    Session s;
    // A title with no usable characters gives an id starting "canvas-".
    va::Canvas c = va::write_canvas(s.dir, "!!!", "one", va::CanvasWriteMode::replace, "", {});
    EXPECT_EQ(c.canvas_id.rfind("canvas-", 0), 0u) << c.canvas_id;
    c = va::write_canvas(s.dir, "", "two", va::CanvasWriteMode::append, c.relative_path, {});

    // A status part put in by another writer of the file.
    nlohmann::json j = c.to_json();
    const va::ArtifactRef status = va::offload(s.dir, "status", "Status: draft", "text/markdown", 512);
    const nlohmann::json status_part = {{"artifact_ref", status.to_json()}, {"id", "st"}, {"role", "status"}};
    // The status part is inserted between the two body parts and written straight to the file,
    // bypassing write_canvas.
    j["chunks"].insert(j["chunks"].begin() + 1, status_part);
    vt::write_text(s.dir / c.relative_path, j.dump(2));
    const auto read = va::read_canvas(s.dir, c.relative_path);
    ASSERT_TRUE(read);
    // With false, status parts are skipped; with true, they render in file order.
    EXPECT_EQ(va::render_canvas_text(s.dir, *read, false), "one\ntwo");
    EXPECT_EQ(va::render_canvas_text(s.dir, *read, true), "one\nStatus: draft\ntwo");

    // Replace swaps all body parts for one new body-1 and keeps other parts such as "st"; the
    // version still rises to 3.
    c = va::write_canvas(s.dir, "", "fresh", va::CanvasWriteMode::replace, c.relative_path, {});
    ASSERT_EQ(c.chunks.size(), 2u);
    EXPECT_EQ(c.chunks[0].id, "body-1");
    EXPECT_EQ(c.chunks[1].id, "st");
    EXPECT_EQ(c.version, 3u);

    // Replace with empty text removes every body part and leaves only the status part.
    c = va::write_canvas(s.dir, "", "", va::CanvasWriteMode::replace, c.relative_path, {});
    ASSERT_EQ(c.chunks.size(), 1u);
    EXPECT_EQ(c.chunks[0].role, "status");
    EXPECT_EQ(c.version, 4u);
}

TEST(Canvas, WhatReadsAsACanvas) {
    Session s;
    const va::Canvas c = va::write_canvas(s.dir, "T", "body", va::CanvasWriteMode::replace, "", {});
    const fs::path folder = s.dir / "canvases";
    // A file whose kind is not "canvas" is not read as one.
    vt::write_text(folder / "plain.canvas.json", R"({"kind":"note","title":"x"})");
    vt::write_text(folder / "bare.canvas.json",
                   R"({"kind":"canvas","title":"bare","chunks":[3,{"id":"x","artifact_ref":{}}]})");
    vt::write_text(s.tmp.path() / "elsewhere.canvas.json", vt::read_text(s.dir / c.relative_path));
    // The link sits in the canvases folder but points outside it; it is refused because links are
    // resolved first.
    fs::create_symlink(s.tmp.path() / "elsewhere.canvas.json", folder / "link.canvas.json");

    EXPECT_FALSE(va::read_canvas(s.dir, "canvases/plain.canvas.json"));
    EXPECT_FALSE(va::read_canvas(s.dir, "canvases/missing.canvas.json"));
    EXPECT_FALSE(va::read_canvas(s.dir, ""));
    // Only canvases of this session's folder, links resolved.
    EXPECT_FALSE(va::read_canvas(s.dir, (s.tmp.path() / "elsewhere.canvas.json").string()));
    EXPECT_FALSE(va::read_canvas(s.dir, "canvases/../../../elsewhere.canvas.json"));
    EXPECT_FALSE(va::read_canvas(s.dir, "canvases/link.canvas.json"));

    // A canvas with unusable fields still reads: relative_path comes from the locator, version
    // defaults to 0, and malformed parts are skipped.
    const auto bare = va::read_canvas(s.dir, "canvases/bare.canvas.json");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->relative_path, "canvases/bare.canvas.json");  // taken from the locator
    EXPECT_EQ(bare->version, 0u);
    EXPECT_TRUE(bare->chunks.empty());  // a number and a part without a stored path are skipped

    // An absolute path is accepted when it lies inside this session's canvases folder.
    const auto absolute = va::read_canvas(s.dir, (s.dir / c.relative_path).string());
    ASSERT_TRUE(absolute);
    EXPECT_EQ(absolute->canvas_id, c.canvas_id);

    // An id that would name files outside the folder (a canvas file that came
    // with a project, say) is no canvas of this store: an edit starts a new
    // canvas in the folder and writes nothing elsewhere.
    for (const char* id : {"../../../escaped", "sub/dir", "..", "a\\b", "x y"}) {
        SCOPED_TRACE(id);
        vt::write_text(folder / "foreign.canvas.json",
                       nlohmann::json{{"kind", "canvas"}, {"canvas_id", id}, {"version", 1}, {"chunks", nlohmann::json::array()}}.dump());
        // A canvas_id with separators, dots, a backslash or a blank is refused on read. Appending
        // through that locator starts a new canvas at version 1 inside canvases.
        EXPECT_FALSE(va::read_canvas(s.dir, "canvases/foreign.canvas.json"));
        const va::Canvas edited =
            va::write_canvas(s.dir, "", "more", va::CanvasWriteMode::append, "canvases/foreign.canvas.json", {});
        EXPECT_NE(edited.canvas_id, id);
        EXPECT_EQ(edited.version, 1u);
        EXPECT_TRUE(fs::exists(s.dir / edited.relative_path)) << edited.relative_path;
        EXPECT_EQ(fs::path(edited.relative_path).parent_path(), "canvases");
    }
    // Nothing named "escaped" may appear anywhere under the temp folder.
    for (const auto& entry : fs::recursive_directory_iterator(s.tmp.path())) {
        EXPECT_EQ(entry.path().string().find("escaped"), std::string::npos) << entry.path();
    }

    // A locator that names no canvas starts a new one.
    const va::Canvas fresh = va::write_canvas(s.dir, "T", "b", va::CanvasWriteMode::append, "canvases/nope.json", {});
    EXPECT_NE(fresh.canvas_id, c.canvas_id);
    EXPECT_EQ(fresh.version, 1u);
    ASSERT_EQ(fresh.chunks.size(), 1u);
    EXPECT_EQ(fresh.chunks[0].id, "body-1");
}

TEST(Canvas, FailedWritesAreErrorsNotSavedCanvases) {
    {
        Session s;
        // A plain file where the canvases folder goes makes write_canvas throw.
        vt::write_text(s.dir / "canvases", "a file where the folder should be");
        EXPECT_THROW(va::write_canvas(s.dir, "T", "body", va::CanvasWriteMode::replace, "", {}), std::runtime_error);
    }
    {
        Session s;
        // When the artifacts folder cannot be made, storing the body part fails first with this
        // message prefix, and no canvases folder is created.
        vt::write_text(s.dir / "artifacts", "a file where the folder should be");
        try {
            va::write_canvas(s.dir, "T", "body", va::CanvasWriteMode::replace, "", {});
            ADD_FAILURE() << "a part that cannot be stored was saved";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("canvas: cannot store a body part", 0), 0u) << e.what();
        }
        EXPECT_FALSE(fs::exists(s.dir / "canvases"));
    }
}
