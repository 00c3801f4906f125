#pragma once

// FlagSet is the option parser shared by every subcommand. Every option takes a text value.
//
// Syntax: options follow the subcommand word; an option is "-name" or "--name" with its value
// either in the next argument (which may itself begin with "-") or after "=" in the same
// argument ("-name=" gives the empty value). Parsing stops at the first argument that does not
// begin with "-", at "-" alone, and after "--" (which is consumed); what follows is ignored.
// An option given more than once keeps its last value.
//
// Refusals, each written as one line followed by the usage listing, status kError:
//   "flag provided but not defined: -NAME", "flag needs an argument: -NAME",
//   "bad flag syntax: ARG" (an empty name, or one beginning with "-" or "=").
// The names "h" and "help" (when not defined) write only the usage listing, status kHelp.
//
// Usage listing: "Usage of SET:\n", then per option in ascending byte order of its name
// "  -NAME string\n    \tDESCRIPTION" plus " (default QUOTED)" when the shown default is not
// empty, and a line feed.
//
// Thread safety: none; a FlagSet belongs to the thread that parses.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellicor::cli {

class FlagSet {
 public:
  enum class Status { kOk, kError, kHelp };

  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // String defines an option. `shown` replaces the default in the usage listing when it holds
  // a value (used to keep secrets inside a default out of the listing).
  void String(std::string name, std::string def, std::string description,
              std::optional<std::string> shown = std::nullopt);

  // Parse reads args (the arguments after the subcommand word). On kError and kHelp the text
  // to write to standard error is in `out`.
  Status Parse(const std::vector<std::string>& args, std::string* out);

  // Get returns the option's value: the last one given, else its default; "" for an undefined
  // name.
  std::string Get(std::string_view name) const;

  // Usage returns the usage listing.
  std::string Usage() const;

 private:
  struct Flag {
    std::string value;
    std::string def;
    std::string description;
    std::optional<std::string> shown;
  };

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
};

// MaskDSNPassword returns a PostgreSQL connection string with the password replaced by "xxxxx":
// the password of a URL's user information, a "password" URL query parameter, and a
// "password=" keyword of the key/value form (quoted or bare). Anything else is unchanged.
std::string MaskDSNPassword(std::string_view dsn);

}  // namespace vellicor::cli
