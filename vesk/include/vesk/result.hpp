// The store's error type and the result that every fallible store operation returns.
// Errors are plain values: they move and copy freely between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "vesk/disk_pointer.hpp"
#include "vesk/ivec.hpp"

namespace vesk {

enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  Interrupted,
  WriteZero,
  UnexpectedEof,
  InvalidData,
  Other,
};

const char* io_error_kind_name(IoErrorKind kind);

// An operating-system I/O error (its errno), or one the store makes itself (a kind and a text).
class IoError {
 public:
  static IoError from_errno(int code);
  static IoError custom(IoErrorKind kind, std::string text);

  IoErrorKind kind() const { return kind_; }
  // The errno of an operating-system error; 0 for one the store made.
  int os_code() const { return code_; }

  // "No such file or directory (os error 2)", or the text of a made error.
  std::string to_string() const;
  // `Os { code: 2, kind: NotFound, message: "No such file or directory" }` or
  // `Custom { kind: Other, error: "text" }`.
  std::string debug() const;

 private:
  IoError(IoErrorKind kind, int code, std::string text)
      : kind_(kind), code_(code), text_(std::move(text)) {}

  IoErrorKind kind_;
  int code_;
  std::string text_;
};

IoErrorKind io_error_kind(const IoError& e);
IoError io_error_other(IoErrorKind kind, std::string text);

class Error {
 public:
  struct CollectionNotFound {
    IVec name;
  };
  struct Unsupported {
    std::string text;
  };
  struct ReportableBug {
    std::string text;
  };
  struct Io {
    IoError error;
  };
  struct Corruption {
    std::optional<DiskPointer> at;
  };
  using Variant = std::variant<CollectionNotFound, Unsupported, ReportableBug, Io, Corruption>;

  static Error collection_not_found(IVec name) { return Error(CollectionNotFound{std::move(name)}); }
  static Error unsupported(std::string text) { return Error(Unsupported{std::move(text)}); }
  static Error reportable_bug(std::string text) { return Error(ReportableBug{std::move(text)}); }
  static Error io(IoError e) { return Error(Io{std::move(e)}); }
  static Error corruption(std::optional<DiskPointer> at = std::nullopt) {
    return Error(Corruption{at});
  }

  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(v_);
  }

  // The text form shown to users, e.g. "IO error: could not acquire lock on ...".
  std::string to_string() const;
  // The debug form used in log records, e.g. `Corruption { at: None, bt: () }`.
  std::string debug() const;

 private:
  explicit Error(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

std::string display_error(const Error& e);
std::string debug_error(const Error& e);
// The copy handed out of a stored error: an `Io` error becomes a new error of the same kind
// whose text is the original's debug form; every other variant is copied as it is.
Error clone_error(const Error& e);

// Holds either a value or an `Error`.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *e_; }
  Error&& error() && { return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

}  // namespace vesk
