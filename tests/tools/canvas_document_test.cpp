// document_generate, render_canvas, the plan canvas of an approved plan and
// reads of the session's own artifacts, through the real dispatcher on a
// temporary project with a session folder outside it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "agent/tool_dispatcher.hpp"
#include "agent/tool_handlers.hpp"
#include "artifacts/artifact_store.hpp"
#include "artifacts/canvas.hpp"
#include "as_nobody.hpp"
#include "temp_dir.hpp"
#include "tools/document_tool.hpp"
#include "tools/builtin_handlers.hpp"

namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using vesko::query::ToolResult;
using vesko::testing::read_text;
using vesko::testing::write_text;

// One call of the viewer callback, kept so tests can check what was displayed and under which
// title and reference.
struct Shown {
    std::string markdown, title, ref;
};

// Project and session folder are siblings under the temp dir, so the session folder lies outside
// the project root. Both paths are made canonical. The canvas flag has to be set, because
// render_canvas refuses with "tool not enabled" when it is off.
struct Workspace {
    vesko::testing::TempDir tmp;
    vesko_agent::ToolDispatcher d;
    std::vector<Shown> shown;
    // Numbers the dispatches so that each gets a distinct call id: "call-1", "call-2", and so on.
    int next_id = 0;

    explicit Workspace(vesko::settings::RunMode mode = vesko::settings::RunMode::everything) {
        stdfs::create_directories(tmp.path() / "project");
        stdfs::create_directories(tmp.path() / "home" / "sessions" / "s1");
        d.root = stdfs::canonical(tmp.path() / "project");
        d.session_dir = stdfs::canonical(tmp.path() / "home" / "sessions" / "s1");
        d.run_mode = mode;
        auto table = std::make_shared<vesko_agent::ToolHandlerTable>();
        vesko_agent::register_builtin_tools(*table);
        d.handlers = table;
        d.runaway_guard_enabled = false;
        d.canvas_enabled = true;
    }
    // Until this is called show_canvas_ref stays unset, and the tests expect no canvas to be made.
    // The lambda captures this, so a Workspace must not be copied or moved after attaching.
    void attach_viewer() {
        d.show_canvas_ref = [this](const std::string& md, const std::string& title, const std::string& ref) {
            shown.push_back({md, title, ref});
        };
    }
    // An empty optional from dispatch fails the test, but the call still returns a default
    // ToolResult so the test can go on.
    ToolResult call(const std::string& tool, const std::string& input) {
        auto r = d.dispatch(tool, input, "call-" + std::to_string(++next_id));
        EXPECT_TRUE(r.has_value());
        return r.value_or(ToolResult{});
    }
    ToolResult call(const std::string& tool, const json& input) { return call(tool, input.dump()); }
    // Expects success; with allow_exceptions false, content that is not JSON gives a discarded
    // value instead of a throw.
    json reply(const std::string& tool, const json& input) {
        const ToolResult r = call(tool, input);
        EXPECT_FALSE(r.is_error) << r.content;
        return json::parse(r.content, nullptr, false);
    }
};

// Two usable records: one with a title, one without. The third has an empty body, and the refusal
// rows show that a record with an empty body or no id does not count as grounding.
const json kKnowledge = json::array({
    {{"id", "r1"}, {"title", "Retries"}, {"body", "A retry policy decides how often a failed call is sent again."}},
    {{"id", "b1"}, {"body", "Exponential backoff doubles the wait between attempts, with jitter added."}},
    {{"id", "empty"}, {"title", "ignored"}, {"body", ""}},
});

// A valid document_generate input, with the output path relative to the project root.
json doc_input(json outline, std::string path = "docs/guide.md") {
    return {{"title", "Retry guide"}, {"output_path", path}, {"outline", std::move(outline)}, {"knowledge", kKnowledge}};
}

}  // namespace

TEST(DocumentGenerate, RefusalsInTheirOrder) {
    Workspace w;
    struct Row {
        const char* name;
        json input;
        std::string reply;
    };
    const std::string required = "document_generate: title, output_path and outline[] are required";
    // The no_heading row carries no knowledge at all yet gets the outline message, so the outline
    // is checked before knowledge. The two knowledge records fail, one for its empty body and one
    // for its missing id.
    const std::vector<Row> rows = {
        {"no_title", {{"output_path", "a.md"}, {"outline", json::array()}}, required},
        {"outline_not_array", {{"title", "T"}, {"output_path", "a.md"}, {"outline", "x"}}, required},
        {"no_heading", {{"title", "T"}, {"output_path", "a.md"}, {"outline", {{{"topic", "t"}}, 3}}},
         "document_generate: outline has no valid sections"},
        {"no_usable_knowledge",
         {{"title", "T"},
          {"output_path", "a.md"},
          {"outline", {{{"heading", "H"}}}},
          {"knowledge", {{{"id", "k"}, {"body", ""}}, {{"body", "no id"}}}}},
         "document_generate: grounded knowledge[] is required; do not generate an ungrounded document"},
    };
    for (const Row& row : rows) {
        const ToolResult r = w.call("document_generate", row.input);
        EXPECT_TRUE(r.is_error) << row.name;
        EXPECT_EQ(r.content, row.reply) << row.name;
    }
    // A path climbing out of the root is refused before anything is written: neither the file nor
    // the session's artifacts folder exists afterwards.
    const ToolResult outside = w.call("document_generate", doc_input({{{"heading", "H"}}}, "../outside.md"));
    EXPECT_TRUE(outside.is_error);
    EXPECT_NE(outside.content.find("is outside the allowed working directories"), std::string::npos)
        << outside.content;
    EXPECT_FALSE(stdfs::exists(w.tmp.path() / "outside.md"));
    EXPECT_FALSE(stdfs::exists(w.d.session_dir / "artifacts"));
}

TEST(DocumentGenerate, FailingSectionIsListedButLeftOutAndTheRestIsStored) {
    Workspace w;
    // Four entries: level 0, no heading, level 9, and a heading no record fits. Two are accepted,
    // one needs review, and the headingless one is dropped without a number.
    const json outline = {
        {{"heading", "Retry policy"}, {"topic", "retry"}, {"level", 0}},
        {{"topic", "dropped: no heading"}},
        {{"heading", "Backoff"}, {"topic", "backoff"}, {"level", 9}},
        // No record fits it: drafted from nothing, which the gate refuses.
        {{"id", "z"}, {"heading", "Zebra"}},
    };
    const json reply = w.reply("document_generate", doc_input(outline));
    EXPECT_EQ(reply["accepted"], 2);
    EXPECT_EQ(reply["needs_review"], 1);
    EXPECT_EQ(reply["output_path"], "docs/guide.md");
    EXPECT_FALSE(reply.contains("canvas_ref"));  // no viewer, no canvas
    EXPECT_FALSE(stdfs::exists(w.d.session_dir / "canvases"));

    const std::string file = read_text(w.d.root / "docs" / "guide.md");
    EXPECT_EQ(reply["bytes"], file.size());
    const std::string section1 =
        "\n## 1 Retry policy\n\n# Retry policy\n\nA retry policy decides how often a failed call is sent again. "
        "[kb:r1]\n\n\n\n_Sources: [kb:r1]_\n";
    const std::string section2 =
        "\n## 2 Backoff\n\n###### Backoff\n\nExponential backoff doubles the wait between attempts, with jitter "
        "added. [kb:b1]\n\n\n\n_Sources: [kb:b1]_\n";
    // The Contents list numbers only the accepted sections 1 and 2. It still lists the refused one
    // under its id as "z Zebra", but that section's body is not in the file.
    EXPECT_EQ(file, "# Retry guide\n\n## Contents\n- 1 Retry policy\n- 2 Backoff\n- z Zebra\n" + section1 + section2);

    // The manifest artifact names one stored section per accepted section.
    const auto manifest_ref = vesko::artifacts::ArtifactRef::from_json(reply["artifact_ref"]);
    ASSERT_TRUE(manifest_ref);
    EXPECT_EQ(manifest_ref->kind, "document-manifest");
    const auto manifest_text = vesko::artifacts::read_artifact_text(w.d.session_dir, *manifest_ref);
    ASSERT_TRUE(manifest_text);
    const json manifest = json::parse(*manifest_text);
    EXPECT_EQ(manifest["kind"], "document");
    EXPECT_EQ(manifest["accepted"], 2);
    EXPECT_EQ(manifest["needs_review"], 1);
    EXPECT_EQ(manifest["title"], "Retry guide");
    // Two entries, one per accepted section; the section needing review is not stored.
    ASSERT_EQ(manifest["sections"].size(), 2u);
    const auto first = vesko::artifacts::ArtifactRef::from_json(manifest["sections"][0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, "doc-section");
    // The stored section text is byte for byte the section as written in the file.
    EXPECT_EQ(vesko::artifacts::read_artifact_text(w.d.session_dir, *first), section1);
    EXPECT_TRUE(stdfs::exists(w.d.session_dir / manifest_ref->manifest_path));
}

TEST(DocumentGenerate, WithAViewerTheDocumentBecomesACanvas) {
    Workspace w;
    w.attach_viewer();
    const json reply = w.reply("document_generate", doc_input({{{"heading", "Retry policy"}, {"topic", "retry"}}}));
    ASSERT_TRUE(reply.contains("canvas_ref")) << reply.dump();
    ASSERT_EQ(w.shown.size(), 1u);
    EXPECT_EQ(w.shown[0].title, "Retry guide");
    EXPECT_EQ(w.shown[0].ref, reply["canvas_ref"]);
    const auto canvas = vesko::artifacts::read_canvas(w.d.session_dir, reply["canvas_ref"].get<std::string>());
    ASSERT_TRUE(canvas);
    EXPECT_EQ(canvas->version, 1u);
    EXPECT_EQ(vesko::artifacts::render_canvas_text(w.d.session_dir, *canvas, false), w.shown[0].markdown);
    // The canvas text goes straight from the title to the first section, without the Contents list
    // the file has.
    EXPECT_EQ(w.shown[0].markdown.rfind("# Retry guide\n\n\n## 1 Retry policy\n", 0), 0u) << w.shown[0].markdown;
}

TEST(DocumentGenerate, AFileThatCannotBeWrittenIsAnErrorAndStoresNothing) {
    Workspace w;
    // A folder stands at the file's path, and a plain file stands where a parent folder is needed.
    stdfs::create_directories(w.d.root / "out.md");  // a folder where the file should be
    write_text(w.d.root / "blocker", "a file where a folder should be");
    for (const char* path : {"out.md", "blocker/doc.md"}) {
        const ToolResult r = w.call("document_generate", doc_input({{{"heading", "Retry policy"}}}, path));
        EXPECT_TRUE(r.is_error) << path;
        EXPECT_EQ(r.content.rfind(std::string("document_generate: cannot write ") + path, 0), 0u) << r.content;
    }
    // No artifacts are stored when the document file could not be written.
    EXPECT_FALSE(stdfs::exists(w.d.session_dir / "artifacts"));
}

TEST(DocumentGenerate, AReadOnlyFolderIsReportedAndItsFileKeptAsItWas) {
    // Root ignores permission bits: the call runs as nobody.
    vesko::testing::TempDir tmp;
    const stdfs::path project = tmp.path() / "project";
    const stdfs::path session = tmp.path() / "home" / "sessions" / "s1";
    write_text(project / "ro" / "doc.md", "the old text");
    stdfs::create_directories(session);
    // Every folder on the way must be traversable by nobody. The session folder is open to all so
    // artifact storing is not what fails, and the file itself is writable. The expected error must
    // therefore come from the read-only folder ro alone.
    for (const stdfs::path& p : {tmp.path(), project, tmp.path() / "home", tmp.path() / "home" / "sessions"}) {
        ::chmod(p.c_str(), 0755);
    }
    ::chmod(session.c_str(), 0777);
    ::chmod((project / "ro").c_str(), 0555);
    ::chmod((project / "ro" / "doc.md").c_str(), 0666);
    vesko_agent::ReadStateMap read;  // read whole: only the folder stands in the way
    vesko_agent::record_read_state(read, stdfs::canonical(project / "ro" / "doc.md"), false);
    // The handler is called directly, without the dispatcher. The lambda returns the first check
    // that went wrong, or "" when all hold, so a single comparison carries the report out of the
    // nobody run.
    const std::string report = vesko::testing::as_nobody([&]() -> std::string {
        const ToolResult r = vesko_agent::handle_document_generate(doc_input({{{"heading", "Retry policy"}}}, "ro/doc.md"),
                                                                   project, session, {}, {}, read);
        if (!r.is_error) return "reported as written: " + r.content;
        if (r.content.rfind("document_generate: cannot write ro/doc.md", 0) != 0) return "reply: " + r.content;
        if (read_text(project / "ro" / "doc.md") != "the old text") return "the old file was changed";
        if (stdfs::exists(session / "artifacts")) return "artifacts stored for a document not written";
        return "";
    });
    EXPECT_EQ(report, "");
}

TEST(RenderCanvas, RefusalsAndKeyChoice) {
    Workspace w;
    struct Row {
        const char* name;
        std::string input;
        std::string reply;
    };
    const std::string required = "render_canvas: `markdown` or `artifact_ref` is required";
    const std::string combined =
        "render_canvas: `patch` cannot be combined with `append` or `markdown` in the same call (the patch would be "
        "applied and the other content silently dropped). Send them as two separate calls.";
    const std::string mistyped =
        "render_canvas: wrongly typed input: `append` must be true or false, `artifact_ref` a string or an object "
        "whose `manifest_path` or `relative_path` is a string, and `patch` an object with string `chunk_id` and "
        "`text` and whole-number `offset` and `length`; nothing was changed";
    // Input that is not JSON and a JSON array both count as missing content. A patch without a
    // reference also counts as missing. Any mistyped key gets the one type message, as with the
    // string offset even though that patch also lacks text. A reference that names nothing in the
    // store and one outside the session get the same reply.
    const std::vector<Row> rows = {
        {"not_json", "not json", required},
        {"append_not_boolean", R"({"markdown":"m","append":"yes"})", mistyped},
        {"reference_path_not_text", R"({"artifact_ref":{"manifest_path":5}})", mistyped},
        {"patch_offset_not_number", R"({"artifact_ref":"x","patch":{"offset":"3"}})", mistyped},
        {"array", "[1]", required},
        {"patch_without_reference", R"({"patch":{"text":"x"}})", required},
        {"patch_and_append", R"({"patch":{},"append":true,"artifact_ref":"x"})", combined},
        {"patch_and_markdown", R"({"patch":{},"markdown":"m"})", combined},
        {"unknown_reference", R"({"artifact_ref":"canvases/none.canvas.json"})",
         "render_canvas: artifact_ref cannot be resolved"},
        {"reference_outside_the_session", R"({"artifact_ref":"/etc/passwd"})",
         "render_canvas: artifact_ref cannot be resolved"},
    };
    for (const Row& row : rows) {
        const ToolResult r = w.call("render_canvas", row.input);
        EXPECT_TRUE(r.is_error) << row.name;
        EXPECT_EQ(r.content, row.reply) << row.name;
    }
    // `markdown` that is not text gives way to `content`.
    const json r = w.reply("render_canvas", json{{"title", "Keys"}, {"markdown", 5}, {"content", "from content"}});
    const auto c = vesko::artifacts::read_canvas(w.d.session_dir, r["artifact_ref"]["manifest_path"].get<std::string>());
    ASSERT_TRUE(c);
    EXPECT_EQ(vesko::artifacts::render_canvas_text(w.d.session_dir, *c, false), "from content");

    // The flag is read on each call, so switching it off after the Workspace was built takes
    // effect at once.
    w.d.canvas_enabled = false;
    EXPECT_EQ(w.call("render_canvas", json{{"markdown", "x"}}).content, "render_canvas: tool not enabled");
}

TEST(RenderCanvas, VersionsSavedTextAndDisplay) {
    Workspace w;
    // No viewer attached, so nothing is displayed and the mode reads "not-displayed".
    json r = w.reply("render_canvas", json{{"title", "Launch plan: v2"}, {"markdown", "# Launch\n"}});
    EXPECT_EQ(r["message"], "Rendered canvas");
    EXPECT_EQ(r["artifact_ref"]["kind"], "canvas");
    EXPECT_EQ(r["artifact_ref"]["version"], 1);
    EXPECT_EQ(r["displayed"], false);
    EXPECT_EQ(r["render_mode"], "not-displayed");
    EXPECT_EQ(r["diagrams_rendered"], false);
    // Title "Launch plan: v2" becomes "Launch-plan--v2": the space after "Launch", the colon and
    // the space after it each turn into '-'.
    const stdfs::path saved = w.d.session_dir / "plans" / "Launch-plan--v2.plan.md";
    EXPECT_EQ(r["saved_path"], saved.string());
    EXPECT_EQ(read_text(saved), "# Launch\n");
    const json ref = r["artifact_ref"];

    // Append through the returned object, patch through the string form, then
    // reopen: versions 2 and 3, and the reopen leaves the version alone.
    w.attach_viewer();
    r = w.reply("render_canvas", json{{"artifact_ref", ref}, {"append", true}, {"markdown", "- step"}});
    EXPECT_EQ(r["artifact_ref"]["version"], 2);
    EXPECT_EQ(r["title"], "Launch plan: v2");  // the canvas's own title
    // With a viewer and no mode set, display is "webengine-rich" with diagrams.
    EXPECT_EQ(r["render_mode"], "webengine-rich");
    EXPECT_EQ(r["diagrams_rendered"], true);
    // Offset 2 and length 4 select "step" within the appended "- step", not within the whole text,
    // where bytes 2 to 6 would be "Laun". The result is "- go".
    r = w.reply("render_canvas",
                json{{"artifact_ref", ref["manifest_path"]}, {"patch", {{"offset", 2}, {"length", 4}, {"text", "go"}}}});
    EXPECT_EQ(r["artifact_ref"]["version"], 3);
    EXPECT_EQ(read_text(saved), "# Launch\n\n- go");
    w.d.canvas_render_mode = "terminal-text";
    // A reference given as an object with only relative_path also resolves. Opening without
    // content keeps version 3, and terminal-text mode renders no diagrams.
    r = w.reply("render_canvas", json{{"artifact_ref", {{"relative_path", ref["manifest_path"]}}}});
    EXPECT_EQ(r["artifact_ref"]["version"], 3);
    EXPECT_EQ(r["render_mode"], "terminal-text");
    EXPECT_EQ(r["diagrams_rendered"], false);
    // Three displays: the append, the patch and the reopen. The first render happened before the
    // viewer was attached.
    ASSERT_EQ(w.shown.size(), 3u);
    EXPECT_EQ(w.shown.back().markdown, "# Launch\n\n- go");
    EXPECT_EQ(w.shown.back().ref, ref["manifest_path"]);

    // Append to a reference that names nothing starts a new canvas.
    r = w.reply("render_canvas", json{{"artifact_ref", "canvases/gone.canvas.json"}, {"append", true}, {"text", "new"}});
    EXPECT_EQ(r["artifact_ref"]["version"], 1);
    EXPECT_NE(r["artifact_ref"]["manifest_path"], ref["manifest_path"]);
    EXPECT_EQ(r["title"], "");
    EXPECT_EQ(read_text(w.d.session_dir / "plans" / "canvas.plan.md"), "new");
}

TEST(RenderCanvas, AStoreThatCannotWriteIsAnErrorAndASavedFileThatCannotIsReported) {
    Workspace w;
    // A file blocks the canvases folder, so the canvas store itself cannot write and the call
    // fails.
    write_text(w.d.session_dir / "canvases", "a file where the folder should be");
    const ToolResult failed = w.call("render_canvas", json{{"title", "T"}, {"markdown", "body"}});
    EXPECT_TRUE(failed.is_error);
    EXPECT_NE(failed.content.find("canvas: cannot write"), std::string::npos) << failed.content;
    stdfs::remove(w.d.session_dir / "canvases");

    // Only the saved copy is blocked this time: the canvas is still made, and saved_path is left
    // empty.
    write_text(w.d.session_dir / "plans", "a file where the folder should be");
    const json r = w.reply("render_canvas", json{{"title", "T"}, {"markdown", "body"}});
    EXPECT_EQ(r["saved_path"], "");
    EXPECT_EQ(r["artifact_ref"]["version"], 1);
}

// Without a session folder the saved text goes to the project's plans
// folder: a file of the user's there is replaced only once the run has read
// it, while the run's own saved text is brought up to date.
TEST(RenderCanvas, TheUsersOwnPlanFileIsNotReplacedUnread) {
    Workspace w;
    // With no session folder, saved copies go under the project's plans folder.
    w.d.session_dir.clear();
    const stdfs::path users = w.d.root / "plans" / "Roadmap.plan.md";
    write_text(users, "the user's roadmap\n");
    json r = w.reply("render_canvas", json{{"title", "Roadmap"}, {"markdown", "# model text\n"}});
    // A file the run has not read is left alone, and saved_path stays empty.
    EXPECT_EQ(r["saved_path"], "");
    EXPECT_EQ(r["artifact_ref"]["version"], 1);
    EXPECT_EQ(read_text(users), "the user's roadmap\n");

    ASSERT_FALSE(w.call("read_file", json{{"path", "plans/Roadmap.plan.md"}}).is_error);
    // After read_file, the same canvas's next update replaces the user's file with the canvas
    // text, including the appended chunk.
    r = w.reply("render_canvas", json{{"artifact_ref", r["artifact_ref"]}, {"append", true}, {"markdown", "- one"}});
    EXPECT_EQ(r["saved_path"], users.string());
    EXPECT_EQ(read_text(users), "# model text\n\n- one");

    const stdfs::path own = w.d.root / "plans" / "Launch.plan.md";
    r = w.reply("render_canvas", json{{"title", "Launch"}, {"markdown", "v1"}});
    EXPECT_EQ(r["saved_path"], own.string());
    // Passing markdown with a reference, without append, replaces the canvas text, and the run's
    // own file follows it.
    r = w.reply("render_canvas", json{{"artifact_ref", r["artifact_ref"]}, {"markdown", "v2"}});
    EXPECT_EQ(r["saved_path"], own.string());
    EXPECT_EQ(read_text(own), "v2");
}

// A canvas file damaged on disk (a key of the wrong kind) is named as such,
// for a reopen and for an edit alike, and stays as it was.
TEST(RenderCanvas, ADamagedCanvasFileIsSaidAndLeftAsItIs) {
    Workspace w;
    const json made = w.reply("render_canvas", json{{"title", "Plan"}, {"markdown", "# Plan\n"}});
    const std::string ref = made["artifact_ref"]["manifest_path"];
    const stdfs::path file = w.d.session_dir / ref;
    json damaged = json::parse(read_text(file));
    // A string where the version number belongs is enough to make the file unreadable as a canvas.
    damaged["version"] = "seven";
    write_text(file, damaged.dump());
    const std::string before = read_text(file);
    const json calls[] = {
        {{"artifact_ref", ref}},
        {{"artifact_ref", ref}, {"append", true}, {"markdown", "- more"}},
        {{"artifact_ref", ref}, {"patch", {{"offset", 0}, {"length", 1}, {"text", "#"}}}},
    };
    // Reopen, append and patch each get the "damaged" reply, not an exception escaping the
    // dispatcher, and the file stays byte for byte as before.
    for (const json& input : calls) {
        const ToolResult r = w.call("render_canvas", input);
        EXPECT_TRUE(r.is_error) << input.dump();
        EXPECT_EQ(r.content.find("render_canvas: the canvas " + ref + " is damaged and cannot be read ("), 0u)
            << r.content;
        EXPECT_EQ(r.content.find("dispatch threw"), std::string::npos) << r.content;
        EXPECT_EQ(read_text(file), before);
    }
}

TEST(PlanCanvas, AnApprovedPlanBecomesACanvasOfTheSession) {
    Workspace w;
    w.d.plan_mode_tools_enabled = true;
    // Every plan is approved, so ExitPlanMode succeeds in each call below.
    w.d.approve_plan = [](const std::string&) { return true; };
    const std::string plan = "# Ship the parser\n\n1. lexer\n";
    ASSERT_FALSE(w.call("ExitPlanMode", json{{"plan", plan}}).is_error);
    EXPECT_FALSE(stdfs::exists(w.d.session_dir / "canvases"));  // no display attached: no canvas

    w.attach_viewer();
    ASSERT_FALSE(w.call("ExitPlanMode", json{{"plan", plan}}).is_error);
    ASSERT_EQ(w.shown.size(), 1u);
    // The canvas title is the plan's first heading without its "# ".
    EXPECT_EQ(w.shown[0].title, "Ship the parser");
    EXPECT_EQ(w.shown[0].markdown, plan);
    const auto canvas = vesko::artifacts::read_canvas(w.d.session_dir, w.shown[0].ref);
    ASSERT_TRUE(canvas);
    EXPECT_EQ(canvas->title, "Ship the parser");
    EXPECT_EQ(vesko::artifacts::render_canvas_text(w.d.session_dir, *canvas, false), plan);

    // A store that cannot write does not hold up the approval.
    stdfs::remove_all(w.d.session_dir / "canvases");
    write_text(w.d.session_dir / "canvases", "blocked");
    // The approval still succeeds while the store is blocked, but no canvas is displayed, so shown
    // stays at one entry.
    EXPECT_FALSE(w.call("ExitPlanMode", json{{"plan", plan}}).is_error);
    EXPECT_EQ(w.shown.size(), 1u);
}

TEST(ArtifactReads, TheSessionsOwnArtifactsAndNothingElse) {
    // The default run mode: a read outside the roots would need approval.
    Workspace w(vesko::settings::RunMode::ask);
    const std::string big(70000, 'x');
    // A 70000-byte output is offloaded to a blob in the session's artifacts.
    const auto ref = vesko::artifacts::offload(w.d.session_dir, "bash", big, "text/plain", 512);
    ASSERT_TRUE(ref.offloaded);
    const stdfs::path blob = w.d.session_dir / ref.relative_path;
    write_text(w.d.session_dir / "session.json", "{}");
    write_text(w.tmp.path() / "home" / "sessions" / "s2" / "artifacts" / "blobs" / "other.txt", "other session");
    write_text(w.tmp.path() / "secret.txt", "secret");
    stdfs::create_symlink(w.tmp.path() / "secret.txt", w.d.session_dir / "artifacts" / "blobs" / "link.txt");

    const ToolResult read = w.call("read_file", json{{"path", blob.string()}, {"lineLimit", 1}});
    EXPECT_FALSE(read.is_error) << read.content;
    // The blob is one line of 70000 'x', so even a one-line limit returns a long run of them.
    EXPECT_NE(read.content.find(std::string(100, 'x')), std::string::npos);

    // Refused: session.json (in the session folder but not an artifact), another session's
    // artifact, a symlink inside blobs pointing out to secret.txt, and a ".." path climbing from
    // blobs back to session.json. None of the replies contains the secret text.
    for (const stdfs::path& refused :
         {w.d.session_dir / "session.json", w.tmp.path() / "home" / "sessions" / "s2" / "artifacts" / "blobs" / "other.txt",
          w.d.session_dir / "artifacts" / "blobs" / "link.txt",
          w.d.session_dir / "artifacts" / "blobs" / ".." / ".." / "session.json"}) {
        const ToolResult r = w.call("read_file", json{{"path", refused.string()}});
        EXPECT_TRUE(r.is_error) << refused;
        EXPECT_EQ(r.content.find("secret"), std::string::npos);
    }
}

TEST(PlanCanvas, APlanFileWrittenByTheFileToolsIsStoredAsACanvas) {
    Workspace w;
    w.attach_viewer();
    const std::string plan = "# Migration\n\n1. copy\n";
    // Only a path ending in ".plan.md" becomes a canvas; notes.md is written without one.
    ASSERT_FALSE(w.call("write_file", json{{"path", "docs/migration.plan.md"}, {"content", plan}}).is_error);
    ASSERT_FALSE(w.call("write_file", json{{"path", "notes.md"}, {"content", "not a plan"}}).is_error);
    ASSERT_EQ(w.shown.size(), 1u);
    // The title comes from the file name without ".plan.md", "migration", not from the "#
    // Migration" heading.
    EXPECT_EQ(w.shown[0].title, "migration");
    const auto canvas = vesko::artifacts::read_canvas(w.d.session_dir, w.shown[0].ref);
    ASSERT_TRUE(canvas);
    EXPECT_EQ(vesko::artifacts::render_canvas_text(w.d.session_dir, *canvas, false), plan);
}
