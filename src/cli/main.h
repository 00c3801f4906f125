#pragma once

// The vellicor executable: subcommand dispatch, the storage choice, the policy loader, and the
// serve, bootstrap, keygen, verify and export commands.
//
// Exit statuses: 0 normal end; 1 a fatal log line (which ends the process at once) or a failed
// fatal verify check; 2 an option error or a usage request. Standard output carries only the
// version line, the first-operator block and start line of serve, the secrets and paths printed
// by bootstrap and keygen, and the report lines of verify and export; standard error carries the
// log and the option errors.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "cli/flags.h"
#include "identity/store.h"
#include "policy/bundle.h"
#include "store/pg_store.h"
#include "store/pool.h"

namespace vellicor::cli {

// Main dispatches on the first argument and returns the exit status:
//   none, "serve", "help" or anything beginning with "-": serve (a word is dropped, an option
//   is kept); "bootstrap", "keygen", "verify", "export": those commands with the arguments
//   after the word; "daemon": the enforcement daemon with the arguments after the word;
//   "version": the version line on standard output, status 0, further arguments ignored;
//   anything else: fatal "unknown subcommand %q (...)".
int Main(int argc, char** argv);

// RunServe starts the server and returns only on an option error (status 2); every later
// failure is a fatal log line, and success serves until the process is killed. The listener
// opens right after the store, so a server that cannot listen ends having minted no bootstrap
// key and written nothing to standard output; the start line comes once the listener is open
// and names the address served, with the chosen port when the address names port 0.
int RunServe(const std::vector<std::string>& args);

// RunBootstrap mints one more operator key for an organisation and prints its secret once.
int RunBootstrap(const std::vector<std::string>& args);

// RunKeygen writes a new signing keystore with one primary key.
int RunKeygen(const std::vector<std::string>& args);

// RunDaemon starts the enforcement daemon on a loopback address and returns only on an option
// error (status 2); every later failure is a fatal log line, and success serves until the
// process is killed. A generated token is printed once on standard output and never logged.
int RunDaemon(const std::vector<std::string>& args);

// RunVerify runs the self-checks and prints "[MARK] NAME: DETAIL" per check on standard
// output, MARK being "ok", "FAIL" (a fatal check failed) or "warn". Status 1 when any line is
// "FAIL", else 0; 2 on an option error.
int RunVerify(const std::vector<std::string>& args);

// RunExport writes one organisation's records into a directory from the chosen storage and
// prints "exported ORG to DIR". Status 0, or 2 on an option error; storage and export failures
// are fatal ("store: ...", "export: ...").
int RunExport(const std::vector<std::string>& args);

// LoadBundle reads and parses the policy bundle at path. A read failure is the platform's text
// (it names the path); a parse failure is the parser's text.
base::Result<policy::Bundle> LoadBundle(const std::string& path);

// OpenedStore is the storage that OpenStore chose. With PostgreSQL, pg is the one store that
// serves every role (identity, approvals, receipts, grants, delegations) and db its database
// handle, which the short-lived commands close when they finish; otherwise both are absent
// and the other roles use their components' own in-memory stores.
struct OpenedStore {
  enum class Kind { kMemory, kFile, kPostgres };
  Kind kind = Kind::kMemory;
  std::string dir;  // the data directory of the file store
  std::shared_ptr<identity::Store> store;
  std::shared_ptr<store::PGStore> pg;
  std::shared_ptr<store::Pool> db;
};

// StoreUse tells whether a command writes the storage it opens or only reads it.
enum class StoreUse { kWrite, kRead };

// OpenStore picks the storage: a connection string selects PostgreSQL, opened and migrated by
// store::Open (its error unchanged; the data directory is then ignored); else a data
// directory selects the file store (its open error unchanged); else a new memory store. A
// file store opened to write holds its directory's lock until the process ends, so a second
// writer fails "data directory DIR is in use by another vellicor process"; one opened to read
// takes no lock and never writes, and runs beside a server that holds the directory.
base::Result<OpenedStore> OpenStore(const std::string& dsn, const std::string& data_dir,
                                    StoreUse use = StoreUse::kWrite);

// StorageLine is the log line naming the chosen storage.
std::string StorageLine(const OpenedStore& st);

// BrokerKey turns the value of VELLICOR_BROKER_KEY into the broker key: empty gives a fresh
// random key (and logs a warning that grants die on restart); otherwise hexadecimal of at least
// 32 bytes, refused "VELLICOR_BROKER_KEY must be 32+ bytes hex".
base::Result<std::string> BrokerKey(std::string_view hex_value);

// Env returns an environment variable's value; unset reads as "".
std::string Env(const char* name);

// Out writes text to standard output at once: the lines written there are read by scripts and
// must not wait in a buffer behind a server that never exits.
void Out(const std::string& text);

// ParseOrStatus parses a subcommand's options; on an option error or a usage request it writes
// the message and the usage listing to standard error and returns the exit status (2).
std::optional<int> ParseOrStatus(FlagSet& fs, const std::vector<std::string>& args);

// DSNOption defines "dsn" with VELLICOR_DSN as its default; the usage listing shows that
// default with any password masked.
void DSNOption(FlagSet& fs);

}  // namespace vellicor::cli
