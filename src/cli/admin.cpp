/*
 * Runs the verify and export subcommands: verify prints one line per configuration check, and
 * export writes an organisation's data through the admin exporter.
 */
#include <string>
#include <vector>

#include "admin/export.h"
#include "admin/verify.h"
#include "base/log.h"
#include "base/time.h"
#include "cli/flags.h"
#include "cli/main.h"
#include "gateway/gateway.h"

namespace vellicor::cli {

int RunVerify(const std::vector<std::string>& args) {
  FlagSet fs("verify");
  fs.String("bundle", "policies/demo/vellicor.policy.toml", "policy bundle");
  DSNOption(fs);
  if (auto status = ParseOrStatus(fs, args)) return *status;

  admin::VerifyConfig cfg;
  cfg.BundlePath = fs.Get("bundle");
  cfg.DSN = fs.Get("dsn");
  cfg.KeysPath = Env("VELLICOR_KEYS");
  int status = 0;
  // Only a failed check marked fatal makes the exit status 1; warnings print as warn and still
  // exit 0.
  for (const admin::Check& c : admin::Verify(cfg)) {
    const char* mark = c.OK ? "ok" : (c.Fatal ? "FAIL" : "warn");
    if (!c.OK && c.Fatal) status = 1;
    Out(std::string("[") + mark + "] " + c.Name + ": " + c.Detail + "\n");
  }
  return status;
}

int RunExport(const std::vector<std::string>& args) {
  FlagSet fs("export");
  fs.String("org", "", "organization id");
  fs.String("out", "", "output directory");
  DSNOption(fs);
  fs.String("data-dir", Env("VELLICOR_DATA_DIR"), "file-store directory (empty = memory)");
  if (auto status = ParseOrStatus(fs, args)) return *status;

  // Export only reads, so it runs beside a server that holds the data directory.
  auto st = OpenStore(fs.Get("dsn"), fs.Get("data-dir"), StoreUse::kRead);
  if (!st) base::Fatal("store: " + st.error());
  // Without PostgreSQL the gateway's stores are new and empty: approvals and receipts are
  // durable only there.
  auto gw = gateway::NewWithStores(base::SystemClock(), gateway::ApprovalTTL, st->pg, st->pg);

  admin::ExportConfig cfg;
  cfg.Store = st->store.get();
  cfg.GW = gw.get();
  cfg.OrgID = fs.Get("org");
  cfg.Out = fs.Get("out");
  if (auto ok = admin::Export(cfg); !ok) base::Fatal("export: " + ok.error());
  Out("exported " + cfg.OrgID + " to " + cfg.Out + "\n");
  // Only a PostgreSQL store has a database handle to close; file and memory stores are left to end
  // with the process.
  if (st->db) st->db->Close();
  return 0;
}

}  // namespace vellicor::cli
