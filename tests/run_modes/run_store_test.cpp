// The process's "cli" run store as the one-shot run writes it: every prompt
// begins a run, and the run's finishing steps end its turn, completed with a
// certificate when the run went well, failed with its error otherwise.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/args.hpp"
#include "cli/run_policy.hpp"
#include "cli/session_setup.hpp"
#include "model_server.hpp"
#include "query/session_runtime.hpp"
#include "run_modes/one_shot.hpp"

namespace {

namespace rt = vesko::runtime;

// The last event of `run_id` in the store.
rt::SessionEvent last_event_of(const std::string& run_id) {
    rt::SessionEvent last;
    for (const auto& e : vesko::cli::cli_run_store().events()) {
        if (e.run_id == run_id) last = e;
    }
    return last;
}

TEST(CliRunStore, EachPromptsTurnEndsCompletedOrFailedWithItsError) {
    vesko::testing::ScriptedModelServer server(nlohmann::json{{"replies", {{{"text", "fine"}}}}});
    server.start();
    vesko::cli::Args args;
    args.display = 0;
    vesko::cli::CliSession session;
    auto& store = vesko::cli::cli_run_store();
    EXPECT_EQ(store.session_id(), "cli");

    struct Case {
        const char* name;
        vesko::run_modes::RunConnection connection;
        rt::TurnState state;
    };
    const Case cases[] = {
        {"a run that answered", {"sk-test", server.base_url(), "scripted-model"}, rt::TurnState::completed},
        {"a run whose engine failed", {"", "", "scripted-model"}, rt::TurnState::failed},
    };
    for (const Case& c : cases) {
        const std::size_t before = store.run_order().size();
        const auto outcome = vesko::run_modes::run_one_prompt(args, "hello", c.connection, session, "", "");
        const auto order = store.run_order();
        ASSERT_EQ(order.size(), before + 1) << c.name;
        const auto run = store.run(order.back());
        ASSERT_TRUE(run) << c.name;
        EXPECT_EQ(run->prompt, "hello") << c.name;
        EXPECT_EQ(static_cast<int>(run->state), static_cast<int>(c.state)) << c.name;
        const auto event = last_event_of(run->run_id);
        if (c.state == rt::TurnState::completed) {
            EXPECT_FALSE(outcome.errored) << c.name << ": " << outcome.error;
            ASSERT_TRUE(run->certificate) << c.name;
            EXPECT_EQ((*run->certificate)["complete"], true) << c.name;
            EXPECT_EQ(event.kind, rt::SessionEventKind::turn_completed) << c.name;
        } else {
            EXPECT_TRUE(outcome.errored) << c.name;
            EXPECT_EQ(event.kind, rt::SessionEventKind::turn_failed) << c.name;
            EXPECT_EQ(event.payload.value("error", ""), outcome.error) << c.name;
            EXPECT_FALSE(outcome.error.empty()) << c.name;
        }
    }
}

}  // namespace
