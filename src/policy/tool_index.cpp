#include "policy/tool_index.h"

#include <algorithm>

namespace vellicor::policy::internal {

ToolIndex::ToolIndex(const std::vector<Rule>& rules) : data_(rules.data()), size_(rules.size()) {
  for (size_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    KindTable* t = r.Kind == "command" ? &command_ : r.Kind == "mcp_tool" ? &mcp_tool_ : nullptr;
    if (t == nullptr || r.Pattern.empty()) continue;
    // emplace keeps the first rule for a key: file order decides.
    t->exact.emplace(r.Pattern, i);
    if (r.Pattern.size() >= 2 && r.Pattern.ends_with("/*")) {
      std::string prefix = r.Pattern.substr(0, r.Pattern.size() - 1);
      t->max_prefix = std::max(t->max_prefix, prefix.size());
      t->prefix.emplace(std::move(prefix), i);
    }
  }
}

size_t ToolIndex::KindTable::Find(std::string_view tool, std::string_view operation) const {
  std::string key;
  key.reserve(tool.size() + 1 + operation.size());
  key.append(tool).append("/").append(operation);

  size_t best = npos;
  if (auto it = exact.find(std::string_view(key)); it != exact.end()) best = it->second;
  if (!prefix.empty()) {
    // Only prefixes ending at a "/" of the key and no longer than the longest prefix rule can
    // match, which bounds the work by the rules rather than by the key.
    const size_t limit = std::min(key.size(), max_prefix);
    for (size_t j = 0; j < limit; ++j) {
      if (key[j] != '/') continue;
      auto it = prefix.find(std::string_view(key).substr(0, j + 1));
      if (it != prefix.end() && it->second < best) best = it->second;
    }
  }
  return best;
}

size_t ToolIndex::Find(std::string_view kind, std::string_view tool,
                       std::string_view operation) const {
  if (kind == "command") return command_.Find(tool, operation);
  if (kind == "mcp_tool") return mcp_tool_.Find(tool, operation);
  return npos;
}

}  // namespace vellicor::policy::internal
