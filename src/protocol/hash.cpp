#include "protocol/hash.h"

#include <cmath>
#include <vector>

#include "base/encoding.h"
#include "protocol/ids.h"

namespace vellicor::protocol {
namespace {

// FindNonFinite reports a number that has no JSON form. It walks with an explicit stack so
// that no nesting depth can exhaust the call stack.
std::optional<std::string> FindNonFinite(const Json& root) {
  std::vector<const Json*> todo{&root};
  while (!todo.empty()) {
    const Json* v = todo.back();
    todo.pop_back();
    if (v->is_number_float()) {
      double d = v->get<double>();
      if (std::isnan(d)) return "unsupported value: NaN";
      if (std::isinf(d)) return d > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf";
    } else if (v->is_structured()) {
      for (const Json& e : *v) todo.push_back(&e);
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> HashArguments(const std::optional<Json>& args) {
  if (!args || args->is_null()) return base::Sha256Hex("{}");
  if (!args->is_object()) {
    return std::unexpected("cannot marshal arguments: arguments must be a JSON object");
  }
  if (auto bad = FindNonFinite(*args)) return std::unexpected("cannot marshal arguments: " + *bad);
  return base::Sha256Hex(Marshal(FreeForm(*args)));
}

std::expected<std::string, std::string> ComputeBindingDigest(const BindingFields& f) {
  if (f.AgentID.empty() || f.SessionID.empty() || f.TaskID.empty() || f.Tool.empty() ||
      f.Operation.empty() || f.ArgumentsHash.empty() || f.PolicyVersion.empty() ||
      f.Environment.empty()) {
    return std::unexpected("binding fields incomplete");
  }
  return base::Sha256Hex(Marshal(f.ToJSON()));
}

std::expected<std::string, std::string> ChainHash(const Receipt& r, std::string_view prev) {
  if (!IsHex64(prev)) return std::unexpected("prev hash must be hex SHA-256");
  // The signature is made over the link, so the link cannot cover it (nor the key id).
  Receipt unsigned_copy = r;
  unsigned_copy.Signature.clear();
  unsigned_copy.KeyID.clear();
  std::string bytes = Marshal(unsigned_copy.ToJSON());
  bytes.append(prev);
  return base::Sha256Hex(bytes);
}

}  // namespace vellicor::protocol
