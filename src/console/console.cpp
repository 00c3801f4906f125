#include "console/console.h"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>

#include <algorithm>
#include <map>
#include <utility>

#include "anomaly/anomaly.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "console/form.h"
#include "console/templates.h"
#include "identity/secrets.h"
#include "identity/text_caps.h"
#include "net/http.h"
#include "net/router.h"

namespace vellicor::console {

namespace {

using ctemplate::TemplateDictionary;

constexpr char kCredentialRequired[] = "operator credential required";
constexpr char kSlowDown[] = "Too many requests; slow down and retry.";
constexpr char kCSP[] =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; form-action 'self'; "
    "frame-ancestors 'none'";
constexpr size_t kRecent = 8;

// Page names the page templates; each is one top-level section of a template file.
struct PageDef {
  std::string_view page;
  std::string_view file;
  const char* section;
};
constexpr PageDef kPages[] = {
    {"overview", "overview", "OVERVIEW"},
    {"agents", "overview", "AGENTS_PAGE"},
    {"sessions", "overview", "SESSIONS_PAGE"},
    {"approvals", "approvals", "APPROVALS_PAGE"},
    {"approval", "approvals", "APPROVAL_PAGE"},
    {"decided", "approvals", "DECIDED_PAGE"},
    {"receipts", "records", "RECEIPTS_PAGE"},
    {"receipt", "records", "RECEIPT_PAGE"},
    {"policies", "records", "POLICIES_PAGE"},
    {"apikeys", "records", "APIKEYS_PAGE"},
    {"apikey_created", "records", "APIKEY_CREATED_PAGE"},
};

// Guarded adds the headers every console answer carries.
net::Response Guarded(net::Response r) {
  r.Set("Cache-Control", "no-store");
  r.Set("Referrer-Policy", "no-referrer");
  r.Set("X-Content-Type-Options", "nosniff");
  return r;
}

net::Response Text(int status, std::string_view msg) { return net::PlainText(status, msg); }

// Refusal answers a gateway refusal with its status and why.
net::Response Refusal(const base::Error& e) {
  int status = e.HTTPStatus >= 400 && e.HTTPStatus <= 599 ? e.HTTPStatus : 500;
  return Text(status, e.Why);
}

// StoreFailure answers a store that could not be read or written: the error goes to the log,
// the page names only the operation.
net::Response StoreFailure(std::string_view op, const std::string& err) {
  return Refusal(base::StoreFailure(op, err));
}

net::Response SeeOther(std::string location) {
  net::Response r;
  r.status = 303;
  r.Set("Location", location);
  return r;
}

// CookieSafe reports whether s may stand as a cookie value without quoting.
bool CookieSafe(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == ',' || c == ';' || c == '\\') return false;
  }
  return true;
}

std::string CookieHeader(std::string_view value, std::string_view path, bool secure, bool clear) {
  return net::SetCookie(CookieName, value, path.empty() ? "/" : path,
                        clear ? std::optional<long long>(0) : std::nullopt, secure);
}

// Minute writes a stored time as "YYYY-MM-DD hh:mm" in its own offset.
std::string Minute(const base::Time& t) {
  std::string s = base::FormatRFC3339Nano(t);
  if (s.size() < 16) return s;
  s.resize(16);
  s[10] = ' ';
  return s;
}

std::string Bracketed(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

// Set writes a value into a dictionary; ctemplate copies it.
void Set(TemplateDictionary* d, const char* key, std::string_view value) {
  d->SetValue(key, ctemplate::TemplateString(value.data(), value.size()));
}

void SetID(TemplateDictionary* d, std::string_view id) {
  Set(d, "ID", id);
  Set(d, "ID_SEG", PathSegment(id));
}

// SetChain shows a chain verification's result; a store failure is not a broken chain, so the
// caller answers it instead (see ChainReadable).
void SetChain(TemplateDictionary* d, const base::Outcome<void>& chain) {
  if (chain) {
    d->ShowSection("CHAIN_OK");
  } else {
    d->ShowSection("CHAIN_BROKEN");
    Set(d, "CHAIN_ERR", chain.error().Text());
  }
}

// ChainReadable fails with the refusal of a chain verification that could not read the store;
// a chain that was read, whole or broken, passes.
base::Expected<void, net::Response> ChainReadable(const base::Outcome<void>& chain) {
  if (chain || !chain.error().IsRecord()) return {};
  return std::unexpected(Refusal(*chain.error().Record()));
}

// AddRows adds a section row per record of a stored list (absent when the store holds none),
// filled by fill, or shows the section none when there is no record.
template <class T, class Fill>
void AddRows(TemplateDictionary* d, const std::optional<std::vector<T>>& list, const char* row,
             const char* none, Fill fill) {
  if (list) {
    for (const T& rec : *list) fill(d->AddSectionDictionary(row), rec);
  }
  if (!list || list->empty()) d->ShowSection(none);
}

void SetReceiptRow(TemplateDictionary* row, const protocol::Receipt& r) {
  SetID(row, r.ID);
  Set(row, "DECISION", r.Decision);
  Set(row, "ACTION", r.ActionID);
  Set(row, "OUTCOME", r.Result ? std::string_view(r.Result->Outcome) : "\u2014");
  Set(row, "CREATED", r.CreatedAt);
}

// IDAfter returns the path segment after prefix, decoded, and what follows it (from its "/").
std::pair<std::string, std::string_view> IDAfter(std::string_view path, std::string_view prefix) {
  std::string_view rest = path.substr(prefix.size());
  size_t slash = rest.find('/');
  std::string_view raw = rest.substr(0, slash);
  return {PathUnescape(raw), slash == std::string_view::npos ? "" : rest.substr(slash)};
}

// Via is where a request's secret came from.
enum class Via { kHeader, kQuery, kForm, kCookie };

// Presented is the secret a request presents and where it came from (empty: none).
struct Presented {
  std::string secret;
  Via via = Via::kHeader;
};

// PresentedSecret takes the first secret present: "Authorization: Bearer", X-Operator-Token,
// the query's "token", a POST's form field "token", the console cookie.
Presented PresentedSecret(const net::Request& req) {
  Presented p;
  if (std::string auth = req.Header("Authorization"); auth.starts_with("Bearer ")) {
    p.secret = auth.substr(7);
  }
  if (p.secret.empty()) p.secret = req.Header("X-Operator-Token");
  if (p.secret.empty()) p = {QueryValue(req.query, "token").value_or(""), Via::kQuery};
  if (p.secret.empty() && req.method == "POST") {
    p = {FormValue(req, "token").value_or(""), Via::kForm};
  }
  if (p.secret.empty()) p = {CookieValue(req, CookieName).value_or(""), Via::kCookie};
  return p;
}

}  // namespace

base::Result<std::unique_ptr<Console>> Console::New(identity::Store* store, gateway::Gateway* gw,
                                                    const policy::Bundle& bundle, std::string base,
                                                    base::Clock clock) {
  if (auto key = base::RandomBytes(32)) {
    return std::unique_ptr<Console>(
        new Console(store, gw, bundle, std::move(base), std::move(clock), std::move(*key)));
  }
  return std::unexpected("no random source");
}

Console::Console(identity::Store* store, gateway::Gateway* gw, policy::Bundle bundle,
                 std::string base, base::Clock clock, std::string csrf_key)
    : store_(store),
      gw_(gw),
      bundle_(std::move(bundle)),
      base_(std::move(base)),
      clock_(std::move(clock)),
      csrf_key_(std::move(csrf_key)),
      tmpl_(std::make_unique<ctemplate::TemplateCache>()) {
  for (const auto& t : internal::kTemplates) {
    if (!tmpl_->StringToTemplateCache(ctemplate::TemplateString(t.name.data(), t.name.size()),
                                      ctemplate::TemplateString(t.text.data(), t.text.size()),
                                      ctemplate::DO_NOT_STRIP)) {
      base::Fatal("console: template " + std::string(t.name) + " does not parse");
    }
  }
  tmpl_->Freeze();
}

Console::~Console() = default;

std::string Console::Csrf(std::string_view secret) const {
  return base::HexEncode(base::HmacSha256(csrf_key_, secret));
}

bool Console::CsrfHolds(const net::Request& req, std::string_view secret) const {
  const auto csrf = FormValue(req, "csrf");
  return csrf && base::ConstantTimeEqual(*csrf, Csrf(secret));
}

base::Expected<Console::Operator, net::Response> Console::Authenticate(
    const net::Request& req) const {
  const Presented presented = PresentedSecret(req);
  const std::string& secret = presented.secret;
  const Via via = presented.via;
  if (secret.empty()) return std::unexpected(Text(401, kCredentialRequired));
  // The same bounded check as the API's: a secret verified before costs nothing, and the
  // bcrypt work of the others shares the process's few turns.
  auto found = identity::AuthenticateBounded(*store_, secret, "");
  if (!found && found.error().busy) return std::unexpected(Text(429, kSlowDown));
  if (!found) return std::unexpected(StoreFailure("authenticate", found.error().text));
  const std::optional<identity::Identity>& id = *found;
  if (!id || !id->Operator) return std::unexpected(Text(403, kCredentialRequired));
  // The cookie travels with every request a browser sends to the console, other sites' forms
  // included when they navigate here; such a POST must prove it came from a console page.
  if (via == Via::kCookie && req.method == "POST" && !CsrfHolds(req, secret)) {
    return std::unexpected(Text(403, kCredentialRequired));
  }
  Operator op{*id, secret, ""};
  if (via != Via::kCookie && CookieSafe(secret)) {
    op.cookie = CookieHeader(secret, base_, net::IsForwardedHTTPS(req), false);
  }
  if (via == Via::kQuery && (req.method == "GET" || req.method == "HEAD")) {
    std::string location = base_ + req.path;
    if (std::string rest = WithoutKey(req.query, "token"); !rest.empty()) location += "?" + rest;
    net::Response moved = SeeOther(location);
    if (!op.cookie.empty()) moved.Add("Set-Cookie", op.cookie);
    return std::unexpected(std::move(moved));
  }
  return op;
}

Console::Page Console::NewPage(const Operator& op) const {
  auto d = std::make_unique<TemplateDictionary>("page");
  Set(d.get(), "BASE", base_);
  Set(d.get(), "CSRF", Csrf(op.secret));
  return d;
}

net::Response Console::Render(std::string_view page, Page data) const {
  const PageDef* def = nullptr;
  for (const PageDef& p : kPages) {
    if (p.page == page) def = &p;
  }
  if (def == nullptr) return Text(500, "render: no page " + std::string(page));
  data->ShowSection(def->section);
  std::string body;
  if (!tmpl_->ExpandNoLoad(ctemplate::TemplateString(def->file.data(), def->file.size()),
                           ctemplate::DO_NOT_STRIP, data.get(), nullptr, &body)) {
    return Text(500, "render: page " + std::string(page) + " failed");
  }
  // The body is inserted as it is, without a copy into the dictionary: it outlives the expansion.
  data->SetValueWithoutCopy("BODY", ctemplate::TemplateString(body.data(), body.size()));
  net::Response r;
  r.body.reserve(body.size() + 8192);
  if (!tmpl_->ExpandNoLoad("layout", ctemplate::DO_NOT_STRIP, data.get(), nullptr, &r.body)) {
    return Text(500, "render: layout failed");
  }
  r.Set("Content-Type", "text/html; charset=utf-8");
  r.Set("Content-Security-Policy", kCSP);
  return r;
}

net::Response Console::Overview(const net::Request&, const Operator& op) const {
  const std::string& org = op.id.OrgID;
  Page d = NewPage(op);
  auto agents = store_->ListAgents(org);
  if (!agents) return StoreFailure("list agents", agents.error());
  auto sessions = store_->ListSessions(org);
  if (!sessions) return StoreFailure("list sessions", sessions.error());
  d->SetIntValue("AGENTS", *agents ? static_cast<long>((*agents)->size()) : 0);
  d->SetIntValue("SESSIONS", *sessions ? static_cast<long>((*sessions)->size()) : 0);
  auto list = gw_->ListApprovals(op.id);
  if (!list) return Refusal(list.error());
  const long pending = std::count_if(list->begin(), list->end(),
                                     [](const auto& a) { return a.Status == "pending"; });
  d->SetIntValue("APPROVALS", static_cast<long>(list->size()));
  d->SetIntValue("PENDING", pending);
  auto listed = gw_->Receipts(op.id);
  if (!listed) return Refusal(listed.error());
  const std::vector<protocol::Receipt>& receipts = *listed;
  d->SetIntValue("RECEIPTS", static_cast<long>(receipts.size()));
  auto chain = gw_->VerifyChain(op.id);
  if (auto read = ChainReadable(chain); !read) return std::move(read.error());
  SetChain(d.get(), chain);

  const auto findings = anomaly::Analyze(receipts, clock_(), anomaly::Config{});
  for (const anomaly::Finding& f : findings) {
    TemplateDictionary* row = d->AddSectionDictionary("SIGNAL");
    Set(row, "KIND", f.Kind);
    Set(row, "SEVERITY", f.Severity);
    Set(row, "AGENT", f.AgentID);
    Set(row, "DETAIL", f.Detail);
    row->SetIntValue("COUNT", static_cast<long>(f.Count));
    for (const std::string& id : f.Receipts) Set(row->AddSectionDictionary("RID"), "ID", id);
  }
  if (findings.empty()) d->ShowSection("NO_SIGNALS");

  const size_t from = receipts.size() > kRecent ? receipts.size() - kRecent : 0;
  for (size_t i = from; i < receipts.size(); ++i) {
    SetReceiptRow(d->AddSectionDictionary("RECENT"), receipts[i]);
  }
  if (receipts.empty()) d->ShowSection("NO_RECENT");
  return Render("overview", std::move(d));
}

net::Response Console::Agents(const net::Request&, const Operator& op) const {
  Page d = NewPage(op);
  auto listed = store_->ListAgents(op.id.OrgID);
  if (!listed) return StoreFailure("list agents", listed.error());
  AddRows(d.get(), *listed, "AGENT", "NO_AGENTS",
          [](TemplateDictionary* row, const identity::AgentRecord& a) {
            Set(row, "ID", a.ID);
            Set(row, "IMPLEMENTATION", a.Implementation);
            Set(row, "MODEL", a.Model);
            Set(row, "MACHINE", a.Machine);
            Set(row, "CREATED", Minute(a.CreatedAt));
          });
  return Render("agents", std::move(d));
}

net::Response Console::Sessions(const net::Request&, const Operator& op) const {
  Page d = NewPage(op);
  std::map<std::string, std::string> titles;
  auto tasks = store_->ListTasks(op.id.OrgID);
  if (!tasks) return StoreFailure("list tasks", tasks.error());
  if (*tasks) {
    for (const identity::TaskRecord& t : **tasks) titles[t.ID] = t.Title;
  }
  auto listed = store_->ListSessions(op.id.OrgID);
  if (!listed) return StoreFailure("list sessions", listed.error());
  AddRows(d.get(), *listed, "SESSION", "NO_SESSIONS",
          [&titles](TemplateDictionary* row, const identity::SessionRecord& s) {
            Set(row, "ID", s.ID);
            Set(row, "AGENT", s.AgentID);
            Set(row, "ENV", s.Environment);
            Set(row, "REPO", s.Repository);
            Set(row, "BRANCH", s.Branch);
            auto title = titles.find(s.TaskID);
            Set(row, "TASK", title == titles.end() ? std::string_view() : title->second);
            row->ShowSection(s.Revoked ? "REVOKED" : "LIVE");
          });
  return Render("sessions", std::move(d));
}

net::Response Console::Approvals(const net::Request&, const Operator& op) const {
  auto list = gw_->ListApprovals(op.id);
  if (!list) return Refusal(list.error());
  Page d = NewPage(op);
  long pending = 0;
  for (const gateway::ApprovalRecord& a : *list) {
    if (a.Status == "pending") {
      ++pending;
      TemplateDictionary* row = d->AddSectionDictionary("PENDING");
      SetID(row, a.Request.ID);
      Set(row, "ACTION", a.Request.ActionID);
      Set(row, "REASON", a.Request.Reason);
      Set(row, "EXPIRES", a.Request.ExpiresAt);
    } else {
      TemplateDictionary* row = d->AddSectionDictionary("SETTLED");
      SetID(row, a.Request.ID);
      Set(row, "STATUS", a.Status);
      if (a.Decision) {
        Set(row, "DECIDER", a.Decision->Decider);
        Set(row, "COMMENT", a.Decision->Comment);
      }
    }
  }
  d->SetIntValue("PENDING_COUNT", pending);
  if (pending == 0) d->ShowSection("NO_PENDING");
  if (static_cast<size_t>(pending) == list->size()) d->ShowSection("NO_SETTLED");
  return Render("approvals", std::move(d));
}

net::Response Console::ApprovalOne(const net::Request& req, const Operator& op) const {
  auto [id, action] = IDAfter(req.path, "/approvals/");
  auto rec = gw_->GetApproval(op.id, id);
  if (!rec) return Refusal(rec.error());
  Page d = NewPage(op);
  SetID(d.get(), rec->Request.ID);
  if (req.method == "POST") {
    if (action != "/grant" && action != "/deny") return Text(400, "want /grant or /deny");
    auto decision =
        gw_->Decide(op.id, id, action == "/grant", FormValue(req, "comment").value_or(""));
    if (!decision) return Refusal(decision.error());
    Set(d.get(), "DECISION", decision->Decision);
    Set(d.get(), "DECIDER", decision->Decider);
    Set(d.get(), "AT", decision->DecidedAt);
    return Render("decided", std::move(d));
  }
  Set(d.get(), "STATUS", rec->Status);
  if (rec->Status == "rejected" || rec->Status == "expired") d->ShowSection("BAD");
  Set(d.get(), "ACTION", rec->Request.ActionID);
  Set(d.get(), "REASON", rec->Request.Reason);
  Set(d.get(), "BINDING", rec->Request.BindingDigest);
  Set(d.get(), "REQUESTER", rec->Request.RequestedBy);
  Set(d.get(), "EXPIRES", rec->Request.ExpiresAt);
  if (rec->Status == "pending") d->ShowSection("DECIDE");
  return Render("approval", std::move(d));
}

net::Response Console::Receipts(const net::Request&, const Operator& op) const {
  auto listed = gw_->Receipts(op.id);
  if (!listed) return Refusal(listed.error());
  const std::vector<protocol::Receipt>& receipts = *listed;
  auto chain = gw_->VerifyChain(op.id);
  if (auto read = ChainReadable(chain); !read) return std::move(read.error());
  Page d = NewPage(op);
  for (auto it = receipts.rbegin(); it != receipts.rend(); ++it) {
    SetReceiptRow(d->AddSectionDictionary("RECEIPT"), *it);
  }
  if (receipts.empty()) d->ShowSection("NO_RECEIPTS");
  SetChain(d.get(), chain);
  return Render("receipts", std::move(d));
}

net::Response Console::ReceiptOne(const net::Request& req, const Operator& op) const {
  auto [id, rest] = IDAfter(req.path, "/receipts/");
  auto r = gw_->GetReceipt(op.id, id);
  if (!r) return Refusal(r.error());
  Page d = NewPage(op);
  TemplateDictionary* p = d.get();
  Set(p, "ID", r->ID);
  Set(p, "AGENT", r->AgentID);
  Set(p, "TASK", r->TaskID);
  Set(p, "ACTION", r->ActionID);
  Set(p, "SESSION", r->SessionID);
  if (r->Evidence) {
    for (const protocol::EvidenceReference& e : *r->Evidence) {
      TemplateDictionary* row = p->AddSectionDictionary("EVIDENCE");
      Set(row, "KIND", e.Kind);
      Set(row, "REF", e.RefID);
      Set(row, "DIGEST", e.Digest);
    }
  }
  Set(p, "POLICY", r->Policy.PolicyID);
  Set(p, "VERSION", r->Policy.Version);
  Set(p, "DECISION", r->Decision);
  if (!r->ApprovalID.empty()) {
    p->ShowSection("APPROVED");
    Set(p, "APPROVAL", r->ApprovalID);
    Set(p, "APPROVAL_SEG", PathSegment(r->ApprovalID));
    auto a = gw_->GetApproval(op.id, r->ApprovalID);
    if (a && a->Decision) Set(p->AddSectionDictionary("DECIDER"), "NAME", a->Decision->Decider);
  }
  if (r->Result) {
    TemplateDictionary* res = p->AddSectionDictionary("RESULT");
    Set(res, "OUTCOME", r->Result->Outcome);
    Set(res, "DETAIL", r->Result->Detail);
  } else {
    p->ShowSection("NO_RESULT");
  }
  Set(p, "BINDING", r->BindingDigest);
  Set(p, "PREV", r->PrevReceiptHash);
  Set(p, "CREATED", r->CreatedAt);
  return Render("receipt", std::move(d));
}

net::Response Console::Policies(const net::Request&, const Operator& op) const {
  Page d = NewPage(op);
  Set(d.get(), "POLICY", bundle_.PolicyID);
  Set(d.get(), "VERSION", bundle_.Version);
  Set(d.get(), "ALLOW", Bracketed(bundle_.Allow));
  Set(d.get(), "DENY", Bracketed(bundle_.Deny));
  for (const policy::Rule& rule : bundle_.Rules) {
    TemplateDictionary* row = d->AddSectionDictionary("RULE");
    Set(row, "ID", rule.ID);
    Set(row, "KIND", rule.Kind);
    Set(row, "PATTERN", rule.Pattern);
    Set(row, "DECISION", rule.Decision);
    Set(row, "WHY", rule.Why);
  }
  if (bundle_.Rules.empty()) d->ShowSection("NO_RULES");
  return Render("policies", std::move(d));
}

net::Response Console::Apikeys(const net::Request& req, const Operator& op) const {
  if (req.method == "POST") {
    if (std::string revoke = FormValue(req, "revoke").value_or(""); !revoke.empty()) {
      // Only a key listed for the caller's organisation is touched.
      auto keys = store_->ListOperatorTokens(op.id.OrgID);
      if (!keys) return StoreFailure("list operator tokens", keys.error());
      if (*keys) {
        for (const identity::OperatorRef& k : **keys) {
          if (k.KeyID != revoke) continue;
          if (auto revoked = store_->RevokeOperatorToken(k.KeyID); !revoked) {
            return StoreFailure("revoke operator token", revoked.error());
          }
          break;
        }
      }
      return SeeOther(base_ + "/apikeys");
    }
  }
  Page d = NewPage(op);
  auto listed = store_->ListOperatorTokens(op.id.OrgID);
  if (!listed) return StoreFailure("list operator tokens", listed.error());
  AddRows(d.get(), *listed, "KEY", "NO_KEYS",
          [](TemplateDictionary* row, const identity::OperatorRef& k) {
            Set(row, "ID", k.KeyID);
            Set(row, "NAME", k.Name);
            Set(row, "CREATED", Minute(k.CreatedAt));
          });
  return Render("apikeys", std::move(d));
}

net::Response Console::ApikeysMint(const net::Request& req, const Operator& op) const {
  if (req.method != "POST") return Text(405, "method not allowed");
  std::string name = FormValue(req, "name").value_or("");
  if (name.empty()) name = "api-key";
  if (auto ok = identity::CheckTextCaps({{"name", name}}); !ok) return Refusal(ok.error());
  // The secret is shown only once it is stored: a key that was not kept must never be handed out.
  auto minted = identity::MintOperatorToken(*store_, op.id.OrgID, name, clock_);
  if (!minted && minted.error().step == identity::MintStep::kSecret) {
    return Text(500, "mint failed");
  }
  if (!minted) return StoreFailure("put operator token", minted.error().text);
  Page d = NewPage(op);
  Set(d.get(), "ID", minted->KeyID);
  Set(d.get(), "NAME", name);
  Set(d.get(), "SECRET", minted->Secret);
  return Render("apikey_created", std::move(d));
}

namespace {

// CrossSiteSignIn refuses a sign-in by address (or by form field) that another site started:
// such a request would replace the browser's cookie with a secret of that site's choosing, so
// that the operator then works in its organisation. Browsers name the site a request comes from
// in Sec-Fetch-Site; the console's own pages send "same-origin", and an address typed, pasted
// or opened from a terminal "none". Clients that are not browsers send no such header.
base::Expected<void, net::Response> CrossSiteSignIn(const net::Request& req) {
  const std::string site = req.Header("Sec-Fetch-Site");
  if (site.empty() || base::EqualFoldASCII(site, "none") ||
      base::EqualFoldASCII(site, "same-origin")) {
    return {};
  }
  // A secret in a header outranks the query and the form, and no other site's page can send one.
  if (req.Header("Authorization").starts_with("Bearer ") ||
      !req.Header("X-Operator-Token").empty()) {
    return {};
  }
  const bool by_address = !QueryValue(req.query, "token").value_or("").empty();
  const bool by_form = req.method == "POST" && !FormValue(req, "token").value_or("").empty();
  if (!by_address && !by_form) return {};
  return std::unexpected(
      Text(403,
           "sign-in from another site refused: open the console address yourself, by pasting "
           "it into the address bar"));
}

}  // namespace

net::Handler Console::Handler() const {
  auto router = std::make_shared<net::Router>();
  using Page = net::Response (Console::*)(const net::Request&, const Operator&) const;
  auto page = [this](Page fn) {
    return [this, fn](const net::Request& req) {
      if (auto allowed = CrossSiteSignIn(req); !allowed) return Guarded(std::move(allowed.error()));
      auto op = Authenticate(req);
      if (!op) return Guarded(std::move(op.error()));
      net::Response out = (this->*fn)(req, *op);
      if (!op->cookie.empty()) out.Add("Set-Cookie", op->cookie);
      return Guarded(std::move(out));
    };
  };
  auto must = [](base::Status ok) {
    if (!ok) base::Fatal("console: " + ok.error());
  };
  auto overview = page(&Console::Overview);
  must(router->Handle("/", [overview](const net::Request& req) {
    if (req.path != "/") return Guarded(net::NotFound());
    return overview(req);
  }));
  must(router->Handle("/agents", page(&Console::Agents)));
  must(router->Handle("/sessions", page(&Console::Sessions)));
  must(router->Handle("/approvals", page(&Console::Approvals)));
  must(router->Handle("/approvals/", page(&Console::ApprovalOne)));
  must(router->Handle("/receipts", page(&Console::Receipts)));
  must(router->Handle("/receipts/", page(&Console::ReceiptOne)));
  must(router->Handle("/policies", page(&Console::Policies)));
  must(router->Handle("/apikeys", page(&Console::Apikeys)));
  must(router->Handle("/apikeys/mint", page(&Console::ApikeysMint)));
  // Signing out needs no valid credential, as it only drops the browser's cookie, but like every
  // other form it must come from a console page: the csrf field that stands for the cookie.
  must(router->Handle("/signout", [this](const net::Request& req) {
    if (req.method != "POST") return Guarded(Text(405, "method not allowed"));
    const std::string secret = CookieValue(req, CookieName).value_or("");
    if (secret.empty() || !CsrfHolds(req, secret)) {
      return Guarded(Text(403, kCredentialRequired));
    }
    net::Response r = SeeOther(base_ + "/");
    r.Add("Set-Cookie", CookieHeader("", base_, net::IsForwardedHTTPS(req), true));
    // A sign-in that set the cookie for the base with its final slash made a second cookie.
    r.Add("Set-Cookie", CookieHeader("", base_ + "/", net::IsForwardedHTTPS(req), true));
    return Guarded(std::move(r));
  }));
  return [router](const net::Request& req) { return router->Serve(req); };
}

}  // namespace vellicor::console
