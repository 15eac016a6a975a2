// The built-in tools through the real dispatcher, on real files in a
// temporary project: the reply texts and refusals of each tool, the
// read-before-write rule, writes that leave the file as it was when they
// fail, and the shell tools with their working directory.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/tool_dispatcher.hpp"
#include "agent/tool_handlers.hpp"
#include "as_nobody.hpp"
#include "temp_dir.hpp"
#include "tools/builtin_handlers.hpp"

namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using vesko::query::ToolResult;
using vesko::testing::read_text;
using vesko::testing::write_text;

// Builds a dispatcher over a fresh temporary folder with every built-in tool registered, so each
// test drives the tools by name and JSON text, as a model's call would, and then checks the real
// files on disk.
struct Project {
    vesko::testing::TempDir dir;
    vesko_agent::ToolDispatcher d;
    // Counter behind the call ids, so each call gets a new one: "call-1", "call-2" and so on.
    int next_id = 0;

    Project() {
        // The root is made canonical so that the paths the tools resolve, and shell_cwd after a
        // cd, compare equal to paths built with at(), even when the temporary folder lies under a
        // symbolic link.
        d.root = stdfs::canonical(dir.path());
        // The shell starts in the project root; the shell test later checks that a cd moves it.
        d.shell_cwd = d.root.string();
        d.run_mode = vesko::settings::RunMode::everything;
        auto table = std::make_shared<vesko_agent::ToolHandlerTable>();
        vesko_agent::register_builtin_tools(*table);
        d.handlers = table;
        d.runaway_guard_enabled = false;
    }
    // The input is sent as serialized JSON, as a model's call would arrive. A call that yields no
    // result fails the test, and an empty ToolResult comes back instead, so the caller's own
    // checks fail rather than the test crashing on an empty value.
    ToolResult call(const std::string& tool, const json& input) {
        auto r = d.dispatch(tool, input.dump(), "call-" + std::to_string(++next_id));
        EXPECT_TRUE(r.has_value());
        return r.value_or(ToolResult{});
    }
    // Paths are built under the canonical root, so at("src") is the exact string shell_cwd holds
    // after "cd src".
    stdfs::path at(const std::string& rel) const { return d.root / rel; }
};

TEST(ReadTools, RepliesAndRefusals) {
    Project p;
    write_text(p.at("src/main.c"), "a\r\nb\r\n");
    write_text(p.at("empty.txt"), "");
    stdfs::create_directories(p.at("pics.png"));
    struct Row {
        const char* tool;
        json input;
        const char* reply;
        bool error;
    };
    // The CRLF file shows as LF lines and counts 3 lines: "a", "b" and the empty line after the
    // last newline. By the same count an empty file has 1. A lineOffset past the end gives the
    // header alone, not an error. list_dir puts folders, each marked with "/", before files, and a
    // folder named like an image is still listed as a folder.
    const std::vector<Row> rows = {
        {"read_file", {{"path", "src/main.c"}}, "=== src/main.c (3 total lines) ===\na\nb\n", false},
        {"read_file", {{"path", "empty.txt"}}, "=== empty.txt (1 total lines) ===\n", false},
        {"read_file", {{"path", "src/main.c"}, {"lineOffset", 5}}, "=== src/main.c (3 total lines) ===\n", false},
        {"read_file", {{"path", 3}}, "read_file: missing or non-string `path`", true},
        {"read_file",
         {{"path", "pics.png"}},
         "read_file: \"pics.png\" is a directory, not a file. Use list_dir to list its entries, or glob_search / "
         "grep to search inside it.",
         true},
        {"read_file", {{"path", "missing.txt"}}, "read_file: vesko::tool::read_lines failed (1)", true},
        {"list_dir", {{"path", "."}}, "pics.png/\nsrc/\nempty.txt", false},
        {"list_dir", {{"path", "empty.txt"}}, "list_dir: vesko::fs::readdir failed for \"empty.txt\"", true},
        {"list_dir", {{"path", "pics.png"}}, "(empty directory: pics.png)", false},
    };
    for (const Row& row : rows) {
        ToolResult r = p.call(row.tool, row.input);
        EXPECT_EQ(r.content, row.reply) << row.input.dump();
        EXPECT_EQ(r.is_error, row.error) << row.input.dump();
    }
    // Special files are refused, never read: /dev/zero would never end.
    p.d.read_anywhere = true;
    // Even with read_anywhere set, which lets paths outside the root through, the device is
    // refused; the reply passes on the failure code of read_lines.
    EXPECT_EQ(p.call("read_file", {{"path", "/dev/zero"}}).content, "read_file: vesko::tool::read_lines failed (4)");
    p.d.read_anywhere = false;
    // With read_anywhere off again, a path that climbs out of the root is refused by the folder
    // check.
    EXPECT_NE(p.call("read_file", {{"path", "../outside.txt"}}).content.find("outside the allowed working directories"),
              std::string::npos);
}

// An image or PDF goes to the model as a media block only when its first
// bytes are of that type; a file that only has the name (a Git LFS pointer,
// a text saved as .pdf) is read as text, since the provider would refuse the
// block and the refusal would stay in the conversation.
TEST(ReadTools, MediaBlocksOnlyForFilesOfThatType) {
    Project p;
    // The pointer text has three lines and a trailing newline, so the reply counts 4 lines and
    // carries the text unchanged.
    const std::string lfs = "version https://git-lfs.github.com/spec/v1\noid sha256:ab\nsize 12\n";
    write_text(p.at("logo.png"), lfs);
    write_text(p.at("notes.pdf"), "just text\n");
    write_text(p.at("real.png"), std::string("\x89PNG\r\n\x1A\n", 8) + "rest");
    write_text(p.at("real.pdf"), "%PDF-1.4\n");
    // The length 16 keeps the four zero bytes, which would end a plain C string literal early.
    write_text(p.at("pic.webp"), std::string("RIFF\0\0\0\0WEBPVP8 ", 16));
    EXPECT_EQ(p.call("read_file", {{"path", "logo.png"}}).content, "=== logo.png (4 total lines) ===\n" + lfs);
    EXPECT_EQ(p.call("read_file", {{"path", "notes.pdf"}}).content, "=== notes.pdf (2 total lines) ===\njust text\n");
    struct Row {
        const char* path;
        const char* type;
        const char* media;
    };
    for (const Row& row : {Row{"real.png", "image", "image/png"}, Row{"real.pdf", "document", "application/pdf"},
                           Row{"pic.webp", "image", "image/webp"}}) {
        // For a file whose bytes match its type, the reply is a JSON array of blocks rather than
        // text. The first block carries the kind and the media type.
        const json block = json::parse(p.call("read_file", {{"path", row.path}}).content).at(0);
        EXPECT_EQ(block["type"], row.type) << row.path;
        EXPECT_EQ(block["source"]["media_type"], row.media) << row.path;
    }
}

TEST(WriteTools, ReadBeforeWriteAndDiffs) {
    Project p;
    // A new file needs no prior read, and missing parent folders are made. The hunk "-1,0 +1,1"
    // shows zero old lines and one new one. The 4 bytes are "one" plus its newline.
    ToolResult created = p.call("write_file", {{"path", "new/dir/a.txt"}, {"content", "one\n"}});
    EXPECT_EQ(created.content, "wrote 4 bytes to new/dir/a.txt\n```diff\n@@ -1,0 +1,1 @@\n+one\n\n```");
    write_text(p.at("old.txt"), "old\n");
    // old.txt exists but was never read through the tool, so the overwrite is refused and the
    // bytes stay.
    ToolResult refused = p.call("write_file", {{"path", "old.txt"}, {"content", "new\n"}});
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(refused.content, "File has not been read yet. Read it first before writing to it.");
    EXPECT_EQ(read_text(p.at("old.txt")), "old\n");
    // A read that passes lineLimit counts as partial even when the limit is far above the file's
    // single line, so the write after it is still refused.
    p.call("read_file", {{"path", "old.txt"}, {"lineLimit", 1000000}});
    EXPECT_TRUE(p.call("write_file", {{"path", "old.txt"}, {"content", "new\n"}}).is_error) << "a partial read";
    // A plain read with no limits is what unlocks the overwrite. The write then uses the
    // `file_path` spelling of the path key.
    p.call("read_file", {{"path", "old.txt"}});
    EXPECT_FALSE(p.call("write_file", {{"file_path", "old.txt"}, {"content", "new\n"}}).is_error);
    EXPECT_EQ(read_text(p.at("old.txt")), "new\n");
    stdfs::create_directories(p.at("folder"));
    // Overwrite and append are both refused for a folder, with the same reply.
    for (const bool append : {false, true}) {
        ToolResult into_folder = p.call("write_file", {{"path", "folder"}, {"content", "x"}, {"append", append}});
        EXPECT_TRUE(into_folder.is_error);
        EXPECT_EQ(into_folder.content, "write_file: \"folder\" is a directory, not a file.");
    }
    // A path ending in "/" is refused and leaves no folder behind.
    for (const bool append : {false, true}) {
        ToolResult slash = p.call("write_file", {{"path", "notyet/"}, {"content", "x"}, {"append", append}});
        EXPECT_EQ(slash.content,
                  "write_file: \"notyet/\" ends with a separator, so it names a directory, not a file.");
        EXPECT_FALSE(stdfs::exists(p.at("notyet")));
    }

    // Appending to a file that does not exist yet needs no read. The reply gives the bytes added
    // and the size after: 2, then 2 + 2 = 4.
    EXPECT_EQ(p.call("write_file", {{"path", "log.txt"}, {"content", "ab"}, {"append", true}}).content,
              "appended 2 bytes to log.txt (now 2 bytes)");
    EXPECT_EQ(p.call("write_file", {{"path", "log.txt"}, {"content", "cd"}, {"append", true}}).content,
              "appended 2 bytes to log.txt (now 4 bytes)");
    // An empty `path` is an error on its own; the `file_path` given beside it is not used in its
    // place.
    EXPECT_EQ(p.call("write_file", {{"path", ""}, {"file_path", "a.txt"}, {"content", "x"}}).content,
              "write_file: missing or non-string `path` (also accepts `file_path`)");
    EXPECT_NE(p.call("write_file", {{"path", "../escape.txt"}, {"content", "x"}}).content.find("outside the allowed"),
              std::string::npos);
    // The refusal comes before any file is made: nothing appears beside the project root.
    EXPECT_FALSE(stdfs::exists(p.d.root.parent_path() / "escape.txt"));
}

// A file the user made read-only stays as it is, whichever tool tries to
// change it: the shell refuses "> file" there, and a write that renames a new
// file over it must not walk past that. Run as nobody, for whom permission
// bits apply.
TEST(WriteTools, AReadOnlyFileIsLeftAsItIsByEveryWritingTool) {
    // The lambda builds its own project, so every file is made by the user the checks run as. It
    // returns one text listing each tool that claimed success and each file that changed, so a
    // single comparison with "" reports them all.
    const std::string report = vesko::testing::as_nobody([] {
        Project p;
        const std::string notebook = R"({"nbformat":4,"nbformat_minor":5,"metadata":{},"cells":[]})";
        write_text(p.at("ro.txt"), "keep\n");
        write_text(p.at("ro.ipynb"), notebook);
        write_text(p.at("ro.pdf"), "keep\n");
        write_text(p.at("ok.md"), "# Notes\n");
        for (const char* name : {"ro.txt", "ro.ipynb", "ro.pdf"})
            stdfs::permissions(p.at(name), stdfs::perms::owner_read);
        // The two plain files are read first, so the read-before-write rule is not what stops the
        // write and overwrite rows. The notebook is not read here.
        for (const char* name : {"ro.txt", "ro.pdf"}) p.call("read_file", {{"path", name}});
        struct Row {
            const char* tool;
            json input;
        };
        // One row per writing tool: overwrite, append, edit, a notebook insert, a generated
        // document aimed at ro.txt, and a PDF written over ro.pdf from ok.md.
        const Row rows[] = {
            {"write_file", {{"path", "ro.txt"}, {"content", "lost\n"}}},
            {"write_file", {{"path", "ro.txt"}, {"content", "lost\n"}, {"append", true}}},
            {"edit_file", {{"path", "ro.txt"}, {"edits", {{{"find", "keep"}, {"replace", "lost"}}}}}},
            {"NotebookEdit",
             {{"notebook_path", "ro.ipynb"}, {"edit_mode", "insert"}, {"new_source", "x"}, {"cell_type", "code"}}},
            {"document_generate",
             {{"title", "Guide"},
              {"output_path", "ro.txt"},
              {"outline", {{{"heading", "Setup"}}}},
              {"knowledge", {{{"id", "k1"}, {"body", "Setup takes one command and a minute of waiting."}}}}}},
            {"document_to_pdf", {{"out", "ro.pdf"}, {"input", "ok.md"}}},
        };
        std::string failures;
        for (const Row& row : rows) {
            const ToolResult r = p.call(row.tool, row.input);
            if (!r.is_error) failures += std::string(row.tool) + " reported success: " + r.content + "\n";
        }
        // The bytes are checked as well as the replies, since an error reply alone would not show
        // that the file was left untouched.
        if (read_text(p.at("ro.txt")) != "keep\n") failures += "ro.txt changed\n";
        if (read_text(p.at("ro.ipynb")) != notebook) failures += "ro.ipynb changed\n";
        if (read_text(p.at("ro.pdf")) != "keep\n") failures += "ro.pdf changed\n";
        return failures;
    });
    EXPECT_EQ(report, "");
}

// Appending opens the path itself. A link that leads nowhere would have the
// open create its target outside the project, and a pipe would block the
// open (or swallow the bytes); both are refused and nothing is written.
TEST(WriteTools, AppendWritesOnlyToARegularFile) {
    Project p;
    vesko::testing::TempDir outside;
    const stdfs::path target = stdfs::canonical(outside.path()) / "made.txt";
    // The link names a file that does not exist, in another temporary folder. An open that
    // followed it with create would make that file outside the project.
    stdfs::create_symlink(target, p.at("dangling.txt"));
    // The pipe must be made, or the pipe row would test nothing.
    ASSERT_EQ(::mkfifo(p.at("pipe").c_str(), 0600), 0);
    // A reader on the pipe, so that an append that wrongly opens it does not block.
    const int reader = ::open(p.at("pipe").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // The second row repeats the dangling link with the extra key set, and it must be refused as
    // well.
    const json rows[] = {
        {{"path", "dangling.txt"}, {"content", "x"}, {"append", true}},
        {{"path", "dangling.txt"}, {"content", "x"}, {"__vesko_write_salvage__", true}, {"append", true}},
        {{"path", "pipe"}, {"content", "x"}, {"append", true}},
    };
    for (const json& input : rows) {
        const ToolResult r = p.call("write_file", input);
        EXPECT_TRUE(r.is_error) << input.dump() << " -> " << r.content;
    }
    char byte = 0;
    // A non-blocking read returns 0 at end of data or -1 when nothing is there; either means no
    // byte arrived, while 1 would mean an append reached the pipe.
    EXPECT_LE(::read(reader, &byte, 1), 0) << "bytes reached the pipe";
    ::close(reader);
    // symlink_status does not follow links, so this checks that nothing at all, not even a link,
    // was made at the target.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(target)));
    // The dangling link itself is left in place, still a link.
    EXPECT_TRUE(stdfs::is_symlink(stdfs::symlink_status(p.at("dangling.txt"))));
    // A link to a file that exists in the project appends to that file.
    write_text(p.at("real.txt"), "a");
    stdfs::create_symlink(p.at("real.txt"), p.at("link.txt"));
    EXPECT_FALSE(p.call("write_file", {{"path", "link.txt"}, {"content", "b"}, {"append", true}}).is_error);
    EXPECT_EQ(read_text(p.at("real.txt")), "ab");
    // The write went through the link: the link stays a link and is not replaced by a regular
    // file.
    EXPECT_TRUE(stdfs::is_symlink(stdfs::symlink_status(p.at("link.txt"))));
}

// A file that is not UTF-8 reads with U+FFFD for each byte that does not
// decode. Writing that view back would destroy those bytes; a rewrite that
// does not copy them, and a UTF-8 file that holds U+FFFD itself, are written.
TEST(WriteTools, AnOverwriteNeverPutsReplacementCharactersForBytesOfTheFile) {
    // The three bytes of U+FFFD in UTF-8.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Row {
        const char* name;
        std::string old_bytes;
        std::string content;
        bool refused;
    };
    // In latin1.txt the byte after "caf" does not decode, so the read shows U+FFFD there, and
    // writing that view back would replace the byte; refused. In utf16.txt each of the two leading
    // bytes fails to decode, hence two U+FFFD in the content; refused. latin1-new.txt gets text
    // with no U+FFFD; written. utf8.txt holds U+FFFD as real bytes; written. latin1-kept.txt keeps
    // only the U+FFFD the file truly held; written.
    const Row rows[] = {
        {"latin1.txt", "caf\xE9 au lait\n", "caf" + fffd + " au lait!\n", true},
        {"utf16.txt", std::string("\xFF\xFEh\0i\0", 6), fffd + fffd + "h i", true},
        {"latin1-new.txt", "caf\xE9\n", "coffee\n", false},
        {"utf8.txt", "odd " + fffd + "\n", "odd " + fffd + " still\n", false},
        {"latin1-kept.txt", "x" + fffd + "\xE9\n", "x" + fffd + "\n", false},
    };
    // One project serves every row. Each row reads its file first, so only the U+FFFD rule, and
    // not read-before-write, decides.
    Project p;
    for (const Row& row : rows) {
        write_text(p.at(row.name), row.old_bytes);
        p.call("read_file", {{"path", row.name}});
        const ToolResult r = p.call("write_file", {{"path", row.name}, {"content", row.content}});
        EXPECT_EQ(r.is_error, row.refused) << row.name << ": " << r.content;
        // A refused write must leave the old bytes exactly as they were; an accepted one must
        // store the content exactly as given.
        EXPECT_EQ(read_text(p.at(row.name)), row.refused ? row.old_bytes : row.content) << row.name;
    }
}

TEST(WriteTools, FailedEditsLeaveTheFile) {
    Project p;
    write_text(p.at("f.txt"), "alpha beta gamma\n");
    p.call("read_file", {{"path", "f.txt"}});
    // Edits are numbered from 0, so "edit #1" is the second, whose "zzz" is not in the file. The
    // first edit would match, yet the file is unchanged: either all edits apply or none do.
    ToolResult failed = p.call("edit_file", {{"path", "f.txt"},
                                             {"edits", {{{"find", "alpha"}, {"replace", "A"}},
                                                        {{"find", "zzz"}, {"replace", "Z"}}}}});
    EXPECT_EQ(failed.content, "edit_file: edit #1 failed \xE2\x80\x94 edit_match_not_found");
    EXPECT_EQ(read_text(p.at("f.txt")), "alpha beta gamma\n");
    // After the failed batch the file still holds "beta", so this single edit applies and the
    // reply carries a one-line diff.
    ToolResult ok = p.call("edit_file", {{"path", "f.txt"}, {"edits", {{{"find", "beta"}, {"replace", "B"}}}}});
    EXPECT_EQ(ok.content, "applied 1 change(s) to f.txt\n```diff\n@@ -1,1 +1,1 @@\n-alpha beta gamma\n+alpha B gamma\n\n```");
    // Replacing "B" with itself matches but changes nothing, so the count is 0 and no diff is
    // attached.
    EXPECT_EQ(p.call("edit_file", {{"path", "f.txt"}, {"edits", {{{"find", "B"}, {"replace", "B"}}}}}).content,
              "applied 0 change(s) to f.txt");
    // A file that does not exist fails inside edit_apply, and the reply passes on its return code.
    EXPECT_EQ(p.call("edit_file", {{"path", "none.txt"}, {"edits", {{{"find", "a"}, {"replace", "b"}}}}}).content,
              "edit_file: vesko::tool::edit_apply failed (rc=1)");
    // Each edit's fields are type-checked, and the error names the edit by its index.
    EXPECT_EQ(p.call("edit_file", {{"path", "f.txt"}, {"edits", {{{"find", 1}, {"replace", "b"}}}}}).content,
              "edit_file: edits[0].find must be a string");
    EXPECT_EQ(p.call("edit_file", {{"path", "f.txt"}, {"edits", json::array()}}).content,
              "edit_file: `edits` must be a non-empty array");
}

TEST(SearchTools, RepliesAndHostilePatterns) {
    Project p;
    write_text(p.at("a.md"), "hello world\n");
    write_text(p.at("docs/b.md"), "Hello again\nbye\n");
    write_text(p.at(".git/c.md"), "hello hidden\n");
    std::string groups;
    // Thirty brace groups of two choices each would expand to 2^30 patterns, over a billion. It is
    // used below to show that such a glob is refused.
    for (int i = 0; i < 30; ++i) groups += "{a,b}";
    struct Row {
        const char* tool;
        json input;
        const char* reply;
        bool error;
    };
    // "*.md" yields a.md alone: neither docs/b.md in the subfolder nor the file under .git. grep
    // is case-sensitive by default, so "Hello again" is no hit, and it counts 2 of the three files
    // as searched. With ignoreCase both visible files match, and maxResults 1 cuts the list after
    // the first. "bmd" is not part of any path as written, yet find_files finds docs/b.md.
    const std::vector<Row> rows = {
        {"glob_search", {{"patterns", {"*.md"}}}, "a.md", false},
        {"glob_search", {{"patterns", {"*.txt"}}}, "(no matches for: *.txt)", false},
        {"glob_search", {{"patterns", json::array()}}, "glob_search: `patterns` must be a non-empty array", true},
        {"glob_search", {{"patterns", {"a", 1}}}, "glob_search: pattern must be string", true},
        {"grep", {{"pattern", "hello"}}, "a.md:1:hello world", false},
        {"grep", {{"pattern", "hello"}, {"ignoreCase", true}, {"filesOnly", true}, {"maxResults", 1}},
         "a.md\n\xE2\x80\xA6 (truncated at 1 matches)", false},
        {"grep", {{"pattern", "zzz"}}, "(no matches for \"zzz\" in 2 files)", false},
        {"grep", {{"pattern", "("}, {"isRegex", true}}, "grep: vesko::tool::grep failed (rc=3)", true},
        {"grep", {{"pattern", ""}}, "grep: missing or empty `pattern`", true},
        // A `path` naming a file searches that file, shown as the call named it.
        {"grep", {{"pattern", "again"}, {"path", "docs/b.md"}}, "docs/b.md:1:Hello again", false},
        {"grep", {{"pattern", "hidden"}, {"path", ".git/c.md"}, {"filesOnly", true}}, ".git/c.md", false},
        {"grep", {{"pattern", "zzz"}, {"path", "docs/b.md"}}, "(no matches for \"zzz\" in 1 files)", false},
        {"find_files", {{"query", "bmd"}}, "docs/b.md\n", false},
        {"find_files", {{"query", "qqq"}}, "(no files matching \"qqq\")", false},
    };
    for (const Row& row : rows) {
        ToolResult r = p.call(row.tool, row.input);
        EXPECT_EQ(r.content, row.reply) << row.input.dump();
        EXPECT_EQ(r.is_error, row.error) << row.input.dump();
    }
    // The 2^30-way glob built above is refused rather than expanded.
    ToolResult complex = p.call("glob_search", {{"patterns", {groups}}});
    EXPECT_TRUE(complex.is_error);
    EXPECT_NE(complex.content.find("glob_search: pattern too complex"), std::string::npos);
    // The index is cached: a new file shows only after a refresh.
    write_text(p.at("zfresh.txt"), "x");
    // Without refresh, the index cached by the earlier find_files calls is used, so zfresh.txt is
    // not yet known.
    EXPECT_EQ(p.call("find_files", {{"query", "zfresh"}}).content, "(no files matching \"zfresh\")");
    EXPECT_EQ(p.call("find_files", {{"query", "zfresh"}, {"refresh", true}}).content, "zfresh.txt\n");
}

// grep reads through a link only what read_file would read: a link inside
// the project to a file outside the allowed folders is passed over (its
// content never reaches the model), unless that folder is added or reads
// may go anywhere; links within the project are followed.
TEST(SearchTools, GrepFollowsLinksOnlyToFilesTheReadToolsMayRead) {
    vesko::testing::TempDir outside;
    write_text(outside.path() / "key.txt", "needle: private\n");
    struct Case {
        const char* name;
        bool add_outside;
        bool reads_anywhere;
        const char* reply;
    };
    // In every case the link that stays in the project is followed and reported under its own
    // name, to-inner.txt. The link to key.txt adds a hit only when the outside folder is added or
    // reads may go anywhere.
    for (const Case& c : {Case{"outside refused", false, false, "inner.txt:1:needle: inner\nto-inner.txt:1:needle: inner"},
                          Case{"added folder", true, false,
                               "inner.txt:1:needle: inner\nto-inner.txt:1:needle: inner\nto-key.txt:1:needle: private"},
                          Case{"reads anywhere", false, true,
                               "inner.txt:1:needle: inner\nto-inner.txt:1:needle: inner\nto-key.txt:1:needle: private"}}) {
        SCOPED_TRACE(c.name);
        Project p;
        write_text(p.at("inner.txt"), "needle: inner\n");
        stdfs::create_symlink(p.at("inner.txt"), p.at("to-inner.txt"));
        stdfs::create_symlink(outside.path() / "key.txt", p.at("to-key.txt"));
        // The added folder is made canonical, as the root is, so that it compares equal to the
        // link target once resolved.
        if (c.add_outside) p.d.added_dirs.push_back(stdfs::canonical(outside.path()));
        p.d.read_anywhere = c.reads_anywhere;
        const ToolResult r = p.call("grep", {{"pattern", "needle"}});
        EXPECT_FALSE(r.is_error) << r.content;
        EXPECT_EQ(r.content, c.reply);
        // read_file on the same link is refused in exactly the case where grep passed it over, so
        // the two tools agree.
        EXPECT_EQ(p.call("read_file", {{"path", p.at("to-key.txt").string()}}).is_error, !c.add_outside && !c.reads_anywhere);
    }
}

TEST(ShellTools, ForegroundAndBackgroundThroughTheDispatcher) {
    Project p;
    stdfs::create_directories(p.at("src"));
    ToolResult r = p.call("bash", {{"command", "echo hi"}});
    EXPECT_FALSE(r.is_error);
    // The reply starts with the command after "$ " and then the exit status. "$ echo hi\n" is 10
    // characters and "[exit 0" is 7, hence the 17.
    EXPECT_EQ(r.content.substr(0, 17), "$ echo hi\n[exit 0");
    EXPECT_EQ(p.call("bash", {{"command", 5}}).content, "bash: missing or non-string `command`");
    EXPECT_EQ(p.call("bash", {{"command", "   \t"}}).content, "bash: empty `command`");
    // A command of 126 KiB runs; one longer than the system lets a command
    // be is refused with what to do instead, in the foreground and background.
    const std::string fits = "cat > fits.txt <<'EOF'\n" + std::string(126 * 1024 - 30, 'x') + "\nEOF";
    ASSERT_LE(fits.size(), 126u * 1024);
    EXPECT_FALSE(p.call("bash", {{"command", fits}}).is_error);
    EXPECT_TRUE(stdfs::exists(p.at("fits.txt")));
    // 200000 x's plus 27 bytes of wrapper gives 200027 bytes, the size the reply states next to
    // the 129024 limit.
    const std::string too_long = "cat > long.txt <<'EOF'\n" + std::string(200000, 'x') + "\nEOF";
    for (const bool background : {false, true}) {
        r = p.call("bash", {{"command", too_long}, {"run_in_background", background}});
        EXPECT_TRUE(r.is_error);
        EXPECT_EQ(r.content, "bash: the command is " + std::to_string(too_long.size()) +
                                 " bytes, more than the 129024 bytes a command may have; write long text to a file "
                                 "with write_file and run a short command on it");
    }
    // The refusal came before the shell ran, so long.txt was never created.
    EXPECT_FALSE(stdfs::exists(p.at("long.txt")));

    // With shell_hooks_flag set, the foreground "cd src" is seen to move the dispatcher's
    // shell_cwd to the src folder.
    p.d.shell_hooks_flag = true;
    p.call("bash", {{"command", "cd src"}});
    EXPECT_EQ(p.d.shell_cwd, p.at("src").string());

    // The first background shell of this dispatcher gets the id bash_1, which is used below.
    ToolResult started = p.call("bash", {{"command", "echo bg; exit 3"}, {"run_in_background", true}});
    ASSERT_FALSE(started.is_error) << started.content;
    EXPECT_EQ(p.d.shell_cwd, p.at("src").string()) << "a background start leaves shell_cwd alone";
    json last;
    // BashOutput is polled up to 100 times, 50 ms apart, so for about 5 seconds, until the status
    // is no longer "running".
    for (int i = 0; i < 100; ++i) {
        last = json::parse(p.call("BashOutput", {{"bash_id", "bash_1"}}).content);
        if (last["status"] != "running") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A non-zero exit is reported as "failed" along with the code, here the 3 from "exit 3".
    EXPECT_EQ(last["status"], "failed");
    EXPECT_EQ(last["exit_code"], 3);
    // KillShell with an id never handed out is refused, and the reply names that id.
    EXPECT_EQ(p.call("KillShell", {{"bash_id", "bash_7"}}).content, "KillShell: unknown bash_id 'bash_7'");
}

TEST(WebFetch, RefusalsBeforeAndAtConnection) {
    Project p;
    struct Row {
        json input;
        const char* reply;
    };
    const std::vector<Row> rows = {
        {{{"url", 1}}, "web_fetch: missing or non-string `url`"},
        {{{"url", "HTTP://example.com/"}}, "web_fetch: url must start with http:// or https://"},
        {{{"url", "http://127.0.0.1:9/"}}, "web_fetch: blocked private/link-local/metadata destination"},
        {{{"url", "http://[::ffff:127.0.0.1]:9/"}}, "web_fetch: blocked private/link-local/metadata destination"},
        {{{"url", "http://169.254.169.254/latest/"}}, "web_fetch: blocked private/link-local/metadata destination"},
        // A name the guard cannot judge, resolving to loopback: refused when connecting.
        {{{"url", "http://vm:9/"}}, "web_fetch: request failed \xE2\x80\x94 connect_failure"},
        // No destination at all: the model is told to mend the URL.
        {{{"url", "http://example.com/a b"}}, "web_fetch: not a valid URL; percent-encode spaces and other special characters"},
        {{{"url", "http://example.com:99999/"}}, "web_fetch: not a valid URL; percent-encode spaces and other special characters"},
        // The client takes 0 for "no cap" and "no time-out": an endless page
        // would be read into memory for ever.
        {{{"url", "http://vm:9/"}, {"maxBytes", 0}}, "web_fetch: maxBytes must be at least 1"},
        {{{"url", "http://vm:9/"}, {"maxBytes", -1}}, "web_fetch: maxBytes must be at least 1"},
        {{{"url", "http://vm:9/"}, {"timeoutMs", 0}}, "web_fetch: timeoutMs must be at least 1"},
        {{{"url", "http://vm:9/"}, {"timeoutMs", -5}}, "web_fetch: timeoutMs must be at least 1"},
    };
    for (const Row& row : rows) {
        ToolResult r = p.call("web_fetch", row.input);
        EXPECT_TRUE(r.is_error);
        EXPECT_EQ(r.content, row.reply) << row.input.dump();
    }
}

TEST(TodoAndNotebook, ThroughTheDispatcher) {
    Project p;
    // The first task gets the id task-1.
    EXPECT_EQ(p.call("TaskCreate", {{"description", "Do"}}).content, "{\"created\":true,\"id\":\"task-1\"}");
    // activeForm was not given when the task was made, and it shows the description "Do".
    EXPECT_EQ(p.call("TaskList", json::object()).content,
              "[{\"activeForm\":\"Do\",\"description\":\"Do\",\"id\":\"task-1\",\"status\":\"pending\"}]");
    write_text(p.at("nb.ipynb"), R"({"nbformat":4,"nbformat_minor":5,"metadata":{},"cells":[]})");
    // The insert succeeds on a notebook never read with read_file.
    EXPECT_EQ(p.call("NotebookEdit", {{"notebook_path", "nb.ipynb"}, {"edit_mode", "insert"}, {"new_source", "x"},
                                      {"cell_type", "code"}})
                  .content,
              "inserted code cell into nb.ipynb");
    // A path that leaves the root is refused in NotebookEdit's own wording, which differs from the
    // write tools' "outside the allowed" reply.
    EXPECT_EQ(p.call("NotebookEdit", {{"notebook_path", "../nb.ipynb"}, {"new_source", "x"}}).content,
              "NotebookEdit: path escapes rootDir or is absolute: ../nb.ipynb");
}

}  // namespace
