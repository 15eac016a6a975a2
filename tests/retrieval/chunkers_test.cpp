// The chunkers: sizes, block boundaries and character-safe cuts.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "retrieval/chunkers.hpp"
#include "test_util.hpp"

namespace {

using Chunker = std::function<std::vector<std::string>(std::string_view, std::uint64_t)>;

using vesko::testing::repeat;

// Byte sizes, used to check where the cuts fall.
std::vector<std::size_t> sizes(const std::vector<std::string>& chunks) {
    std::vector<std::size_t> out;
    for (const auto& c : chunks) out.push_back(c.size());
    return out;
}

// Concatenates chunks to prove they cover the text with no loss and no overlap.
std::string joined(const std::vector<std::string>& chunks) {
    return std::accumulate(chunks.begin(), chunks.end(), std::string());
}

// Two functions with a line comment between them, used by the braces case.
const std::string kTwoJsFunctions = "function a() {\n  return 1;\n}\n// helper below\nfunction b() {\n  return 2;\n}\n";

// Each case runs a chunker with a byte limit; the cases with limit 0 show no size cut in their
// results.
TEST(Chunkers, CutAtTheDocumentedBoundaries) {
    struct Case {
        const char* name;
        Chunker chunker;
        std::string text;
        std::uint64_t limit;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"lines: whole lines, then the rest", vesko::rag::chunk_lines, "aaaa\nbbbb\ncc\n", 10, {"aaaa\nbbbb\n", "cc\n"}},
        {"lines: last line without newline", vesko::rag::chunk_lines, "one\ntwo", 0, {"one\ntwo"}},
        {"lines: empty text", vesko::rag::chunk_lines, "", 0, {}},
        {"braces: comment between functions is its own chunk", vesko::rag::chunk_code_braces, kTwoJsFunctions, 0,
         {"function a() {\n  return 1;\n}\n", "// helper below\n", "function b() {\n  return 2;\n}\n"}},
        {"braces: a blank line starts the next block", vesko::rag::chunk_code_braces,
         "fn a() {\n}\n\nfn b() {\n}\n", 0, {"fn a() {\n}\n", "\nfn b() {\n}\n"}},
        {"braces: braces in strings, chars and comments do not count", vesko::rag::chunk_code_braces,
         "let s = \"{\\\"{\";\nlet c = '{';\nlet d = 1; // {\nfn f() {\n  x(\"}\");\n}\ntail\n", 0,
         {"let s = \"{\\\"{\";\nlet c = '{';\nlet d = 1; // {\n", "fn f() {\n  x(\"}\");\n}\n", "tail\n"}},
        {"braces: a one-line block joins the buffer", vesko::rag::chunk_code_braces, "x { y }\nz\n", 0,
         {"x { y }\nz\n"}},
        {"c: one chunk per definition and per non-blank gap", vesko::rag::chunk_code_c,
         "#include <a.h>\n\nint f(void) { return 1; }\n\nint g(void) { return 2; }\n", 0,
         {"#include <a.h>\n\n", "int f(void) { return 1; }", "int g(void) { return 2; }"}},
        {"c: without an outline, by braces", vesko::rag::chunk_code_c, "/* only a comment */\n", 0,
         {"/* only a comment */\n"}},
    };
    // The case name identifies which row failed.
    for (const Case& c : cases) {
        EXPECT_EQ(c.chunker(c.text, c.limit), c.expected) << c.name;
    }
}

TEST(Chunkers, LinesKeepTheirSizesAndLongLinesArePieces) {
    const std::string ten = "123456789\n";
    // 300 ten-byte lines at 1200 bytes give 120 lines per chunk, so 3000 bytes split as 1200,
    // 1200, 600; a 5000-byte line with no newline is cut into pieces of 4 × 1200 + 200.
    EXPECT_EQ(sizes(vesko::rag::chunk_lines(repeat(ten, 300), 1200)), (std::vector<std::size_t>{1200, 1200, 600}));
    EXPECT_EQ(sizes(vesko::rag::chunk_lines(std::string(5000, 'x'), 1200)),
              (std::vector<std::size_t>{1200, 1200, 1200, 1200, 200}));
    // A single block of about 5000 bytes, far above the limit, must be split into pieces of at
    // most 1600 that join back exactly.
    const std::string long_function = "int main() {\n" + repeat("  call();\n", 500) + "}\n";
    const auto pieces = vesko::rag::chunk_code_braces(long_function, 1600);
    for (const auto& p : pieces) EXPECT_LE(p.size(), 1600u);
    EXPECT_TRUE(joined(pieces) == long_function);
}

TEST(Chunkers, NoCutFallsInsideACharacter) {
    // Three-byte characters against limits that are no multiple of three.
    const std::string line = repeat("\xe2\x82\xac", 700);  // 2100 bytes of euro signs
    // The string literal alone exceeds every limit, which forces cuts inside one C definition.
    const std::string c_source = "int f(void) { const char* s = \"" + line + "\"; return 0; }\n";
    struct Input {
        Chunker chunker;
        std::string text;
        std::string covered;  // what the chunks hold together (blank tails are dropped)
    };
    const std::vector<Input> inputs = {
        {vesko::rag::chunk_lines, line + "\n" + line, line + "\n" + line},
        {vesko::rag::chunk_code_braces, "fn x() {\n" + line + "\n}\n", "fn x() {\n" + line + "\n}\n"},
        {vesko::rag::chunk_code_c, c_source, c_source.substr(0, c_source.size() - 1)},
    };
    for (const auto& [chunker, text, covered] : inputs) {
        // At 1201 a cut at the limit would leave one byte of a character, so a valid chunk holds
        // at most 1200 bytes of these.
        for (std::uint64_t limit : {100u, 1000u, 1201u}) {
            const auto chunks = chunker(text, limit);
            ASSERT_FALSE(chunks.empty());
            for (const std::string& c : chunks) {
                EXPECT_LE(c.size(), limit);
                // Each chunk must respect the limit and stay valid UTF-8 by itself.
                EXPECT_TRUE(vesko::text::is_valid_utf8(c)) << "limit " << limit;
            }
            EXPECT_TRUE(joined(chunks) == covered) << "limit " << limit;
        }
    }
}

}  // namespace
