#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/log.h"

namespace vellicor::identity {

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
  base::Log("store: " + std::string(op) + " failed: " + std::string(err));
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

// Result is the value of an operation or its Failure.
template <class T>
using Result = std::expected<T, Failure>;

}  // namespace vellicor::identity
