// vesko::Expected<T, E>: a value or an error, the result type of every
// operation that can fail across a component boundary (std::expected is C++23).
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace vesko {

// The wrapper tells an error apart from a value, even when T and E are the same type.
template <typename E>
struct Unexpected {
    E error;
};

// The argument is decayed, so unexpected("text") gives Unexpected<const char*>, which Expected
// then turns into E.
template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

template <typename T, typename E>
class Expected {
public:
    using value_type = T;
    using error_type = E;

    // Holds a value-initialised T, and exists only when T is default-constructible.
    Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    Expected(const T& v) : v_(std::in_place_index<0>, v) {}
    Expected(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    // Any G that E can be built from explicitly is accepted.
    template <typename G>
    Expected(Unexpected<G> u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}

    // The variant is filled by index, not by type, so has_value stays correct when T and E are the
    // same.
    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    // The alternative is checked only by assert; with NDEBUG a wrong access throws
    // std::bad_variant_access from std::get.
    T& value() & { assert(has_value()); return std::get<0>(v_); }
    const T& value() const& { assert(has_value()); return std::get<0>(v_); }
    T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
    const E& error() const { assert(!has_value()); return std::get<1>(v_); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    template <typename U>
    T value_or(U&& fallback) const& {
        return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, E> v_;
};

// Success is the default state; the error member needs E to be default-constructible.
template <typename E>
class Expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Expected() = default;
    template <typename G>
    Expected(Unexpected<G> u) : ok_(false), err_(E(std::move(u.error))) {}

    bool has_value() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }
    const E& error() const { assert(!ok_); return err_; }

private:
    bool ok_ = true;
    E err_{};
};

}  // namespace vesko
