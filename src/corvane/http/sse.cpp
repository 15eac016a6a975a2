/*
 * Turns the raw events of a line parser into dispatched events: one with neither data nor an event
 * name is not passed on, and its id and retry apply to the next event dispatched. When the line
 * parser reports an oversized event, feed throws HttpTransportError.
 */
#include "base/sse_parser.hpp"
#include "corvane/http/http.hpp"

namespace corvane::http {

SseParser::SseParser(OnEvent on_event)
    : on_event_(std::move(on_event)), lines_(std::make_unique<vesko::http::SseParser>()) {}
SseParser::~SseParser() = default;
SseParser::SseParser(SseParser&&) noexcept = default;
SseParser& SseParser::operator=(SseParser&&) noexcept = default;

void SseParser::feed(std::string_view piece) {
    lines_->feed(piece, [this](vesko::http::SseEvent&& ev) {
        std::optional<std::int32_t> retry;
        // Zero counts as no retry, and values above the int32 range are dropped: 3000 gives 3000,
        // while 0x80000000 gives none.
        if (ev.retry != 0 && ev.retry <= 0x7fffffffu) retry = static_cast<std::int32_t>(ev.retry);
        if (ev.data.empty() && ev.event.empty()) {
            // Nothing to dispatch: its id and retry carry over to the next event.
            if (!ev.id.empty()) carried_id_ = std::move(ev.id);
            if (retry) carried_retry_ = retry;
            return;
        }
        current_.event = std::move(ev.event);
        current_.data = std::move(ev.data);
        current_.id = ev.id.empty() ? std::move(carried_id_) : std::move(ev.id);
        current_.retry = retry ? retry : carried_retry_;
        carried_id_.clear();
        carried_retry_.reset();
        on_event_(current_);
    });
    if (lines_->too_large())
        throw HttpTransportError("SSE event larger than " + std::to_string(kMaxEventBytes) + " bytes");
}

}  // namespace corvane::http
