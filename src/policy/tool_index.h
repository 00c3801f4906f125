#pragma once

// Lookup table of a bundle's command and MCP tool rules. A tool pattern either equals the key
// tool + "/" + operation or is a prefix ending in "/" (the pattern less its final "*"), so the
// first matching rule is the earliest of the exact entry for the key and the prefix entries for
// the key's leading pieces. Immutable once built; any thread may read it.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "policy/bundle.h"

namespace vellicor::policy::internal {

class ToolIndex {
 public:
  explicit ToolIndex(const std::vector<Rule>& rules);

  // BuiltFor reports whether this index was built from this very list in its current length.
  bool BuiltFor(const std::vector<Rule>& rules) const {
    return rules.data() == data_ && rules.size() == size_;
  }

  // Find returns the position in the rules of the first rule of kind ("command" or "mcp_tool")
  // that matches tool and operation, or npos.
  size_t Find(std::string_view kind, std::string_view tool, std::string_view operation) const;

  static constexpr size_t npos = static_cast<size_t>(-1);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Table = std::unordered_map<std::string, size_t, Hash, std::equal_to<>>;

  // One kind's rules: the earliest rule for each exact key and for each prefix.
  struct KindTable {
    Table exact;
    Table prefix;           // keys end in "/"
    size_t max_prefix = 0;  // longest key of prefix
    size_t Find(std::string_view tool, std::string_view operation) const;
  };

  const Rule* data_;
  size_t size_;
  KindTable command_;
  KindTable mcp_tool_;
};

}  // namespace vellicor::policy::internal
