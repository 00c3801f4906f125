/*
 * Holds the helpers every subcommand shares and the dispatcher Main. Subcommands define options on
 * a FlagSet, call ParseOrStatus, read values with Get, and open storage with OpenStore, which
 * chooses PostgreSQL, a file store or memory; Main maps the first argument to one Run function.
 */
#include "cli/main.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/version.h"
#include "broker/broker.h"
#include "cli/flags.h"
#include "identity/file_store.h"
#include "identity/mem_store.h"
#include "identity/secrets.h"
#include "provenance/store.h"
#include "store/migrations.h"

namespace vellicor::cli {

namespace {

constexpr std::string_view kDefaultPrincipal = "prin_root00001";

}  // namespace

void Out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Each text is flushed at once, so it is not left in the buffer when the process exits.
  std::fflush(stdout);
}

std::optional<int> ParseOrStatus(FlagSet& fs, const std::vector<std::string>& args) {
  std::string msg;
  // Help and errors alike write the parser's text to standard error and yield exit status 2.
  if (fs.Parse(args, &msg) == FlagSet::Status::kOk) return std::nullopt;
  std::fwrite(msg.data(), 1, msg.size(), stderr);
  std::fflush(stderr);
  return 2;
}

void DSNOption(FlagSet& fs) {
  std::string dsn = Env("VELLICOR_DSN");
  // The usage listing shows the environment DSN with its password masked, while the real value
  // stays the default.
  fs.String("dsn", dsn, "postgres DSN (empty = memory)", MaskDSNPassword(dsn));
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one both give the empty string.
  return v == nullptr ? std::string() : std::string(v);
}

base::Result<policy::Bundle> LoadBundle(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  return policy::Parse(*text);
}

base::Result<OpenedStore> OpenStore(const std::string& dsn, const std::string& data_dir,
                                    StoreUse use) {
  OpenedStore out;
  // A DSN wins over a data directory, which wins over memory; for PostgreSQL the same object
  // serves as both pg and store.
  if (!dsn.empty()) {
    auto db = store::Open(dsn);
    if (!db) return std::unexpected(base::OneLine(db.error()));
    out.kind = OpenedStore::Kind::kPostgres;
    out.db = std::move(*db);
    out.pg = store::NewPGStore(out.db);
    out.store = out.pg;
    return out;
  }
  if (!data_dir.empty()) {
    // Only kWrite opens the file store for writing.
    auto fs = use == StoreUse::kWrite ? identity::OpenFileStore(data_dir)
                                      : identity::OpenFileStoreReadOnly(data_dir);
    if (!fs) return std::unexpected(fs.error());
    out.kind = OpenedStore::Kind::kFile;
    out.dir = data_dir;
    out.store = std::move(*fs);
    return out;
  }
  out.store = std::make_unique<identity::MemStore>();
  return out;
}

std::string StorageLine(const OpenedStore& st) {
  switch (st.kind) {
    case OpenedStore::Kind::kPostgres:
      return "storage: postgres";
    case OpenedStore::Kind::kFile:
      return "storage: file (" + st.dir + ")";
    case OpenedStore::Kind::kMemory:
      // Memory, and any value the switch does not name, fall through to the memory line.
      break;
  }
  return "storage: memory (set -dsn for postgres)";
}

base::Result<std::string> BrokerKey(std::string_view hex_value) {
  if (hex_value.empty()) {
    base::Log("warning: ephemeral broker key (tokens die on restart; set VELLICOR_BROKER_KEY)");
    return broker::GenerateKey();
  }
  auto key = base::HexDecode(hex_value);
  // Bad hex and a key under 32 bytes, that is fewer than 64 hex digits, get the same refusal.
  if (!key || key->size() < 32) {
    return std::unexpected(std::string("VELLICOR_BROKER_KEY must be 32+ bytes hex"));
  }
  return *key;
}

int RunBootstrap(const std::vector<std::string>& args) {
  FlagSet fs("bootstrap");
  fs.String("org", "", "organization id (org_...)");
  fs.String("principal", std::string(kDefaultPrincipal), "operator principal id (prin_...)");
  DSNOption(fs);
  fs.String("data-dir", Env("VELLICOR_DATA_DIR"), "file-store directory (empty = memory)");
  if (auto status = ParseOrStatus(fs, args)) return *status;

  const std::string org = fs.Get("org");
  const std::string principal = fs.Get("principal");
  if (org.empty()) base::Fatal("-org is required");
  // The default prin_root00001 has 14 characters, so it passes this length and prefix check.
  if (principal.size() < 13 || !principal.starts_with("prin_")) {
    base::Fatal("-principal must be a prin_ id");
  }
  // A memory store ends with the command, and the secret printed for it would never work.
  if (fs.Get("dsn").empty() && fs.Get("data-dir").empty()) {
    base::Fatal(
        "bootstrap needs -dsn or -data-dir: a key minted in memory is lost when the command ends");
  }
  auto st = OpenStore(fs.Get("dsn"), fs.Get("data-dir"));
  if (!st) base::Fatal("store: " + st.error());
  auto minted = identity::MintOperatorToken(*st->store, org, principal);
  // A failed secret generation is reported as mint, and any other failed step as a store failure.
  if (!minted && minted.error().step == identity::MintStep::kSecret) {
    base::Fatal("mint: " + minted.error().text);
  }
  if (!minted) base::Fatal("store: " + minted.error().text);
  Out("operator " + principal + " for " + org + " \u2014 secret shown once, never stored:\n" +
      minted->Secret + "\n");
  if (st->db) st->db->Close();
  return 0;
}

int RunKeygen(const std::vector<std::string>& args) {
  FlagSet fs("keygen");
  fs.String("out", "", "keystore output path");
  if (auto status = ParseOrStatus(fs, args)) return *status;
  const std::string out = fs.Get("out");
  if (out.empty()) base::Fatal("-out is required");
  auto ks = provenance::Store::Generate(out);
  if (!ks) base::Fatal("keygen: " + ks.error());
  Out("keystore initialized at " + out + " (0600, primary minted)\n");
  return 0;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // With no arguments the command behaves as serve with no options.
  if (args.empty()) return RunServe({});

  const std::string& cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "serve" || cmd == "help") return RunServe(rest);
  // An option first, as in vellicor -dsn x, runs serve with every argument, the option included.
  if (cmd.starts_with("-")) return RunServe(args);
  if (cmd == "bootstrap") return RunBootstrap(rest);
  if (cmd == "keygen") return RunKeygen(rest);
  if (cmd == "daemon") return RunDaemon(rest);
  if (cmd == "verify") return RunVerify(rest);
  if (cmd == "export") return RunExport(rest);
  if (cmd == "version") {
    Out("vellicor v" + std::string(base::kVersion) + "\n");
    return 0;
  }
  // Any other word is fatal, naming it quoted along with the known subcommands.
  base::Fatal("unknown subcommand " + base::Quote(cmd) +
              " (serve, verify, export, daemon, bootstrap, keygen, version)");
}

}  // namespace vellicor::cli
