// Result values of the mesh-sync library: every fallible call returns either its value or an
// `Error` carrying a text, never an exception.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tovanka {

namespace detail {
[[noreturn]] inline void result_misuse(const char* what) {
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}
}  // namespace detail

// A failure as the caller sees it: one human-readable text. Callers that report an error to the
// interface or to a log use `message` unchanged.
struct Error {
    std::string message;

    friend bool operator==(const Error&, const Error&) = default;
};

// Either a `T` or an `Error`. Reading the value of an error result (or the error of a value result)
// is a programming fault and stops the process.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return *checked_value(); }
    const T& value() const& { return *checked_value(); }
    T&& value() && { return std::move(*checked_value()); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& { return *checked_error(); }
    Error&& error() && { return std::move(*checked_error()); }

private:
    T* checked_value() {
        if (auto* v = std::get_if<0>(&state_)) return v;
        detail::result_misuse("tovanka: value read from an error result");
    }
    const T* checked_value() const { return const_cast<Result*>(this)->checked_value(); }
    Error* checked_error() {
        if (auto* e = std::get_if<1>(&state_)) return e;
        detail::result_misuse("tovanka: error read from a value result");
    }
    const Error* checked_error() const { return const_cast<Result*>(this)->checked_error(); }

    std::variant<T, Error> state_;
};

// Success without a value, or an `Error`.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }

    const Error& error() const& {
        if (!error_) detail::result_misuse("tovanka: error read from a value result");
        return *error_;
    }
    Error&& error() && {
        if (!error_) detail::result_misuse("tovanka: error read from a value result");
        return std::move(*error_);
    }

private:
    std::optional<Error> error_;
};

}  // namespace tovanka
