// Front matter read by our reader and by an independent YAML reader
// (python3-yaml) on files in the accepted subset.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent_defs/agent_definition.hpp"
#include "agent_defs/front_matter.hpp"
#include "run_command.hpp"
#include "temp_dir.hpp"

namespace ad = vesko::agent_defs;
using vesko::testing::run_command;
using vesko::testing::sh_quote;

namespace {

// The YAML reader's view of the block: every value as text, lists as lists.
nlohmann::json yaml_view(const std::string& block) {
    // Writes the block to a file and loads it with yaml.safe_load. Every scalar is turned into
    // text (null becomes ""), and lists become lists of text, so it compares directly with our
    // reader's string values.
    vesko::testing::TempDir dir;
    vesko::testing::write_text(dir / "block.yaml", block);
    const std::string script =
        "import sys, json, yaml\n"
        "d = yaml.safe_load(open(sys.argv[1], encoding='utf-8').read()) or {}\n"
        "def s(v): return '' if v is None else str(v)\n"
        "print(json.dumps({k: ([s(i) for i in v] if isinstance(v, list) else s(v)) for k, v in d.items()}))\n";
    const auto r = run_command("python3 -c " + sh_quote(script) + " " + sh_quote((dir / "block.yaml").string()));
    // An EXPECT rather than an ASSERT, so parsing still runs; a failed run's output gives a
    // discarded value that then fails the is_object check.
    EXPECT_EQ(r.status, 0) << "python3 with the yaml module is needed (scripts/setup.sh installs python3-yaml)";
    // With exceptions off, output that is not JSON yields a discarded value instead of throwing.
    return nlohmann::json::parse(r.out, nullptr, false);
}

}  // namespace

TEST(FrontMatter, AgreesWithAnIndependentYamlReader) {
    struct Case {
        const char* file;
        std::vector<std::string> differ;  // keys where the two readers differ by design
    };
    const std::vector<Case> cases = {
        {"---\nname: reviewer\ndescription: Reviews code\n---\nBody\n", {}},
        {"---\r\nname: crlf\r\ndescription: with carriage returns\r\n---\r\nBody\r\n", {}},
        {"---\n\n\nname: late\n\ndescription: empty lines first\n---\nx", {}},
        {"---\ntools:\n  - Read\n  - 'Grep'\n  - \"Bash\"\nmodel: sonnet\n---\nx", {}},
        {"---\ntools: [Read, Grep]\ndescription: \"x: y\"\nother: 'single'\n---\nx", {}},
        {"---\ntools:\n- Read\n# a comment\n- Grep\nname: after\n---\nx", {}},
        {"---\nname: first\nname: second\nnote: a\\b\n---\nx", {}},
        {"---\nurl: http://host:8080/path\nnumber: 42\nuni: Grüße ✓\n---\nx", {}},
        // A "#" inside a value belongs to it here; YAML starts a comment.
        {"---\ndescription: a # b\n---\nx", {"description"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string front, body;
        // Both readers see only the front block produced by the split, never the body.
        ASSERT_TRUE(ad::split_front_matter(c.file, front, body));
        const ad::FrontMatter ours = ad::parse_front_matter(front);
        const nlohmann::json theirs = yaml_view(front);
        ASSERT_TRUE(theirs.is_object());
        // Key counts must agree, so duplicate keys collapse to one. Because YAML keeps the last
        // "name", ours must also keep "second".
        EXPECT_EQ(ours.size(), theirs.size());
        for (auto it = theirs.begin(); it != theirs.end(); ++it) {
            ASSERT_TRUE(ours.count(it.key())) << it.key();
            const bool differs = std::find(c.differ.begin(), c.differ.end(), it.key()) != c.differ.end();
            // Our reader keeps a list as its raw text; parse_list_value must turn it into the same
            // items that YAML produced.
            if (it.value().is_array()) {
                EXPECT_EQ(ad::parse_list_value(ours.at(it.key())).value(), it.value().get<std::vector<std::string>>());
            } else if (differs) {
                EXPECT_NE(ours.at(it.key()), it.value().get<std::string>()) << it.key();
            } else {
                EXPECT_EQ(ours.at(it.key()), it.value().get<std::string>()) << it.key();
            }
        }
    }
}

TEST(FrontMatter, SplitFollowsTheOpeningAndClosingRules) {
    struct Case {
        std::string text;
        bool found;
        std::string front, body;
    };
    // The opening line may have trailing spaces and tabs, and the body loses leading whitespace. A
    // four-dash opening or any bytes before "---" means no front matter: front stays empty and
    // body keeps the whole text. The closing "---" is found even mid-line, so "x --- y" splits
    // there, and a four-dash closing leaves one "-" in the body.
    const std::vector<Case> cases = {
        {"---\na: 1\n---\n\n  body", true, "a: 1\n", "body"},
        {"---  \t\n\na: 1\n---", true, "a: 1\n", ""},  // empty lines after the opening are not in the block
        {"----\na: 1\n---\nb", false, "", "----\na: 1\n---\nb"},
        {"\xEF\xBB\xBF---\na: 1\n---\nb", false, "", "\xEF\xBB\xBF---\na: 1\n---\nb"},
        {"text\n---\na: 1\n---\n", false, "", "text\n---\na: 1\n---\n"},
        {"---\ndescription: x --- y\n---\nb", true, "description: x ", "y\n---\nb"},
        {"---\na: 1\n----\nb", true, "a: 1\n", "-\nb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string front, body;
        EXPECT_EQ(ad::split_front_matter(c.text, front, body), c.found);
        EXPECT_EQ(front, c.front);
        EXPECT_EQ(body, c.body);
    }
}

TEST(FrontMatter, BlockLinesAndValues) {
    // A "- name" line with no list key before it becomes the key "- name". A bare "-" or blank
    // value gives "". A list line after a key that already holds a value is dropped, and the first
    // item under an empty key becomes that key's value.
    const ad::FrontMatter fm = ad::parse_front_matter(
        "- name: x\nempty:\nlone:\n-\nspaces:   \t\ntools: a\n- stray\nlist:\n- a: b\nlist2:\n");
    EXPECT_EQ(fm.at("- name"), "x");
    EXPECT_EQ(fm.at("empty"), "");
    EXPECT_EQ(fm.at("lone"), "");
    EXPECT_EQ(fm.at("spaces"), "");
    EXPECT_EQ(fm.at("tools"), "a");
    EXPECT_EQ(fm.at("list"), "a: b");
    EXPECT_EQ(fm.at("list2"), "");
    EXPECT_EQ(fm.count("- stray"), 0u);
}

TEST(FrontMatter, ListValuesAndBraceExpansion) {
    using V = std::vector<std::string>;
    // Items split on commas, are trimmed, and empty ones are dropped. Each brace group multiplies
    // the results in order, keeping an empty alternative as an empty piece. Empty or unclosed
    // braces stay literal, a stray "}" keeps "a}, b" as one item, and "" gives an empty list, not
    // an error.
    const std::vector<std::pair<std::string, V>> cases = {
        {"Read, Grep", {"Read", "Grep"}},
        {"mcp__{alpha,beta}__search", {"mcp__alpha__search", "mcp__beta__search"}},
        {"a{b,c}d{e,f}", {"abde", "abdf", "acde", "acdf"}},
        {"x{a,,b}", {"xa", "x", "xb"}},
        {"a}, b", {"a}, b"}},
        {"x{}y", {"x{}y"}},
        {"{a,b", {"{a,b"}},
        {"", {}},
        {" , ,a,", {"a"}},
    };
    for (const auto& [in, out] : cases) {
        const auto got = ad::parse_list_value(in);
        ASSERT_TRUE(got) << in << ": " << got.error();
        EXPECT_EQ(*got, out) << in;
    }
}

// Every arrangement of groups is bounded as a whole: many results, few
// results of great length, one result reached through thousands of groups,
// thousands of pieces of a few results each. Up to the bounds a value
// expands in full.
TEST(FrontMatter, BraceExpansionIsBoundedByTotalSize) {
    // Concatenates unit n times to build large inputs.
    auto repeat = [](const std::string& unit, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += unit;
        return out;
    };
    const std::string items_error = "brace expansion gives more than 4096 items";
    const std::string bytes_error = "brace expansion builds more than 1048576 bytes";
    const struct {
        const char* what;
        std::string value;
        std::string error;
    } refused[] = {
        {"groups that multiply", repeat("{a,b}", 30), items_error},
        {"few results, each long", repeat("{a,b}", 8) + std::string(8192, 'x'), bytes_error},
        {"one result through many groups", repeat("{a}", 20000), bytes_error},
        {"many pieces", repeat("{a,b}{c,d},", 1100), items_error},
        {"a plain value past the bytes", std::string(2 << 20, 'x'), bytes_error},
    };
    for (const auto& row : refused) {
        const auto got = ad::parse_list_value(row.value);
        ASSERT_FALSE(got) << row.what;
        EXPECT_EQ(got.error(), row.error) << row.what;
    }
    // Twelve two-way groups give 2^12 = 4096 items, exactly the limit, which is still accepted;
    // the first item takes every first alternative and the last item every second one.
    const auto exact = ad::parse_list_value(repeat("{a,b}", 12));
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->size(), ad::kMaxListItems);
    EXPECT_EQ(exact->front(), "aaaaaaaaaaaa");
    EXPECT_EQ(exact->back(), "bbbbbbbbbbbb");
    // One hundred one-way groups are far under both bounds and expand to a single 100-character
    // item between its neighbours.
    const auto chain = ad::parse_list_value("Read, " + repeat("{x}", 100) + ", mcp__{a,b}__run");
    ASSERT_TRUE(chain) << chain.error();
    EXPECT_EQ(*chain, (std::vector<std::string>{"Read", std::string(100, 'x'), "mcp__a__run", "mcp__b__run"}));
}

TEST(FrontMatter, PositiveIntegers) {
    // Only plain decimal digits with no leading zero or sign are accepted, from 1 to 2147483647;
    // surrounding spaces are trimmed first.
    for (const char* bad : {"0", "007", "+5", "-5", "3.5", "1e3", "2147483648", "", "  ", "99999999999"})
        EXPECT_FALSE(ad::parse_positive_int(bad).has_value()) << bad;
    EXPECT_EQ(ad::parse_positive_int(" 42 "), 42);
    EXPECT_EQ(ad::parse_positive_int("2147483647"), 2147483647);
}

TEST(FrontMatter, UnquoteRemovesOneEnclosingPair) {
    // Outer whitespace is trimmed before one matching quote pair is removed; spaces inside the
    // quotes stay. Mismatched quotes or a lone quote are left as they are.
    EXPECT_EQ(ad::unquote("  \" a \"  "), " a ");
    EXPECT_EQ(ad::unquote("'x'"), "x");
    EXPECT_EQ(ad::unquote("\"x'"), "\"x'");
    EXPECT_EQ(ad::unquote("\""), "\"");
    EXPECT_EQ(ad::trim("\v\f x \r\n"), "x");
}
