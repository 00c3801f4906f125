#pragma once

// The behaviour every identity::Store implementation shares, as one value-parameterised suite.
// An implementation joins it with one line in its own test program (linking
// store_contract.cpp):
//
//   INSTANTIATE_TEST_SUITE_P(Mem, StoreContract, ::testing::Values(StoreFactory{"Mem", make}));
//
// where make returns a fresh, empty store for each test.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "identity/store.h"

namespace vellicor::identity::testing {

struct StoreFactory {
  std::string name;
  std::function<std::shared_ptr<Store>()> make;

  friend std::ostream& operator<<(std::ostream& os, const StoreFactory& f) { return os << f.name; }
};

class StoreContract : public ::testing::TestWithParam<StoreFactory> {
 protected:
  void SetUp() override { store_ = GetParam().make(); }
  Store& store() { return *store_; }

 private:
  std::shared_ptr<Store> store_;
};

// FactoryName names an instantiation's tests after its factory.
inline std::string FactoryName(const ::testing::TestParamInfo<StoreFactory>& info) {
  return info.param.name;
}

}  // namespace vellicor::identity::testing
