#include "admin/export.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/time.h"
#include "protocol/json.h"

namespace vellicor::admin {

namespace {

using protocol::Json;

// The files hold tool output, task texts and approval comments: readable by the exporter only.
constexpr unsigned kFileMode = 0600;

std::string Errno(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

// MakeDirs creates dir and any missing parents with mode 0755 (less the umask), one path
// component after the other. An existing directory is fine; anything else in the way is an
// error naming the path that could not be made.
base::Status MakeDirs(const std::string& dir) {
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string prefix = dir.substr(0, slash);
    if (!prefix.ends_with('/') && ::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(Errno("mkdir", prefix, errno));
    }
    if (slash == std::string::npos) break;
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(Errno("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Errno("mkdir", dir, ENOTDIR));
  return {};
}

// Document is the file form: indented canonical JSON and a final line feed.
std::string Document(const Json& v) { return protocol::MarshalIndent(v) + "\n"; }

// ListOf writes a list of records; none is null.
template <class T>
Json ListOf(const std::vector<T>& list) {
  if (list.empty()) return nullptr;
  Json out = Json::array();
  for (const auto& r : list) out.push_back(r.ToJSON());
  return out;
}

template <class T>
Json ListOf(const std::optional<std::vector<T>>& list) {
  return list ? ListOf(*list) : Json(nullptr);
}

}  // namespace

base::Status Export(const ExportConfig& cfg) {
  if (cfg.OrgID.empty() || cfg.Out.empty()) {
    return std::unexpected(std::string("org and out are required"));
  }
  if (cfg.Store == nullptr || cfg.GW == nullptr) {
    return std::unexpected(std::string("store and gateway are required"));
  }
  if (auto ok = MakeDirs(cfg.Out); !ok) return ok;

  identity::Identity caller;
  caller.OrgID = cfg.OrgID;
  caller.Operator = true;
  caller.Name = "export";

  // A store that cannot be read fails the export: an empty file would claim there is nothing.
  auto approvals = cfg.GW->ListApprovals(caller);
  if (!approvals) return std::unexpected("approvals: " + approvals.error().ErrorText());
  auto listed = cfg.GW->Receipts(caller);
  if (!listed) return std::unexpected("receipts: " + listed.error().ErrorText());
  const std::vector<protocol::Receipt>& receipts = *listed;
  auto chain = cfg.GW->VerifyChain(caller);
  if (!chain && chain.error().IsRecord()) return std::unexpected("chain: " + chain.error().Text());
  auto agents = cfg.Store->ListAgents(cfg.OrgID);
  if (!agents) return std::unexpected("agents: " + agents.error());
  auto sessions = cfg.Store->ListSessions(cfg.OrgID);
  if (!sessions) return std::unexpected("sessions: " + sessions.error());
  auto tasks = cfg.Store->ListTasks(cfg.OrgID);
  if (!tasks) return std::unexpected("tasks: " + tasks.error());

  const std::string dir = cfg.Out.ends_with('/') ? cfg.Out : cfg.Out + "/";
  const std::pair<const char*, Json> lists[] = {
      {"agents.json", ListOf(*agents)},    {"sessions.json", ListOf(*sessions)},
      {"tasks.json", ListOf(*tasks)},      {"approvals.json", ListOf(*approvals)},
      {"receipts.json", ListOf(receipts)},
  };
  for (const auto& [name, list] : lists) {
    if (auto ok = base::WriteFileAtomic(dir + name, Document(list), kFileMode); !ok) {
      return std::unexpected(std::string(name) + ": " + ok.error());
    }
  }

  Json manifest = Json::object();
  manifest["agents"] = *agents ? (*agents)->size() : 0;
  manifest["approvals"] = approvals->size();
  manifest["chain_error"] = chain ? std::string() : chain.error().Text();
  manifest["chain_head"] = receipts.empty() ? std::string() : receipts.back().ID;
  manifest["chain_verified"] = chain.has_value();
  manifest["exported_at"] = base::FormatRFC3339(base::NowUTC());
  manifest["org"] = cfg.OrgID;
  manifest["receipts"] = receipts.size();
  return base::WriteFileAtomic(dir + "manifest.json", Document(manifest), kFileMode);
}

}  // namespace vellicor::admin
