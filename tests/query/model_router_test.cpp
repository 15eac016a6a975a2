/*
 * Tests route_model, which picks the fast or the strong model for a prompt from a RouterConfig and
 * a RouteContext and otherwise returns the default passed in. It also tests to_lower_ascii and the
 * shared table of feature areas, with how area names parse.
 */
#include "query/model_router.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "query/features.hpp"

namespace vesko::router {
namespace {

TEST(ModelRouter, PromptTable) {
    // Fields as the rows use them: enabled flag, fast model, strong model, the prompt length in
    // bytes at which routing goes strong (280), and a length below which keywords are not checked
    // (50 in short_cut).
    RouterConfig one_shot{true, "fast", "strong", 280, 0};
    RouterConfig no_fast{true, "", "strong", 280, 0};
    RouterConfig no_strong{true, "fast", "", 280, 0};
    RouterConfig off{false, "fast", "strong", 280, 0};
    RouterConfig short_cut{true, "fast", "strong", 280, 50};
    struct Row {
        const char* name;
        // A reference into the configs above, which outlive the rows.
        const RouterConfig& config;
        std::string prompt;
        RouteContext context;
        const char* model;
    };
    // As the rows show, keywords match in any case and inside longer words. "plan" and "why" count
    // only when followed by a blank. A context level of 8 or more, or the forced flag, picks
    // strong. An empty model for the chosen tier, or routing turned off, gives the default.
    const Row rows[] = {
        {"279 bytes plain", one_shot, std::string(279, 'a'), {}, "fast"},
        {"280 bytes", one_shot, std::string(280, 'a'), {}, "strong"},
        {"capital keyword", one_shot, "Please ANALYZE this", {}, "strong"},
        {"plan then question mark", one_shot, "what is the plan?", {}, "fast"},
        {"plan then blank", one_shot, "make a plan for it", {}, "strong"},
        {"why without blank", one_shot, "why?", {}, "fast"},
        {"trade-off", one_shot, "the trade-off here", {}, "strong"},
        {"tradeoff", one_shot, "any tradeoff", {}, "strong"},
        {"substring match", one_shot, "be reasonable", {}, "strong"},
        {"empty fast model", no_fast, "hi", {}, "default"},
        {"empty strong model", no_strong, "debug it", {}, "default"},
        {"routing off", off, "analyze deeply", {}, "default"},
        {"level 8", one_shot, "hi", {false, 8}, "strong"},
        {"level 7", one_shot, "hi", {false, 7}, "fast"},
        {"forced", one_shot, "hi", {true, 0}, "strong"},
        {"short prompt skips keywords", short_cut, std::string("debug ") + std::string(34, 'x'), {}, "fast"},
        {"non-ascii kept", one_shot, "\xc3\x89TUDE", {}, "fast"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(route_model(r.config, r.prompt, "default", r.context), r.model);
    }
}

TEST(ModelRouter, LowerCopyTouchesOnlyAsciiLetters) {
    // Only ASCII letters are lowered; the non-ASCII bytes pass through unchanged.
    EXPECT_EQ(vesko::to_lower_ascii("AbC-\xc3\x89Z"), "abc-\xc3\x89z");
}

TEST(Features, TableAndAreaNames) {
    namespace f = vesko::features;
    auto& t = f::table();
    // table() returns one shared instance, so enabling an area here is visible to every later
    // caller in the process.
    EXPECT_EQ(&t, &f::table());
    // Every area starts disabled. This relies on nothing earlier in the process having enabled
    // one.
    for (std::uint32_t s = 0; s < f::kAreaCount; ++s) EXPECT_FALSE(f::is_enabled(t, s));
    f::set_enabled(t, f::critic, true);
    EXPECT_TRUE(f::is_enabled(t, f::critic));
    // Turned off again so the shared table is left as it was found.
    f::set_enabled(t, f::critic, false);
    // Area 6 cannot be switched on, and 255 reads as disabled.
    f::set_enabled(t, 6, true);
    EXPECT_FALSE(f::is_enabled(t, 6));
    EXPECT_FALSE(f::is_enabled(t, 255));
    // Names parse in any case and through aliases; an unrecognised name maps to unknown_area.
    EXPECT_EQ(f::parse_area("RAG"), f::retrieval);
    EXPECT_EQ(f::parse_area("Model-Router"), f::router);
    EXPECT_EQ(f::parse_area("cluster"), f::distributed);
    EXPECT_EQ(f::parse_area("trace"), f::trajectory);
    EXPECT_EQ(f::parse_area("verify"), f::critic);
    EXPECT_EQ(f::parse_area("sandboxes"), f::unknown_area);
}

}  // namespace
}  // namespace vesko::router
