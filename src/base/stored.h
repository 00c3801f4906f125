#pragma once

// The answers of the stores: a failure to read or write is an error text, never an empty answer.

#include <expected>
#include <optional>
#include <string>

namespace vellicor::base {

// Lookup is a store read's answer: the record, an empty optional when there is none, or the
// error text when the store could not be read. A failed read is never "not found".
template <class T>
using Lookup = std::expected<std::optional<T>, std::string>;

// Answer is the answer of any other store operation: its value (a list, a table, whether a
// record was found to revoke), or the error text when the store failed. A failed list is never
// an empty one.
template <class T>
using Answer = std::expected<T, std::string>;

// Status is a store write's answer: nothing when the change is stored, or the error text when
// it is not (and then the store is as it was before the write).
using Status = std::expected<void, std::string>;

}  // namespace vellicor::base
