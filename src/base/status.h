#pragma once

// The one family of results that carry errors. Every type here is [[nodiscard]]: a result that
// is dropped without a word is a compile warning, and a deliberate discard says why:
//
//   // The cache is refilled on the next read; a failed eviction loses nothing.
//   (void)cache.Evict(key);
//
// Lower layers answer plain text:
//   Status          nothing, or the error text                (a write, a check)
//   Result<T>       the value, or the error text              (a parse, a computation)
// Stores answer (see also base/stored.h):
//   Lookup<T>       the record, "none" (empty optional), or the error text of a failed read:
//                   a failed read is never "not found"
//   Answer<T>       any other store answer (a list, a flag), or the error text
// Services and the API answer refusal records:
//   Error           the refusal record the API writes (status, code, message, why, correlation)
//   ErrorOr<T>      the value, or a refusal record
//   Failure         an Error or a plain text of a lower layer, told apart by kind
//   Outcome<T>      the value, or its Failure
//
// Each result is a std::expected underneath and is used like one:
//   return std::unexpected("keystore empty");     // fail
//   return {};                                    // succeed (Status)
//   return value;                                 // succeed (Result<T>)
//   if (!r) return std::unexpected(r.error());    // propagate, or VELLICOR_TRY(r)
//   use *r, r->field, r.value(), r.error()
// Texts are wrapped with a prefix and ": " (Wrap).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/log.h"

namespace vellicor::base {

// Expected is std::expected that cannot be dropped silently. It converts to and from the
// std::expected of the same types, so code that still spells std::expected keeps working.
template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
 public:
  using Base = std::expected<T, E>;
  using Base::Base;
  using Base::operator=;

  Expected() = default;
  Expected(const Base& b) : Base(b) {}        // NOLINT: implicit by design
  Expected(Base&& b) : Base(std::move(b)) {}  // NOLINT: implicit by design
};

// Status is nothing on success, or the error text.
using Status = Expected<void, std::string>;

// Result is a value, or the error text.
template <class T>
using Result = Expected<T, std::string>;

// Lookup is a store read's answer: the record, an empty optional when there is none, or the
// error text when the store could not be read. A failed read is never "not found".
template <class T>
using Lookup = Expected<std::optional<T>, std::string>;

// Answer is the answer of any other store operation: its value (a list, a table, whether a
// record was found to revoke), or the error text when the store failed. A failed list is never
// an empty one.
template <class T>
using Answer = Expected<T, std::string>;

// Wrap prefixes the error text of a failed plain-text result with prefix and ": "; a success
// passes through unchanged.
template <class T>
Expected<T, std::string> Wrap(std::string_view prefix, Expected<T, std::string> r) {
  if (!r) r.error().insert(0, std::string(prefix) + ": ");
  return r;
}
template <class T>
Expected<T, std::string> Wrap(std::string_view prefix, std::expected<T, std::string> r) {
  return Wrap(prefix, Expected<T, std::string>(std::move(r)));
}

// Error is the refusal record every service returns: the HTTP status the API answers with, a
// machine-readable code, the fixed message of the status, a reason, and the request's
// correlation id (empty when built by a service; the API fills it in).
struct Error {
  int HTTPStatus = 0;
  std::string Code;
  std::string Message;
  std::string Why;
  std::string CorrelationID;

  // ErrorText is the record's text form: Code, ": ", Why.
  std::string ErrorText() const { return Code + ": " + Why; }

  friend bool operator==(const Error&, const Error&) = default;
};

// NewError builds an Error from its five values in field order.
inline Error NewError(int status, std::string code, std::string message, std::string why,
                      std::string corr) {
  return Error{status, std::move(code), std::move(message), std::move(why), std::move(corr)};
}

// The refusals services build most often; each pairs its status with the status's message and
// leaves the correlation id to the API.
inline Error Invalid(std::string why) {
  return NewError(400, "INVALID", "Invalid request", std::move(why), "");
}
inline Error Internal(std::string why) {
  return NewError(500, "INVALID", "Internal error", std::move(why), "");
}
inline Error Forbidden(std::string code, std::string why) {
  return NewError(403, std::move(code), "Forbidden", std::move(why), "");
}
inline Error NotFound(std::string why) {
  return NewError(404, "NOT_FOUND", "Not found", std::move(why), "");
}

// StoreFailure reports a store that could not read or write: the store's error is logged under
// op and the refusal is 500 "store: <op> failed". The reason names the operation only, never a
// record's content or the store's message.
inline Error StoreFailure(std::string_view op, std::string_view err) {
  Log("store: " + std::string(op) + " failed: " + std::string(err));
  return Internal("store: " + std::string(op) + " failed");
}

// Failure is the error of an operation that can fail either with a refusal record or with a
// plain-text error of a lower layer; callers tell the two apart by kind, without unwrapping.
class Failure {
 public:
  Failure(Error e) : v_(std::move(e)) {}              // NOLINT: implicit by design
  Failure(std::string text) : v_(std::move(text)) {}  // NOLINT: implicit by design

  bool IsRecord() const { return std::holds_alternative<Error>(v_); }
  // Record returns the refusal record, or nullptr for a plain-text error.
  const Error* Record() const { return std::get_if<Error>(&v_); }
  // Text returns the error's text form (a record's ErrorText()).
  std::string Text() const {
    if (auto* e = std::get_if<Error>(&v_)) return e->ErrorText();
    return std::get<std::string>(v_);
  }

 private:
  std::variant<Error, std::string> v_;
};

// ErrorOr is the value of a service operation that fails only with a refusal record.
template <class T>
using ErrorOr = Expected<T, Error>;

// Outcome is the value of a service operation, or its Failure.
template <class T>
using Outcome = Expected<T, Failure>;

}  // namespace vellicor::base

// VELLICOR_TRY(expr) evaluates a result and, when it failed, returns its error from the
// enclosing function (whose result type must accept that error). A named result is not moved
// from; a temporary one is.
//   VELLICOR_TRY(protocol::CheckID("agent_", id));
#define VELLICOR_TRY(expr)                                                                  \
  do {                                                                                      \
    if (auto&& vellicor_try_ = (expr); !vellicor_try_) {                                    \
      return std::unexpected(std::forward<decltype(vellicor_try_)>(vellicor_try_).error()); \
    }                                                                                       \
  } while (0)
