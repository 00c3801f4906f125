#pragma once

// Matchers of the policy bundle's pattern languages: path globs, tool patterns and the tolm
// severity table. All functions are pure and may run on any thread at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace vellicor::policy {

// MatchFile reports whether the path glob `pattern` matches the whole of `path` or any tail of
// it that starts at a "/" boundary, with or without a leading "/". Concretely the candidates are
// the path itself and, for each piece p_i of the path split at "/" (empty pieces included), the
// text p_i/.../p_k and "/" followed by that text; the glob matches when it matches one of them.
//
// Glob language, read left to right: "**" is any run of characters without a line feed ("/"
// included); "*" is any run of characters other than "/"; "?" is exactly one character other
// than "/"; every other character matches itself (there are no classes, braces or escapes;
// "***" is "**" then "*"). Characters are UTF-8 code points, and a byte of the path that is not
// valid UTF-8 counts as one character (it reads as U+FFFD). Matching is case-sensitive. A glob
// that is not valid UTF-8 matches nothing.
//
// The same is tried for the path's clean form (CleanPath) when it differs from the path as
// written, and a match on either counts: "a//b", "a/./b", "a/x/../b" and "a/b/" are all
// matched as "a/b" too, so a protected path cannot slip past a glob by another spelling, while
// everything the text as written matches still matches. A text that is a file URI
// (FileURIPath) is also tried as the path it names and that path's clean form, so
// "file:///home/u/%2Eenv" meets a glob for ".env".
//
// Runs in time proportional to len(path) * len(pattern) per form tried, without building the
// candidates.
bool MatchFile(std::string_view pattern, std::string_view path);

// FilePath is a path as written with the other forms MatchFile tries, worked out once for a
// caller that tries many globs against one path. It refers to the text it was built from,
// which must outlive it.
struct FilePath {
  // Which forms are tried: every one, or only the text as written and its clean form (a file
  // URI is then not read as the path it names).
  enum class Forms : uint8_t { kAll, kWritten };
  // What the text is as a file URI: none, one naming a path, or one whose path cannot be read
  // (it holds a NUL, escaped or not); FileURIPath.
  enum class URI : uint8_t { kNone, kPath, kUnreadable };

  explicit FilePath(std::string_view path, Forms forms = Forms::kAll);
  std::string_view raw;
  // The forms tried after raw, each different from it and from one another: its clean form,
  // then the path a file URI names and that path's clean form.
  std::vector<std::string> more;
  URI uri = URI::kNone;
};
bool MatchFile(std::string_view pattern, const FilePath& path);

// FileURIPath reads text as a "file:" URI, the scheme in any case, after what URL parsers do to
// any URL first: blanks and control characters at either end are dropped, tabs and line breaks
// anywhere are removed, and a backslash stands for "/". "file:///p", "file://localhost/p",
// "file:/p" and, for any other host, "file://host/p" name the path "/p"; a query ("?") or
// fragment ("#") is not part of it. The path's percent escapes are decoded, "%2F" included; a
// "%" not followed by two hexadecimal digits is kept as written ("file:///a/100%" names
// "/a/100%", "%2E%zz" reads ".%zz"). Answers the path, nothing when text is not a file URI, or
// an error when the path holds a NUL byte, written as "%00" or as the byte itself.
base::Result<std::optional<std::string>> FileURIPath(std::string_view text);

// CleanPath returns the lexical clean form of a path: repeated "/" become one; "." pieces are
// dropped; a ".." piece removes the piece before it (a ".." with nothing before it to remove
// stays, and at the root of an absolute path it is dropped); a trailing "/" is dropped (a lone
// "/" stays); an empty result is ".". No file system is consulted, so symlinks are not
// resolved.
std::string CleanPath(std::string_view path);

// MatchTool reports whether the tool pattern matches tool + "/" + operation: the pattern equals
// that key, or the pattern is at least two bytes long, ends with "/*", and the key begins with
// the pattern less its final "*". There is no other wildcard: a lone "*" matches nothing.
bool MatchTool(std::string_view pattern, std::string_view tool, std::string_view operation);

// SeverityRank returns the rank of a tolm severity word: "low" 0, "medium" 1, "high" 2,
// "critical" 3. Any other word ("none" included) has no rank.
std::optional<int> SeverityRank(std::string_view severity);

}  // namespace vellicor::policy
