// The store contracts every implementation shares, run against PostgreSQL: each test gets a
// database of its own, migrated by store::Open.

#include <gtest/gtest.h>

#include <memory>

#include "broker/grant_store_contract.h"
#include "delegation/store_contract.h"
#include "gateway/store_contract.h"
#include "identity/store_contract.h"
#include "store/migrations.h"
#include "store/pg_store.h"
#include "support/pg_fixture.h"

namespace vellicor::store {
namespace {

using broker::GrantStoreContract;
using delegation::DelegationStoreContract;
using gateway::ApprovalStoreContract;
using gateway::ReceiptStoreContract;
using identity::testing::StoreContract;

// FreshStore opens a store on a new scratch database that lives as long as the store. Without
// a test server the test is skipped (or failed under CI) and the store reaches no database.
std::shared_ptr<PGStore> FreshStore() {
  struct Holder {
    std::unique_ptr<testsupport::ScratchDatabase> db;
    std::shared_ptr<PGStore> store;
  };
  auto h = std::make_shared<Holder>();
  if (testsupport::RequireServer()) {
    auto db = testsupport::ScratchDatabase::Create(testsupport::TestDSN());
    if (!db) {
      ADD_FAILURE() << "scratch database: " << db.error();
    } else {
      h->db = std::move(*db);
      auto pool = Open(h->db->dsn());
      if (pool) {
        h->store = NewPGStore(*pool);
      } else {
        ADD_FAILURE() << "open: " << pool.error();
      }
    }
  }
  if (!h->store) h->store = NewPGStore(*Pool::Create("host=/nonexistent/vellicor dbname=none"));
  return std::shared_ptr<PGStore>(h, h->store.get());
}

INSTANTIATE_TEST_SUITE_P(Postgres, StoreContract,
                         ::testing::Values(identity::testing::StoreFactory{
                             "Postgres",
                             [] { return std::shared_ptr<identity::Store>(FreshStore()); }}),
                         identity::testing::FactoryName);
INSTANTIATE_TEST_SUITE_P(Postgres, DelegationStoreContract,
                         ::testing::Values([]() -> std::shared_ptr<delegation::Store> {
                           return FreshStore();
                         }));
INSTANTIATE_TEST_SUITE_P(Postgres, GrantStoreContract,
                         ::testing::Values([]() -> std::shared_ptr<broker::GrantStore> {
                           return FreshStore();
                         }));
INSTANTIATE_TEST_SUITE_P(Postgres, ApprovalStoreContract,
                         ::testing::Values([]() -> std::shared_ptr<gateway::ApprovalStore> {
                           return FreshStore();
                         }));
INSTANTIATE_TEST_SUITE_P(Postgres, ReceiptStoreContract,
                         ::testing::Values([]() -> std::shared_ptr<gateway::ReceiptStore> {
                           return FreshStore();
                         }));

}  // namespace
}  // namespace vellicor::store
