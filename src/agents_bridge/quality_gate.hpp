// The quality gate of a host turn: an independent critic model judges the
// answer, the main model revises it with the critique, within the configured
// number of revisions (the turn engine's refine loop). Every model call is a
// one-message query session on a model configuration, run on the caller's
// thread, which it blocks.
//
// With `fail_closed` (the strict setting) verdicts are read with the strict
// parser, a critic that cannot be reached counts as a rejection, and a final
// rejection fails the turn ("verification failed: independent critic did not
// accept the candidate answer"); otherwise the gate fails open and keeps the
// (revised) answer. The gate's captures are read only: it may be called from
// several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "agents_bridge/host_turn.hpp"
#include "query/critic.hpp"

namespace vesko::agents_bridge {

using QualityGate = std::function<TurnResult(const std::string& prompt, const TurnResult& result)>;

QualityGate make_query_quality_gate(ChatModelConfig main, vesko::critic::Config critic,
                                    std::function<bool()> cancel_check, StreamCallback stream);

// One prompt as a one-message, tool-free query session on `config`; the
// reply's text. Adds the session's usage to the two counters. Throws "critic
// query open failed", "cancelled" or the engine's error text ("critic query
// failed" when it gave none).
std::string run_critic_query(const ChatModelConfig& config, const std::string& prompt,
                             const std::function<bool()>& cancel_check, std::int64_t& input_tokens,
                             std::int64_t& output_tokens);

}  // namespace vesko::agents_bridge
