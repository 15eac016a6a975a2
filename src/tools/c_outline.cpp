/*
 * Parses C text with tree-sitter and reads the resulting tree in two ways. The outline takes each
 * named child of the root, classifies it by node type into a kind and a name, and records its byte
 * and line range. The error scan walks every node depth first and collects missing and error
 * nodes. Both start from parse_c, which builds a fresh parser for each call and returns an owned
 * tree. The unique_ptr deleters free the parser and the tree on every return path. A name is the
 * first identifier-like leaf found under a node's declarator or name field, or under the node
 * itself.
 */
#include "tools/c_outline.hpp"

#include <tree_sitter/api.h>

#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

extern "C" const TSLanguage* tree_sitter_c(void);

namespace vesko::tool {
namespace {

// kSearchStack caps the explicit stack of find_first_of_types, and kErrorTextBytes caps the quoted
// snippet in an error message.
constexpr std::size_t kSearchStack = 256;
constexpr std::size_t kErrorTextBytes = 24;

struct ParserDeleter {
    void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
    void operator()(TSTree* t) const { ts_tree_delete(t); }
};
using ParserPtr = std::unique_ptr<TSParser, ParserDeleter>;
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

// The parse tree of the text, or null when the text cannot be parsed here.
TreePtr parse_c(std::string_view source, int language) {
    // tree-sitter takes a 32-bit length, so text longer than that is refused here instead of being
    // cut short by the cast below.
    if (language != kLanguageC || source.empty() || source.size() > std::numeric_limits<std::uint32_t>::max()) {
        return nullptr;
    }
    ParserPtr parser(ts_parser_new());
    // ts_parser_set_language returns false when the grammar's ABI version does not match the
    // runtime. The parser is freed on return, and the tree it produced outlives it.
    if (!parser || !ts_parser_set_language(parser.get(), tree_sitter_c())) return nullptr;
    return TreePtr(ts_parser_parse_string(parser.get(), nullptr, source.data(), static_cast<std::uint32_t>(source.size())));
}

bool type_is(TSNode node, const char* type) { return std::strcmp(ts_node_type(node), type) == 0; }

TSNode field(TSNode node, const char* name) {
    return ts_node_child_by_field_name(node, name, static_cast<std::uint32_t>(std::strlen(name)));
}

// Error nodes carry tree-sitter's built-in error symbol, which is the all-ones TSSymbol value.
bool is_error_node(TSNode node) { return ts_node_symbol(node) == static_cast<TSSymbol>(-1); }

std::string node_text(TSNode node, std::string_view source) {
    if (ts_node_is_null(node)) return {};
    const std::uint32_t start = ts_node_start_byte(node);
    std::uint32_t end = ts_node_end_byte(node);
    // An empty or inverted range gives an empty string. For example, a missing node has zero
    // width, so it has no text. The end is clamped so the substring never reads past the text.
    if (start >= source.size() || end <= start) return {};
    if (end > source.size()) end = static_cast<std::uint32_t>(source.size());
    return std::string(source.substr(start, end - start));
}

// Depth-first in document order, over every child, named or not; the stack
// holds at most 256 nodes and children that no longer fit are skipped.
template <std::size_t N>
TSNode find_first_of_types(TSNode start, const std::array<const char*, N>& types) {
    // A default-constructed TSNode is the null node. Callers turn it into an empty name through
    // node_text.
    TSNode null_node{};
    if (ts_node_is_null(start)) return null_node;
    std::vector<TSNode> stack;
    stack.reserve(kSearchStack);
    stack.push_back(start);
    while (!stack.empty()) {
        TSNode node = stack.back();
        stack.pop_back();
        for (const char* t : types) {
            if (type_is(node, t)) return node;
        }
        const std::uint32_t count = ts_node_child_count(node);
        // Pushing from the last child down puts the first child on top, so it is taken next.
        for (std::uint32_t i = count; i-- > 0;) {
            if (stack.size() >= kSearchStack) break;
            stack.push_back(ts_node_child(node, i));
        }
    }
    return null_node;
}

// These are the leaf types accepted as names: ordinary identifiers, typedef names and field names.
constexpr std::array<const char*, 3> kNameLeaves{"identifier", "type_identifier", "field_identifier"};

std::string identifier_name(TSNode node, std::string_view source) {
    return node_text(find_first_of_types(node, kNameLeaves), source);
}

// Tries the declarator field first (function definitions, declarations, typedefs), then the name
// field (macros), then the node itself. For `static int *f(void) {}`, the declarator is a
// pointer_declarator whose first identifier leaf is f.
std::string declarator_name(TSNode node, std::string_view source) {
    TSNode from = field(node, "declarator");
    if (ts_node_is_null(from)) from = field(node, "name");
    if (ts_node_is_null(from)) from = node;
    return identifier_name(from, source);
}

// The kind points at a string literal, so a Classified can be returned by value without copying
// the kind.
struct Classified {
    const char* kind = nullptr;  // null: not an outline symbol
    std::string name;
};

const char* aggregate_kind(TSNode node) {
    if (type_is(node, "struct_specifier")) return "struct";
    if (type_is(node, "union_specifier")) return "union";
    if (type_is(node, "enum_specifier")) return "enum";
    return nullptr;
}

Classified classify_c_node(TSNode node, std::string_view source) {
    if (type_is(node, "function_definition")) return {"function", declarator_name(node, source)};
    if (type_is(node, "type_definition")) return {"typedef", declarator_name(node, source)};
    if (type_is(node, "preproc_def") || type_is(node, "preproc_function_def")) {
        return {"macro", declarator_name(node, source)};
    }
    // A struct, union or enum standing alone at top level is named by its name field. An anonymous
    // one has a null name field and so an empty name.
    if (const char* kind = aggregate_kind(node)) return {kind, identifier_name(field(node, "name"), source)};
    if (!type_is(node, "declaration")) return {};

    // A declaration with a function_declarator anywhere beneath it, such as `int f(int);`, is
    // listed as a prototype.
    constexpr std::array<const char*, 1> kFunctionDeclarator{"function_declarator"};
    if (!ts_node_is_null(find_first_of_types(node, kFunctionDeclarator))) {
        return {"prototype", declarator_name(node, source)};
    }
    const TSNode type = field(node, "type");
    // `struct s { int x; };` parses as a declaration whose type has a body and which has no
    // declarator, so it is listed as a struct. `struct s v;` has no body, and `struct s {int x;}
    // v;` has a declarator, so both fall through and are listed as globals.
    if (!ts_node_is_null(type) && ts_node_is_null(field(node, "declarator")) && !ts_node_is_null(field(type, "body"))) {
        if (const char* kind = aggregate_kind(type)) return {kind, identifier_name(field(type, "name"), source)};
    }
    return {"global", declarator_name(node, source)};
}

// A 30-byte error stretch keeps its first 24 bytes followed by "...". Line breaks become spaces so
// the message stays on one line. An error with no text gives the bare "syntax error".
std::string error_message(TSNode node, std::string_view source) {
    std::string text = node_text(node, source);
    if (text.size() > kErrorTextBytes) {
        text.resize(kErrorTextBytes);
        text += "...";
    }
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text.empty() ? std::string("syntax error") : "syntax error near '" + text + "'";
}

}  // namespace

// Only the root's named children are classified. Comments and top-level error nodes get a null
// kind and are skipped.
std::vector<OutlineSymbol> c_outline(std::string_view source, int language) {
    std::vector<OutlineSymbol> out;
    TreePtr tree = parse_c(source, language);
    if (!tree) return out;
    const TSNode root = ts_tree_root_node(tree.get());
    const std::uint32_t count = ts_node_named_child_count(root);
    for (std::uint32_t i = 0; i < count; ++i) {
        const TSNode child = ts_node_named_child(root, i);
        Classified c = classify_c_node(child, source);
        if (c.kind == nullptr) continue;
        OutlineSymbol s;
        s.kind = c.kind;
        s.name = std::move(c.name);
        s.start_byte = ts_node_start_byte(child);
        s.end_byte = ts_node_end_byte(child);
        // tree-sitter rows count from zero, and the +1 gives the one-based lines of OutlineSymbol.
        s.start_line = static_cast<std::int32_t>(ts_node_start_point(child).row) + 1;
        s.end_line = static_cast<std::int32_t>(ts_node_end_point(child).row) + 1;
        out.push_back(std::move(s));
    }
    return out;
}

// A node is checked before its children, and children are pushed in reverse, so errors come out in
// source order. Missing and error nodes are not descended into, so an error inside an error is
// reported once, as the outer one. The loop stops once kMaxSyntaxErrors are collected.
std::vector<SyntaxError> c_syntax_errors(std::string_view source, int language) {
    std::vector<SyntaxError> out;
    TreePtr tree = parse_c(source, language);
    if (!tree) return out;
    std::vector<TSNode> stack{ts_tree_root_node(tree.get())};
    while (out.size() < kMaxSyntaxErrors && !stack.empty()) {
        const TSNode node = stack.back();
        stack.pop_back();
        const TSPoint at = ts_node_start_point(node);
        // A missing node is a zero-width leaf that the parser inserted. Its type names what was
        // expected, for example ";" gives "missing ;".
        if (ts_node_is_missing(node)) {
            out.push_back({at.row, at.column, std::string("missing ") + ts_node_type(node)});
        } else if (is_error_node(node)) {
            out.push_back({at.row, at.column, error_message(node, source)});
        } else {
            for (std::uint32_t i = ts_node_child_count(node); i-- > 0;) stack.push_back(ts_node_child(node, i));
        }
    }
    return out;
}

}  // namespace vesko::tool
