// The run loop of one session: start-up (credentials, prior conversation,
// prompt, tools), then model turns and tool steps until a final reply, a
// cancellation, a failure or the end of the turn budget.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "query/session.hpp"

namespace vesko::query {

// Reports only through the run's reporter and the Impl; an exception escaping
// it is handled by the engine coroutine.
boost::asio::awaitable<void> run_session(Session::Impl* impl, Session::Options options);

// The adaptive turn ceiling: VESKO_MAX_TURNS_CEILING, default max(64*m, 512),
// clamped to [m, 1000000], where m = max(max_turns, 1).
std::int64_t turn_ceiling(const Session::Options& options);

// The model used when the options leave it empty: a model of the transport's
// own provider family, or empty when the transport has no sensible default
// (the run then ends with a configuration error).
std::string_view default_model_for_transport(std::string_view transport) noexcept;

// The text of the note that opens a tool-free wrap-up turn.
extern const char* const kWrapUpNote;

}  // namespace vesko::query
