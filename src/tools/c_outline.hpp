// The C outline and the C syntax-error scan: two pure functions over C source
// text, parsed with tree-sitter and its C grammar.
//
// c_outline lists the top-level symbols of a file (functions, prototypes,
// globals, typedefs, struct/union/enum definitions, macros) with their byte
// ranges and lines counted from 1; only the direct children of the file are
// looked at, so nothing inside a function or a conditional block is listed.
// The retrieval layer cuts C files into chunks along these symbols.
//
// c_syntax_errors lists what the parser's error recovery marked: a node it
// inserted ("missing ;") or a stretch it could not fit ("syntax error near
// '<text>'"), with zero-based row and byte column, in source order, at most
// 100. The LSP tool reports them as diagnostics when no clangd is found.
//
// Both take the language (only C, value 0, exists; anything else gives an
// empty list) and return an empty list for empty or oversized text or a
// parser failure. Each call builds and frees its own parser, so calls may run
// on any threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::tool {

inline constexpr int kLanguageC = 0;

struct OutlineSymbol {
    std::string kind;  // "function", "prototype", "global", "typedef", "struct", "union", "enum", "macro"
    std::string name;  // empty when none is found (an anonymous struct)
    std::uint32_t start_byte = 0;
    std::uint32_t end_byte = 0;  // just past the symbol
    std::int32_t start_line = 0;  // from 1
    std::int32_t end_line = 0;
};

struct SyntaxError {
    std::uint32_t row = 0;     // from 0
    std::uint32_t column = 0;  // byte column, from 0
    std::string message;
};

inline constexpr std::size_t kMaxSyntaxErrors = 100;

std::vector<OutlineSymbol> c_outline(std::string_view source, int language = kLanguageC);
std::vector<SyntaxError> c_syntax_errors(std::string_view source, int language = kLanguageC);

}  // namespace vesko::tool
