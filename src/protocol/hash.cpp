#include "protocol/hash.h"

#include "base/encoding.h"
#include "protocol/ids.h"

namespace vellicor::protocol {

base::Result<std::string> HashArguments(const std::optional<Json>& args) {
  if (!args || args->is_null()) return base::Sha256Hex("{}");
  if (!args->is_object()) {
    return std::unexpected("cannot marshal arguments: arguments must be a JSON object");
  }
  // Arguments read from a request are already in free-form shape; copy only when they are not.
  auto bytes = IsFreeForm(*args) ? TryMarshal(*args) : TryMarshal(FreeForm(*args));
  if (!bytes) return std::unexpected("cannot marshal arguments: " + bytes.error());
  return base::Sha256Hex(*bytes);
}

base::Result<std::string> ComputeBindingDigest(const BindingFields& f) {
  if (f.AgentID.empty() || f.SessionID.empty() || f.TaskID.empty() || f.Tool.empty() ||
      f.Operation.empty() || f.ArgumentsHash.empty() || f.PolicyVersion.empty() ||
      f.Environment.empty()) {
    return std::unexpected("binding fields incomplete");
  }
  return base::Sha256Hex(Marshal(f.ToJSON()));
}

base::Result<std::string> ChainHash(const Receipt& r, std::string_view prev) {
  if (!IsHex64(prev)) return std::unexpected("prev hash must be hex SHA-256");
  // The signature is made over the link, so the link cannot cover it (nor the key id). Both
  // keys are omitted when empty, so dropping them equals writing a copy with them cleared.
  Json j = r.ToJSON();
  j.erase("signature");
  j.erase("key_id");
  std::string bytes = Marshal(j);
  bytes.append(prev);
  return base::Sha256Hex(bytes);
}

}  // namespace vellicor::protocol
