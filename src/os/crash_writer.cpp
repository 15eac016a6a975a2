// The crash layer's fixed-buffer writer, the same on every platform: it only
// formats into its buffer and hands full buffers to write_all_signal_safe.
#include "os/crash.hpp"

namespace vesko::os {

SafeWriter& SafeWriter::put(std::string_view text) noexcept {
    while (!text.empty()) {
        // Flushes only a full buffer; a failed write still empties it, so the loop always
        // progresses.
        if (used_ == sizeof buffer_) flush();
        std::size_t room = sizeof buffer_ - used_;
        std::size_t n = text.size() < room ? text.size() : room;
        for (std::size_t i = 0; i < n; ++i) buffer_[used_ + i] = text[i];
        used_ += n;
        text.remove_prefix(n);
    }
    return *this;
}

SafeWriter& SafeWriter::put_char(char c) noexcept {
    if (used_ == sizeof buffer_) flush();
    buffer_[used_++] = c;
    return *this;
}

SafeWriter& SafeWriter::put_dec(std::uint64_t value) noexcept {
    char digits[24];
    int n = 0;
    // A do-while, so zero still prints "0"; 24 places hold the 20 digits of the largest value.
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) put_char(digits[--n]);
    return *this;
}

SafeWriter& SafeWriter::put_signed(std::int64_t value) noexcept {
    if (value < 0) {
        put_char('-');
        // Negating value + 1 avoids overflow at the minimum; example: -5 becomes 4, then 5 after
        // the added one.
        return put_dec(static_cast<std::uint64_t>(-(value + 1)) + 1);
    }
    return put_dec(static_cast<std::uint64_t>(value));
}

SafeWriter& SafeWriter::put_hex(std::uint64_t value, int min_digits) noexcept {
    static constexpr char kHex[] = "0123456789abcdef";
    char digits[16];
    int n = 0;
    do {
        digits[n++] = kHex[value & 0xF];
        value >>= 4;
    } while (value != 0);
    put("0x");
    // Padding stops at 16 digits, the most a 64-bit value has. Example: put_hex(0xab, 4) writes
    // 0x00ab.
    for (int i = n; i < min_digits && i < 16; ++i) put_char('0');
    while (n > 0) put_char(digits[--n]);
    return *this;
}

bool SafeWriter::flush() noexcept {
    if (used_ > 0) {
        // A failure stays in ok_ for good, and the buffered bytes are dropped either way.
        if (fd_ == invalid_handle() || !write_all_signal_safe(fd_, buffer_, used_)) ok_ = false;
        used_ = 0;
    }
    return ok_;
}

}  // namespace vesko::os
