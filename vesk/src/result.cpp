/*
 * Turns failures into the kinds, messages and debug strings that callers see. An IoError is either
 * an operating system error, which keeps its errno and fetches its text when printed, or a custom
 * one with code 0 and its own text. Error wraps it along with the other failure cases and renders
 * whichever case it holds through a visitor.
 */
#include "vesk/result.hpp"

#include <cerrno>
#include <cstring>

#include "lib.hpp"

namespace vesk {

const char* io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::Other: return "Other";
  }
  // Reached only by a value that matches no enumerator.
  return "Other";
}

namespace {
// Codes without a case of their own become Other, ENOSPC for example; the number itself survives
// in the IoError.
IoErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    // On Linux EAGAIN has the same value, so this case covers both; a second label would not
    // compile there.
    case EWOULDBLOCK: return IoErrorKind::WouldBlock;
    case EINTR: return IoErrorKind::Interrupted;
    default: return IoErrorKind::Other;
  }
}

std::string os_message(int code) {
  char buf[256];
  // The GNU strerror_r returns its text rather than filling the buffer in every case.
  return std::string(strerror_r(code, buf, sizeof buf));
}
}  // namespace

IoError IoError::from_errno(int code) { return IoError(kind_of_errno(code), code, {}); }

// Code 0 is what marks an error as custom: to_string and debug test it to decide whether to print
// the stored text or ask the system for one.
IoError IoError::custom(IoErrorKind kind, std::string text) {
  return IoError(kind, 0, std::move(text));
}

std::string IoError::to_string() const {
  if (code_ != 0) return os_message(code_) + " (os error " + std::to_string(code_) + ")";
  return text_;
}

std::string IoError::debug() const {
  if (code_ != 0) {
    return "Os { code: " + std::to_string(code_) + ", kind: " + io_error_kind_name(kind_) +
           ", message: " + debug_quote(os_message(code_)) + " }";
  }
  return std::string("Custom { kind: ") + io_error_kind_name(kind_) +
         ", error: " + debug_quote(text_) + " }";
}

IoErrorKind io_error_kind(const IoError& e) { return e.kind(); }

IoError io_error_other(IoErrorKind kind, std::string text) {
  return IoError::custom(kind, std::move(text));
}

namespace {
std::string at_debug(const std::optional<DiskPointer>& at) {
  return at ? "Some(" + at->debug() + ")" : "None";
}
}  // namespace

// std::visit needs an overload for each alternative, so a new kind of error does not compile until
// it is handled here and in debug.
std::string Error::to_string() const {
  struct {
    std::string operator()(const CollectionNotFound& e) const {
      return "Collection " + e.name.debug() + " does not exist";
    }
    std::string operator()(const Unsupported& e) const { return "Unsupported: " + e.text; }
    std::string operator()(const ReportableBug& e) const {
      return "Unexpected bug has happened: " + e.text + ". PLEASE REPORT THIS BUG!";
    }
    std::string operator()(const Io& e) const { return "IO error: " + e.error.to_string(); }
    std::string operator()(const Corruption& e) const {
      return "Read corrupted data at file offset " + at_debug(e.at) + " backtrace ()";
    }
  } visitor;
  return std::visit(visitor, v_);
}

std::string Error::debug() const {
  struct {
    std::string operator()(const CollectionNotFound& e) const {
      return "CollectionNotFound(" + e.name.debug() + ")";
    }
    std::string operator()(const Unsupported& e) const {
      return "Unsupported(" + debug_quote(e.text) + ")";
    }
    std::string operator()(const ReportableBug& e) const {
      return "ReportableBug(" + debug_quote(e.text) + ")";
    }
    std::string operator()(const Io& e) const { return "Io(" + e.error.debug() + ")"; }
    std::string operator()(const Corruption& e) const {
      return "Corruption { at: " + at_debug(e.at) + ", bt: () }";
    }
  } visitor;
  return std::visit(visitor, v_);
}

std::string display_error(const Error& e) { return e.to_string(); }
std::string debug_error(const Error& e) { return e.debug(); }

// An Io error is rebuilt as a custom one: the kind stays, but the errno becomes part of the text.
// A copy of an ENOENT error still reports NotFound, yet its code is 0 and its text starts with "Os
// { code: 2". Other errors are copied unchanged.
Error clone_error(const Error& e) {
  if (e.is<Error::Io>()) {
    const IoError& io = e.as<Error::Io>().error;
    return Error::io(io_error_other(io.kind(), io.debug()));
  }
  return e;
}

}  // namespace vesk
