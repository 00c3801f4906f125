// The policy document: the path globs and rules of the bundle loaded at start, for any caller.

#include <string>
#include <utility>
#include <vector>

#include "api/internal.h"
#include "policy/bundle.h"

namespace vellicor::api {

namespace {

using protocol::Json;

// Texts writes a list of texts, null when empty.
Json Texts(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

Json Rules(const std::vector<policy::Rule>& rules) {
  if (rules.empty()) return nullptr;
  Json out = Json::array();
  for (const auto& r : rules) {
    Json j = Json::object();
    j["ID"] = r.ID;
    j["Kind"] = r.Kind;
    j["Pattern"] = r.Pattern;
    j["Decision"] = r.Decision;
    j["ReasonCode"] = r.ReasonCode;
    j["Why"] = r.Why;
    out.push_back(std::move(j));
  }
  return out;
}

net::Response PolicyDoc(Core& core, const net::Request& req, const Caller& c) {
  if (auto ok = core.RequireBundle(c.corr); !ok) return std::move(ok.error());
  if (req.method != "GET") return MethodNotAllowed(c.corr);
  const policy::Bundle& b = *core.bundle;
  Json out = Json::object();
  out["allow"] = Texts(b.Allow);
  out["deny"] = Texts(b.Deny);
  out["policy_id"] = b.PolicyID;
  out["rules"] = Rules(b.Rules);
  out["version"] = b.Version;
  return WriteJSON(200, out);
}

}  // namespace

void RegisterPolicyRoutes(Core& core) {
  core.Handle("/v1/policy", [&core](const net::Request& req, const Caller& c) {
    return PolicyDoc(core, req, c);
  });
}

}  // namespace vellicor::api
