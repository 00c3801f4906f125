#pragma once

// Must unwraps a store's answer in a test: the value, or (after recording a test failure with
// the store's error) an empty value, so a failed read never passes for "not found".

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <utility>

namespace vellicor::testsupport {

template <class T>
T Must(std::expected<T, std::string> r) {
  if (!r) {
    ADD_FAILURE() << "store failed: " << r.error();
    return T{};
  }
  return std::move(*r);
}

}  // namespace vellicor::testsupport
