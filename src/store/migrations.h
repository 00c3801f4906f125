#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "store/pg.h"
#include "store/pool.h"

namespace vellicor::store {

// Migrations is the schema as an ordered list of texts; a text's position is its version.
// Text 0 creates the version table `schema_migrations` and runs at every start; texts 1 to
// the last are applied once each and recorded there. Every statement only creates what does
// not exist yet; nothing is altered or dropped.
std::span<const std::string_view> Migrations();

// Migrate brings the database on conn up to date: under a session advisory lock (so processes
// starting together migrate one after the other), it runs text 0 outside a transaction, then
// applies each version that has no row in `schema_migrations`, in ascending order, each
// together with its version row in one transaction. A failed version leaves neither its
// objects nor its row behind. Errors: "migration lock: ...", "migrations table: ...",
// "migration check <v>: ...", "migration <v>: ...", "migration record <v>: ...", or the
// begin/commit error unchanged. After a failure conn may be left holding the lock or a
// transaction; close it.
base::Status Migrate(Conn& conn);

// Open creates the database handle for the connection string (passed to libpq unchanged),
// connects once with no time limit of its own, and migrates the schema. Any failure closes
// the handle and is returned: libpq's own message for the string and the connection, the
// errors of Migrate otherwise. The caller owns the handle and closes it.
base::Result<std::shared_ptr<Pool>> Open(const std::string& dsn);

}  // namespace vellicor::store
