// The C outline and the syntax-error scan on real C sources: what each kind
// of top-level declaration is listed as, byte ranges and lines, what is left
// out (includes, nested and conditional code), and where a broken file's
// errors are reported.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/c_outline.hpp"
#include "tools/lsp_tool.hpp"

namespace {

using vesko::tool::c_outline;
using vesko::tool::c_syntax_errors;

// Flattens each outline symbol to "kind name", in the order c_outline returns them, so one
// EXPECT_EQ compares a whole outline; a symbol with an empty name keeps the trailing blank, as in
// "enum ".
std::vector<std::string> kinds_and_names(std::string_view source) {
    std::vector<std::string> out;
    for (const auto& s : c_outline(source)) out.push_back(s.kind + " " + s.name);
    return out;
}

TEST(COutline, EachDeclarationKind) {
    struct Row {
        const char* source;
        std::vector<std::string> symbols;
    };
    // Each row pairs a source with its full expected outline. "int a, b;" lists only its first
    // declarator, a function-pointer variable counts as a prototype, a typedef'd struct is listed
    // once under the typedef name, and includes, code under #ifdef and anything inside a function
    // body give no symbols.
    const Row rows[] = {
        {"int add(int a, int b) { return a + b; }", {"function add"}},
        {"int add(int, int);", {"prototype add"}},
        {"int (*handler)(int);", {"prototype handler"}},
        {"static int counter = 0;", {"global counter"}},
        {"int a, b;", {"global a"}},
        {"typedef struct node { int v; } node_t;", {"typedef node_t"}},
        {"struct point { int x, y; };", {"struct point"}},
        {"union value { int i; float f; };", {"union value"}},
        {"enum { A, B };", {"enum "}},
        {"#define MAX 10\n", {"macro MAX"}},
        {"#define SQR(x) ((x)*(x))\n", {"macro SQR"}},
        {"#include <stdio.h>\n#include \"local.h\"\n", {}},
        {"#ifdef DEBUG\nvoid trace(void) {}\n#endif\n", {}},
        {"void outer(void) { struct inner { int q; }; int local = 1; }", {"function outer"}},
    };
    // Streaming the source into the failure message names the row that failed.
    for (const Row& row : rows) EXPECT_EQ(kinds_and_names(row.source), row.symbols) << row.source;
}

TEST(COutline, RangesAndLinesOnARealSourceFile) {
    const std::string source =
        "#include <stdio.h>\n"                      // line 1
        "#include \"list.h\"\n"                     // 2
        "\n"                                        // 3
        "#define LIMIT 64\n"                        // 4
        "struct list {\n"                           // 5
        "    int value;\n"                          // 6
        "    struct list *next;\n"                  // 7
        "};\n"                                      // 8
        "static int count_nodes(const struct list *l);\n"  // 9
        "int total = 0;\n"                          // 10
        "\n"                                        // 11
        "static int count_nodes(const struct list *l) {\n"  // 12
        "    int n = 0;\n"                          // 13
        "    for (; l; l = l->next) n++;\n"         // 14
        "    return n;\n"                           // 15
        "}\n"                                       // 16
        "int main(void) {\n"                        // 17
        "    printf(\"%d\\n\", LIMIT);\n"           // 18
        "    return 0;\n"                           // 19
        "}\n";                                      // 20
    const auto symbols = c_outline(source);
    // ASSERT rather than EXPECT, so the loop below never indexes past the six entries of expected.
    ASSERT_EQ(symbols.size(), 6u);
    struct Expect {
        const char* kind;
        const char* name;
        int start_line;
        int end_line;
    };
    const Expect expected[] = {{"macro", "LIMIT", 4, 5},       {"struct", "list", 5, 8},
                               {"prototype", "count_nodes", 9, 9}, {"global", "total", 10, 10},
                               {"function", "count_nodes", 12, 16}, {"function", "main", 17, 20}};
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        EXPECT_EQ(symbols[i].kind, expected[i].kind) << i;
        EXPECT_EQ(symbols[i].name, expected[i].name) << i;
        EXPECT_EQ(symbols[i].start_line, expected[i].start_line) << symbols[i].name;
        EXPECT_EQ(symbols[i].end_line, expected[i].end_line) << symbols[i].name;
        // The byte range covers exactly the symbol's text.
        const std::string text = source.substr(symbols[i].start_byte, symbols[i].end_byte - symbols[i].start_byte);
        // Only shows the name falls inside the range; the exact text is checked for main below.
        EXPECT_NE(text.find(expected[i].name), std::string::npos) << text;
    }
    // The range ends at main's closing brace and leaves out the final newline.
    EXPECT_EQ(source.substr(symbols[5].start_byte, symbols[5].end_byte - symbols[5].start_byte),
              "int main(void) {\n    printf(\"%d\\n\", LIMIT);\n    return 0;\n}");
    // A one-line source: the range is the whole string, from byte 0 to its size, and lines are
    // counted from 1.
    const std::string one = "int add(int a, int b) { return a + b; }";
    const auto add = c_outline(one);
    ASSERT_EQ(add.size(), 1u);
    EXPECT_EQ(add[0].start_byte, 0u);
    EXPECT_EQ(add[0].end_byte, one.size());
    EXPECT_EQ(add[0].start_line, 1);
    EXPECT_EQ(add[0].end_line, 1);
}

TEST(COutline, EmptyTextAndOtherLanguagesGiveNothing) {
    EXPECT_TRUE(c_outline("").empty());
    EXPECT_TRUE(c_syntax_errors("").empty());
    // With a second argument of 1, both functions return nothing, even for text that would
    // otherwise give a symbol or an error.
    EXPECT_TRUE(c_outline("int x;", 1).empty());
    EXPECT_TRUE(c_syntax_errors("int x = ;", 1).empty());
    EXPECT_TRUE(c_syntax_errors("int main(void) { return 0; }\n").empty());
}

TEST(CSyntaxErrors, LocatedOnABrokenFile) {
    const std::string broken =
        "#include <stdio.h>\n"
        "int main(void) {\n"
        "    int x = 1\n"  // missing semicolon: reported where the parser inserted it
        "    return x;\n"
        "}\n";
    const auto errors = c_syntax_errors(broken);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "missing ;");
    // Rows and columns are 0-based. "    int x = 1" is the third line, so row 2. It is 13 bytes
    // long, so column 13 is just past the "1", where the semicolon belongs.
    EXPECT_EQ(errors[0].row, 2u);
    EXPECT_EQ(errors[0].column, 13u);

    const auto operand = c_syntax_errors("int f(void) { return 1 +* ; }\n");
    ASSERT_EQ(operand.size(), 1u);
    EXPECT_EQ(operand[0].message, "missing identifier");
    // Column 25 is the blank straight after "*", where the missing operand would stand.
    EXPECT_EQ(operand[0].column, 25u);

    // Errors after a good function are located on their own line.
    const auto later = c_syntax_errors("int ok(void) { return 0; }\nstruct s { int a; \nint b(void) { return 0; }\n");
    ASSERT_FALSE(later.empty());
    // The broken struct opens on row 1, but the first error is expected on row 2, the line of b;
    // the 10-byte excerpt is short enough to be shown in full.
    EXPECT_EQ(later[0].row, 2u);
    EXPECT_EQ(later[0].message, "syntax error near '{ return 0'");

    // A long error stretch is shown by its first 24 bytes, line breaks as blanks.
    const auto long_error = c_syntax_errors("int a = @@@@@@@@@@\n@@@@@@@@@@@@@@@@@@@@;\n");
    ASSERT_FALSE(long_error.empty());
    // The first 24 bytes are "int a = " (8), ten '@' (18), the line break shown as a blank (19)
    // and five more '@' (24), followed by "...".
    EXPECT_EQ(long_error[0].message, "syntax error near 'int a = @@@@@@@@@@ @@@@@...'");
}

TEST(CSyntaxErrors, AtMostAHundred) {
    std::string many;
    // 150 lines, each with its own error, against a cap of 100.
    for (int i = 0; i < 150; ++i) many += "int v" + std::to_string(i) + " = @;\n";
    EXPECT_EQ(c_syntax_errors(many).size(), 100u);
}

TEST(CSyntaxErrors, BuiltInDiagnosticsCarryTheScan) {
    const auto result = vesko_agent::builtin_c_diagnostics("int main(void) {\n    int x = 1\n    return x;\n}\n");
    EXPECT_TRUE(result.ok);
    ASSERT_FALSE(result.diagnostics.empty());
    EXPECT_EQ(result.diagnostics[0].line, 1);
    EXPECT_EQ(result.diagnostics[0].severity, 1);
    EXPECT_EQ(result.diagnostics[0].source, "builtin");
    EXPECT_EQ(result.diagnostics[0].message, "missing ;");
    EXPECT_TRUE(result.diagnostics[0].code.empty());
    // A clean source still reports ok, with an empty diagnostics list.
    const auto clean = vesko_agent::builtin_c_diagnostics("int x;\n");
    EXPECT_TRUE(clean.ok);
    EXPECT_TRUE(clean.diagnostics.empty());
}

}  // namespace
