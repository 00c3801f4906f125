/*
 * Implements the option parser declared with FlagSet and the password masking applied when a
 * connection string appears in a usage listing. String records a flag whose value starts as its
 * default, Parse overwrites values from the arguments, Get reads them, and Usage renders the map
 * in name order. MaskDSNPassword chooses URL or keyword masking by the scheme.
 */
#include "cli/flags.h"

#include <cctype>

#include "base/quote.h"

namespace vellicor::cli {

void FlagSet::String(std::string name, std::string def, std::string description,
                     std::optional<std::string> shown) {
  // Value and default start equal; defining a name again replaces the earlier flag entirely.
  Flag f{def, def, std::move(description), std::move(shown)};
  flags_[std::move(name)] = std::move(f);
}

std::string FlagSet::Get(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? std::string() : it->second.value;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name + " string\n    \t" + f.description;
    // A shown text, even an empty one, hides the real default, so an empty shown suppresses the
    // default note.
    const std::string& shown = f.shown ? *f.shown : f.def;
    if (!shown.empty()) out += " (default " + base::Quote(shown) + ")";
    out += "\n";
  }
  return out;
}

FlagSet::Status FlagSet::Parse(const std::vector<std::string>& args, std::string* out) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" and any argument not starting with "-" stop parsing without being consumed.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Arguments such as "---x" and "-=v" are refused here.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      *out = "bad flag syntax: " + arg + "\n" + Usage();
      return Status::kError;
    }
    ++i;
    std::optional<std::string> value;
    // For "-org=acme" the name becomes org and the value acme; "-org=" yields the empty value
    // instead of taking the next argument.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // A defined flag named h or help is parsed like any other and takes precedence over the help
      // request.
      if (name == "h" || name == "help") {
        *out = Usage();
        return Status::kHelp;
      }
      *out = "flag provided but not defined: -" + std::string(name) + "\n" + Usage();
      return Status::kError;
    }
    if (!value) {
      if (i >= args.size()) {
        *out = "flag needs an argument: -" + std::string(name) + "\n" + Usage();
        return Status::kError;
      }
      value = args[i++];
    }
    it->second.value = std::move(*value);
  }
  return Status::kOk;
}

namespace {

constexpr std::string_view kMask = "xxxxx";

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // Only s is lowered, so prefix must already be lowercase, as both schemes are.
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

std::string MaskURL(std::string_view dsn, size_t authority_start) {
  std::string out(dsn);
  size_t authority_end = out.find_first_of("/?#", authority_start);
  if (authority_end == std::string::npos) authority_end = out.size();
  // The last @ before the end of the authority ends the user information, so an @ inside the
  // password itself stays within the masked part.
  size_t at = out.rfind('@', authority_end - 1);
  if (at != std::string::npos && at >= authority_start) {
    size_t colon = out.find(':', authority_start);
    if (colon != std::string::npos && colon < at) {
      out.replace(colon + 1, at - colon - 1, kMask);
      authority_end += kMask.size() - (at - colon - 1);
    }
  }
  size_t q = out.find('?', authority_end);
  if (q == std::string::npos) return out;
  size_t end = out.find('#', q);
  if (end == std::string::npos) end = out.size();
  size_t pos = q + 1;
  // Parameters between ? and # are split on &; the loop ends once pos passes end.
  while (pos <= end) {
    size_t amp = out.find('&', pos);
    if (amp == std::string::npos || amp > end) amp = end;
    std::string_view param = std::string_view(out).substr(pos, amp - pos);
    if (param.starts_with("password=")) {
      size_t vstart = pos + 9;
      size_t vlen = amp - vstart;
      out.replace(vstart, vlen, kMask);
      // end and amp move by the change in length so the walk resumes at the next parameter of the
      // edited string.
      end = end - vlen + kMask.size();
      amp = amp - vlen + kMask.size();
    }
    pos = amp + 1;
  }
  return out;
}

// MaskKeywords walks the "key = value" form: values are bare (ended by white space) or
// single-quoted, with backslash escapes in both.
std::string MaskKeywords(std::string_view dsn) {
  std::string out;
  size_t i = 0;
  auto space = [&](size_t k) { return std::isspace(static_cast<unsigned char>(dsn[k])) != 0; };
  while (i < dsn.size()) {
    size_t start = i;
    while (i < dsn.size() && space(i)) ++i;
    size_t key_start = i;
    while (i < dsn.size() && dsn[i] != '=' && !space(i)) ++i;
    std::string_view key = dsn.substr(key_start, i - key_start);
    while (i < dsn.size() && space(i)) ++i;
    // Trailing white space, or text with no = after a key, is copied as it stands.
    if (i >= dsn.size() || dsn[i] != '=') {
      out.append(dsn.substr(start));  // not the key/value form from here on
      return out;
    }
    ++i;
    while (i < dsn.size() && space(i)) ++i;
    out.append(dsn.substr(start, i - start));
    size_t value_start = i;
    if (i < dsn.size() && dsn[i] == '\'') {
      ++i;
      while (i < dsn.size() && dsn[i] != '\'') i += (dsn[i] == '\\' && i + 1 < dsn.size()) ? 2 : 1;
      if (i < dsn.size()) ++i;
    } else {
      while (i < dsn.size() && !space(i)) i += (dsn[i] == '\\' && i + 1 < dsn.size()) ? 2 : 1;
    }
    if (key == "password") {
      // The whole value, quotes included, is replaced: password='a b' becomes password=xxxxx.
      out.append(kMask);
    } else {
      out.append(dsn.substr(value_start, i - value_start));
    }
  }
  return out;
}

}  // namespace

std::string MaskDSNPassword(std::string_view dsn) {
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (StartsWithFold(dsn, scheme)) return MaskURL(dsn, scheme.size());
  }
  return MaskKeywords(dsn);
}

}  // namespace vellicor::cli
