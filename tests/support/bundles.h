#pragma once

// Policy bundles shared by the end-to-end tests.

#include <string>
#include <string_view>

namespace vellicor::testsupport {

// ReviewWritesBundle is a bundle under policyID whose rules hold mcp/demo/write_file for an
// operator's approval and allow mcp/demo/read_file.
inline std::string ReviewWritesBundle(std::string_view policyID) {
  return R"(schema = 1
[vellicor]
policy_id = ")" +
         std::string(policyID) +
         R"("
version = "2025-06-01.1"
[[rule]]
id = "review-write"
kind = "mcp_tool"
pattern = "mcp/demo/write_file"
decision = "REQUIRE_APPROVAL"
reason_code = "WRITE_TOOL"
why = "Writes need an operator."
[[rule]]
id = "allow-read"
kind = "mcp_tool"
pattern = "mcp/demo/read_file"
decision = "ALLOW"
reason_code = "READ_TOOL"
why = "Reads are fine."
)";
}

}  // namespace vellicor::testsupport
