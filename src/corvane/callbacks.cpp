/*
 * Fans each model and tool event out to a run's handlers, and makes run ids. dispatch calls every
 * handler in list order inside its own try, so a throwing handler is logged and the rest still
 * run. Run ids come from a per-thread generator whose ChaCha12 blocks supply four 32-bit words per
 * id, sixteen words per block.
 */
#include "corvane/callbacks.hpp"

#include <random>

#include <spdlog/spdlog.h>

#include "corvane/runnable.hpp"

namespace corvane {

namespace {

template <typename Call>
void dispatch(const CallbackList& handlers, Call&& call) noexcept {
    for (const auto& h : handlers) {
        if (!h) continue;
        try {
            call(*h);
        } catch (const std::exception& e) {
            try {
                spdlog::warn("corvane: callback handler threw: {}", e.what());
            } catch (...) {
            }
        } catch (...) {
            try {
                spdlog::warn("corvane: callback handler threw a non-std exception");
            } catch (...) {
            }
        }
    }
}

// Shift counts here are 7, 8, 12 and 16, so the 32 - n shift never reaches 32.
constexpr std::uint32_t rotl(std::uint32_t v, int n) noexcept { return (v << n) | (v >> (32 - n)); }

inline void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) noexcept {
    x[a] += x[b]; x[d] ^= x[a]; x[d] = rotl(x[d], 16);
    x[c] += x[d]; x[b] ^= x[c]; x[b] = rotl(x[b], 12);
    x[a] += x[b]; x[d] ^= x[a]; x[d] = rotl(x[d], 8);
    x[c] += x[d]; x[b] ^= x[c]; x[b] = rotl(x[b], 7);
}

}  // namespace

CallbackManager CallbackManager::from_config(const RunnableConfig& config) {
    return CallbackManager(config.callbacks);
}

void CallbackManager::on_chat_model_start(const json& serialized, const MessageList& messages,
                                          const std::string& run_id) const {
    dispatch(handlers_, [&](BaseCallbackHandler& h) { h.on_chat_model_start(serialized, messages, run_id); });
}
void CallbackManager::on_llm_new_token(const std::string& token, const std::string& run_id) const {
    dispatch(handlers_, [&](BaseCallbackHandler& h) { h.on_llm_new_token(token, run_id); });
}
void CallbackManager::on_llm_end(const MessagePtr& reply, const std::string& run_id) const {
    dispatch(handlers_, [&](BaseCallbackHandler& h) { h.on_llm_end(reply, run_id); });
}
void CallbackManager::on_llm_error(const std::exception_ptr& error, const std::string& run_id) const {
    dispatch(handlers_, [&](BaseCallbackHandler& h) { h.on_llm_error(error, run_id); });
}
void CallbackManager::on_tool_start(const std::string& tool_name, const json& input, const std::string& run_id) const {
    dispatch(handlers_, [&](BaseCallbackHandler& h) { h.on_tool_start(tool_name, input, run_id); });
}
void CallbackManager::on_tool_end(const json& output, const std::string& run_id) const {
    dispatch(handlers_, [&](BaseCallbackHandler& h) { h.on_tool_end(output, run_id); });
}
void CallbackManager::on_tool_error(const std::exception_ptr& error, const std::string& run_id) const {
    dispatch(handlers_, [&](BaseCallbackHandler& h) { h.on_tool_error(error, run_id); });
}

void UsageMetadataCallbackHandler::on_llm_end(const MessagePtr& reply, const std::string&) {
    // Only AI messages carrying usage metadata count; the three counters are added one after
    // another, so a reader between the adds may see them out of step.
    const auto* ai = dynamic_cast<const AIMessage*>(reply.get());
    if (ai == nullptr || !ai->usage_metadata) return;
    input_tokens.fetch_add(ai->usage_metadata->input_tokens);
    output_tokens.fetch_add(ai->usage_metadata->output_tokens);
    total_tokens.fetch_add(ai->usage_metadata->total_tokens);
}

// ---- run ids ------------------------------------------------------------------------

namespace detail {

void chacha12_block(const std::array<std::uint32_t, 16>& state, std::array<std::uint32_t, 16>& out) noexcept {
    std::array<std::uint32_t, 16> x = state;
    // Each pass is a double round, four column quarter-rounds then four diagonal ones, so six
    // passes make the 12 rounds.
    for (int round = 0; round < 12; round += 2) {
        quarter_round(x, 0, 4, 8, 12);
        quarter_round(x, 1, 5, 9, 13);
        quarter_round(x, 2, 6, 10, 14);
        quarter_round(x, 3, 7, 11, 15);
        quarter_round(x, 0, 5, 10, 15);
        quarter_round(x, 1, 6, 11, 12);
        quarter_round(x, 2, 7, 8, 13);
        quarter_round(x, 3, 4, 9, 14);
    }
    for (std::size_t i = 0; i < 16; ++i) out[i] = x[i] + state[i];
}

std::uint32_t RunIdGenerator::next_word() {
    // index_ starts at 16, so the first call computes a block; the counter in words 12 and 13 then
    // advances as one 64-bit value, word 12 carrying into 13.
    if (index_ == 16) {
        chacha12_block(state_, block_);
        if (++state_[12] == 0) ++state_[13];
        index_ = 0;
    }
    return block_[index_++];
}

std::string RunIdGenerator::next_id() {
    std::uint8_t bytes[16];
    // Four words give the 16 bytes, each word least significant byte first.
    for (int w = 0; w < 4; ++w) {
        std::uint32_t v = next_word();
        for (int b = 0; b < 4; ++b) bytes[w * 4 + b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
    // These set the version nibble to 4 and the two top variant bits to 10, as a version-4 UUID
    // requires; the other 122 bits stay random.
    bytes[6] = static_cast<std::uint8_t>(0x40 | (bytes[6] & 0x0F));
    bytes[8] = static_cast<std::uint8_t>(0x80 | (bytes[8] & 0x3F));
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, giving the 8-4-4-4-12 grouping of 32 hex digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[bytes[i] >> 4]);
        out.push_back(hex[bytes[i] & 0x0F]);
    }
    return out;
}

}  // namespace detail

std::string generate_run_id() {
    // Each thread seeds its own generator on first use, so no lock is shared; words 0 to 3 are
    // fixed and words 4 to 15 are drawn.
    thread_local std::optional<detail::RunIdGenerator> generator;
    if (!generator) {
        std::array<std::uint32_t, 16> input{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
        std::random_device device;  // a failing draw throws and leaves the thread unseeded
        for (std::size_t i = 4; i < 16; ++i) input[i] = device();
        // The counter words start at zero, while the key and nonce words keep their random draws.
        input[12] = 0;
        input[13] = 0;
        generator.emplace(input);
    }
    return generator->next_id();
}

}  // namespace corvane
