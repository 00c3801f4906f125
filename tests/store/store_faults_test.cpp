// What every store does when its storage fails: a write that cannot be stored answers an error
// and changes nothing a read can see, and a read that cannot be done answers an error, never
// "not found". Run against the in-memory stores with injected failures, the file store whose
// directory is gone, PostgreSQL whose tables refuse writes, and a PostgreSQL server stopped.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "identity/file_store.h"
#include "protocol/hash.h"
#include "store/migrations.h"
#include "store/pg.h"
#include "store/pg_store.h"
#include "support/failing_stores.h"
#include "support/pg_fixture.h"

namespace vellicor::store {
namespace {

namespace fs = std::filesystem;

// kOrg is the organisation every record and call in this file uses.
const std::string kOrg = "org_faults0001";

// Subject is one implementation under test: the store of each role it provides (absent for a
// role it does not play) and fail, which makes its storage fail from then on.
struct Subject {
  // These role pointers either all point to one object (AllRoles) or only id is set (FileGone);
  // the write test checks each optional role before using it.
  std::shared_ptr<identity::Store> id;
  std::shared_ptr<delegation::Store> dlg;
  std::shared_ptr<broker::GrantStore> grants;
  std::shared_ptr<gateway::ApprovalStore> approvals;
  std::shared_ptr<gateway::ReceiptStore> receipts;
  std::function<void()> fail;
  std::shared_ptr<void> keep;  // whatever must outlive the stores
  bool readsSurvive = true;    // reads still work once fail has run
};

// The stream operator makes gtest print the factory's name instead of its bytes.
struct Factory {
  std::string name;
  std::function<Subject()> make;
  friend std::ostream& operator<<(std::ostream& os, const Factory& f) { return os << f.name; }
};

std::string Name(const ::testing::TestParamInfo<Factory>& info) { return info.param.name; }

// AllRoles hands the same store object to all five roles, with keep owning whatever it depends on.
Subject AllRoles(std::shared_ptr<void> keep, auto store, std::function<void()> fail) {
  return Subject{store, store, store, store, store, std::move(fail), std::move(keep)};
}

// ---- the stores ----

Subject MemWrites() {
  auto s = std::make_shared<testsupport::FailingStores>();
  // The fault flag is set only when fail runs, so the records SetUp stores first go in normally.
  return AllRoles(s, s, [s] { s->faults.writes = true; });
}

Subject MemReads() {
  auto s = std::make_shared<testsupport::FailingStores>();
  return AllRoles(s, s, [s] { s->faults.reads = true; });
}

// The file store loses its directory: in its place is a regular file, which no one, root
// included, can create a file in.
Subject FileGone() {
  // The holder removes the temporary directory when the last Subject reference lets it go.
  struct Holder {
    std::string root;
    std::unique_ptr<identity::FileStore> store;
    ~Holder() { fs::remove_all(root); }
  };
  auto h = std::make_shared<Holder>();
  std::string tmpl = (fs::temp_directory_path() / "vellicor-faults-XXXXXX").string();
  // mkdtemp fills in the XXXXXX of tmpl and returns that same buffer.
  h->root = ::mkdtemp(tmpl.data());
  auto st = identity::OpenFileStore(h->root + "/data");
  EXPECT_TRUE(st.has_value()) << st.error();
  if (st) h->store = std::move(*st);
  Subject s;
  // This shared pointer shares ownership of h but points at the file store inside it, so the store
  // lives as long as the holder.
  s.id = std::shared_ptr<identity::Store>(h, h->store.get());
  s.fail = [h] {
    // The data directory is moved aside and a regular file takes its name, so every later write
    // inside it fails.
    fs::rename(h->root + "/data", h->root + "/moved");
    EXPECT_TRUE(base::WriteFileAtomic(h->root + "/data", "", 0600).has_value());
  };
  s.keep = h;
  return s;
}

// kRefuseWrites makes every table of the schema refuse any insert or update, as a full disk
// would.
constexpr std::string_view kRefuseWrites = R"(
CREATE FUNCTION refuse_writes() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN RAISE EXCEPTION 'writes refused'; END $$;
DO $$ DECLARE t text; BEGIN
  FOR t IN SELECT tablename FROM pg_tables WHERE schemaname = current_schema() LOOP
    EXECUTE format('CREATE TRIGGER refuse BEFORE INSERT OR UPDATE ON %I'
                   ' FOR EACH STATEMENT EXECUTE FUNCTION refuse_writes()', t);
  END LOOP;
END $$;
)";

// On any setup error this returns an empty Subject; SetUp then sees the failure and stores
// nothing.
Subject PgRefusing() {
  struct Holder {
    std::unique_ptr<testsupport::ScratchDatabase> db;
    std::shared_ptr<Pool> pool;
  };
  auto h = std::make_shared<Holder>();
  auto db = testsupport::ScratchDatabase::Create(testsupport::TestDSN());
  if (!db) {
    ADD_FAILURE() << "scratch database: " << db.error();
    return {};
  }
  h->db = std::move(*db);
  auto pool = Open(h->db->dsn());
  if (!pool) {
    ADD_FAILURE() << "open: " << pool.error();
    return {};
  }
  h->pool = *pool;
  // fail uses a connection of its own to install the triggers; an assertion inside the lambda
  // returns only from fail.
  return AllRoles(h, NewPGStore(h->pool), [h] {
    auto conn = Conn::Connect(h->db->dsn());
    ASSERT_TRUE(conn.has_value()) << conn.error();
    auto r = (*conn)->ExecScript(kRefuseWrites);
    ASSERT_TRUE(r.has_value()) << r.error();
  });
}

// The stopped server takes reads down too, so readsSurvive is false and the write test ends after
// checking the writes.
Subject PgStopped() {
  struct Holder {
    std::unique_ptr<testsupport::ScratchServer> server;
    std::shared_ptr<Pool> pool;
  };
  auto h = std::make_shared<Holder>();
  auto server = testsupport::ScratchServer::Start();
  if (!server) {
    ADD_FAILURE() << "scratch server: " << server.error();
    return {};
  }
  h->server = std::move(*server);
  auto pool = Open(h->server->dsn());
  if (!pool) {
    ADD_FAILURE() << "open: " << pool.error();
    return {};
  }
  h->pool = *pool;
  Subject s = AllRoles(h, NewPGStore(h->pool), [h] {
    auto r = h->server->Stop();
    ASSERT_TRUE(r.has_value()) << r.error();
  });
  s.readsSurvive = false;
  return s;
}

// ---- records ----

identity::AgentRecord Agent(const std::string& id) {
  // These builders set only ids, kOrg and fixed values, with no clock readings, so a record read
  // back can be compared with a freshly built one.
  return identity::AgentRecord{id, kOrg, "prin_alice0001", "impl", "", "", false, {}};
}
identity::Credential Cred(const std::string& kid) {
  return identity::Credential{kid, kOrg, "agent_1", "hash-" + kid, {}, {}, false};
}
identity::OperatorToken Token(const std::string& kid) {
  return identity::OperatorToken{kid, kOrg, "prin_ops00001", "hash-" + kid, {}, {}, false};
}
identity::SessionRecord Session(const std::string& id) {
  identity::SessionRecord s;
  s.ID = id;
  s.OrgID = kOrg;
  s.AgentID = "agent_1";
  s.Environment = "prod";
  return s;
}
identity::TaskRecord Task(const std::string& id) {
  return identity::TaskRecord{id, kOrg, "sess_1", "title", "", "", "", "", {}};
}
delegation::Record Delegation(const std::string& id) {
  delegation::Record rec;
  rec.Delegation.ID = id;
  rec.Delegation.OrganizationID = kOrg;
  return rec;
}
broker::GrantRecord Grant(const std::string& id) {
  broker::GrantRecord rec;
  rec.Grant.ID = id;
  rec.Grant.OrganizationID = kOrg;
  return rec;
}
gateway::ApprovalRecord Approval(const std::string& id) {
  gateway::ApprovalRecord rec;
  rec.Request.ID = id;
  rec.Request.OrganizationID = kOrg;
  rec.Status = "pending";
  return rec;
}
protocol::Receipt Receipt(const std::string& id, const std::string& prev) {
  protocol::Receipt r;
  r.ID = id;
  r.OrganizationID = kOrg;
  r.PrevReceiptHash = prev;
  return r;
}
// kHead1 is the head SetUp's first append stores; the write test expects it unchanged.
const std::string kHead1 = std::string(64, '1');

// ---- the contract ----

class StoreFaults : public ::testing::TestWithParam<Factory> {
 protected:
  void SetUp() override {
    // Postgres subjects are skipped when no test server is available; the others run without one.
    if (GetParam().name.starts_with("Postgres") && !testsupport::RequireServer()) {
      GTEST_SKIP() << "no test server";
    }
    s_ = GetParam().make();
    // A failed make leaves an empty Subject, so there is nothing to store into.
    if (HasFailure()) return;
    // One record of each kind, stored while storage works.
    ASSERT_TRUE(s_.id->PutAgent(Agent("agent_1")));
    ASSERT_TRUE(s_.id->PutCredential(Cred("ckey00000001")));
    ASSERT_TRUE(s_.id->PutOperatorToken(Token("okey00000001")));
    ASSERT_TRUE(s_.id->PutSession(Session("sess_1")));
    ASSERT_TRUE(s_.id->PutTask(Task("task_1")));
    ASSERT_TRUE(s_.id->PutIdempotent(kOrg, "key_1", "body"));
    // Only the roles a subject provides get a record.
    if (s_.dlg) ASSERT_TRUE(s_.dlg->PutDelegation(kOrg, "dlg_1", Delegation("dlg_1")));
    if (s_.grants) ASSERT_TRUE(s_.grants->PutGrant(kOrg, "cred_1", Grant("cred_1")));
    if (s_.approvals) ASSERT_TRUE(s_.approvals->PutApproval(kOrg, "appr_1", Approval("appr_1")));
    if (s_.receipts) {
      // The first receipt links to the genesis hash and makes kHead1 the head.
      ASSERT_TRUE(s_.receipts->AppendReceipt(
          kOrg, Receipt("rcpt_1", std::string(protocol::kGenesisHash)), kHead1));
    }
  }

  // Op names a call for the trace and runs it, reporting whether it failed.
  struct Op {
    const char* name;
    std::function<bool()> failed;  // true when the operation answered an error
  };

  // Runs each op once storage has failed; every one must answer an error.
  void ExpectAllFail(const std::vector<Op>& ops) {
    for (const Op& op : ops) {
      SCOPED_TRACE(op.name);
      EXPECT_TRUE(op.failed());
    }
  }

  Subject s_;
};

template <class R>
bool Failed(const R& r) {
  return !r.has_value();
}

class WriteFaults : public StoreFaults {};
class ReadFaults : public StoreFaults {};

TEST_P(WriteFaults, EveryWriteAnswersAnErrorAndChangesNothing) {
  if (IsSkipped() || HasFatalFailure()) return;
  // Storage fails before any write below runs.
  s_.fail();
  identity::Store& id = *s_.id;
  identity::AgentRecord changed = Agent("agent_1");
  changed.Model = "changed";
  identity::SessionRecord revoked = Session("sess_1");
  revoked.Revoked = true;
  // Writes both replace stored records and add new keys, since a store may fail one path and not
  // the other.
  std::vector<Op> ops = {
      {"PutAgent replace", [&] { return Failed(id.PutAgent(changed)); }},
      {"PutAgent new", [&] { return Failed(id.PutAgent(Agent("agent_2"))); }},
      {"PutCredential", [&] { return Failed(id.PutCredential(Cred("ckey00000002"))); }},
      {"PutOperatorToken", [&] { return Failed(id.PutOperatorToken(Token("okey00000002"))); }},
      {"PutSession", [&] { return Failed(id.PutSession(revoked)); }},
      {"PutTask", [&] { return Failed(id.PutTask(Task("task_2"))); }},
      {"PutIdempotent", [&] { return Failed(id.PutIdempotent(kOrg, "key_2", "other")); }},
      {"RevokeCredential", [&] { return Failed(id.RevokeCredential("ckey00000001")); }},
      {"RevokeOperatorToken", [&] { return Failed(id.RevokeOperatorToken("okey00000001")); }},
  };
  if (s_.dlg) {
    ops.push_back({"PutDelegation", [&] {
                     delegation::Record r = Delegation("dlg_1");
                     r.RevokedBy = "prin_ops00001";
                     return Failed(s_.dlg->PutDelegation(kOrg, "dlg_1", r));
                   }});
  }
  if (s_.grants) {
    ops.push_back({"PutGrant", [&] {
                     broker::GrantRecord r = Grant("cred_1");
                     r.Grant.Revoked = true;
                     return Failed(s_.grants->PutGrant(kOrg, "cred_1", r));
                   }});
  }
  if (s_.approvals) {
    ops.push_back({"PutApproval", [&] {
                     gateway::ApprovalRecord r = Approval("appr_1");
                     r.Status = "approved";
                     return Failed(s_.approvals->PutApproval(kOrg, "appr_1", r));
                   }});
  }
  if (s_.receipts) {
    ops.push_back({"AppendReceipt", [&] {
                     // The append links to the current head, so its only reason to fail is the
                     // storage fault.
                     return Failed(s_.receipts->AppendReceipt(kOrg, Receipt("rcpt_2", kHead1),
                                                              std::string(64, '2')));
                   }});
    ops.push_back({"PutReceipt", [&] {
                     return Failed(s_.receipts->PutReceipt(kOrg, "rcpt_3", Receipt("rcpt_3", "")));
                   }});
    ops.push_back(
        {"SetHead", [&] { return Failed(s_.receipts->SetHead(kOrg, std::string(64, '3'))); }});
  }
  ExpectAllFail(ops);
  if (!s_.readsSurvive) return;

  // Reads still work and find everything exactly as it was before the failed writes.
  EXPECT_EQ(id.GetAgent(kOrg, "agent_1"), Agent("agent_1"));
  EXPECT_EQ(id.GetAgent(kOrg, "agent_2"), std::nullopt);
  auto cred = id.GetCredential("ckey00000001");
  // A revoke that went through despite the error would read here as absent.
  ASSERT_TRUE(cred.has_value() && cred->has_value()) << "credential revoked or unreadable";
  EXPECT_EQ(id.GetCredential("ckey00000002"), std::nullopt);
  auto tok = id.GetOperatorToken("okey00000001");
  ASSERT_TRUE(tok.has_value() && tok->has_value()) << "token revoked or unreadable";
  EXPECT_EQ(id.GetOperatorToken("okey00000002"), std::nullopt);
  EXPECT_EQ(id.GetSession(kOrg, "sess_1"), Session("sess_1"));
  EXPECT_EQ(id.GetTask(kOrg, "task_2"), std::nullopt);
  EXPECT_EQ(id.GetIdempotent(kOrg, "key_2"), std::nullopt);
  auto agents = id.ListAgents(kOrg);
  ASSERT_TRUE(agents.has_value() && agents->has_value());
  EXPECT_EQ((*agents)->size(), 1u);
  if (s_.dlg) EXPECT_EQ(s_.dlg->GetDelegation(kOrg, "dlg_1"), Delegation("dlg_1"));
  if (s_.grants) EXPECT_EQ(s_.grants->GetGrant(kOrg, "cred_1"), Grant("cred_1"));
  if (s_.approvals) EXPECT_EQ(s_.approvals->GetApproval(kOrg, "appr_1"), Approval("appr_1"));
  if (s_.receipts) {
    // The head is still kHead1 and the chain still holds one receipt; the refused PutReceipt left
    // nothing.
    EXPECT_EQ(s_.receipts->Head(kOrg), kHead1);
    auto list = s_.receipts->ListReceipts(kOrg);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->size(), 1u);
    EXPECT_EQ(s_.receipts->GetReceipt(kOrg, "rcpt_3"), std::nullopt);
  }
}

TEST_P(ReadFaults, EveryReadAnswersAnErrorNotAbsence) {
  if (IsSkipped() || HasFatalFailure()) return;
  // Every read runs after storage has failed, and all role pointers are used without checks.
  s_.fail();
  identity::Store& id = *s_.id;
  // Present and absent keys alike: neither may read as "not found".
  std::vector<Op> ops = {
      {"AgentCredentialHashes", [&] { return Failed(id.AgentCredentialHashes(kOrg)); }},
      {"GetAgent", [&] { return Failed(id.GetAgent(kOrg, "agent_1")); }},
      {"GetAgent absent", [&] { return Failed(id.GetAgent(kOrg, "agent_9")); }},
      {"GetCredential", [&] { return Failed(id.GetCredential("ckey00000001")); }},
      {"GetCredential absent", [&] { return Failed(id.GetCredential("ckey00000009")); }},
      {"GetOperatorToken", [&] { return Failed(id.GetOperatorToken("okey00000001")); }},
      {"GetSession", [&] { return Failed(id.GetSession(kOrg, "sess_1")); }},
      {"GetTask", [&] { return Failed(id.GetTask(kOrg, "task_1")); }},
      {"GetIdempotent", [&] { return Failed(id.GetIdempotent(kOrg, "key_1")); }},
      {"GetIdempotent absent", [&] { return Failed(id.GetIdempotent(kOrg, "key_9")); }},
      {"ListAgents", [&] { return Failed(id.ListAgents(kOrg)); }},
      {"ListOperatorTokens", [&] { return Failed(id.ListOperatorTokens(kOrg)); }},
      {"ListSessions", [&] { return Failed(id.ListSessions(kOrg)); }},
      {"ListTasks", [&] { return Failed(id.ListTasks(kOrg)); }},
      {"CountUsage", [&] { return Failed(id.CountUsage(kOrg)); }},
      {"GetDelegation", [&] { return Failed(s_.dlg->GetDelegation(kOrg, "dlg_1")); }},
      {"ListDelegations", [&] { return Failed(s_.dlg->ListDelegations(kOrg)); }},
      {"GetGrant", [&] { return Failed(s_.grants->GetGrant(kOrg, "cred_1")); }},
      {"ListGrants", [&] { return Failed(s_.grants->ListGrants(kOrg)); }},
      {"GetApproval", [&] { return Failed(s_.approvals->GetApproval(kOrg, "appr_1")); }},
      {"ListApprovals", [&] { return Failed(s_.approvals->ListApprovals(kOrg)); }},
      {"ListPendingApprovals", [&] { return Failed(s_.approvals->ListPendingApprovals(kOrg)); }},
      {"GetReceipt", [&] { return Failed(s_.receipts->GetReceipt(kOrg, "rcpt_1")); }},
      {"Head", [&] { return Failed(s_.receipts->Head(kOrg)); }},
      {"Head absent", [&] { return Failed(s_.receipts->Head("org_faults0009")); }},
      {"ListReceipts", [&] { return Failed(s_.receipts->ListReceipts(kOrg)); }},
      {"CountReceipts", [&] { return Failed(s_.receipts->CountReceipts(kOrg)); }},
  };
  ExpectAllFail(ops);
}

INSTANTIATE_TEST_SUITE_P(Stores, WriteFaults,
                         ::testing::Values(Factory{"Memory", MemWrites}, Factory{"File", FileGone},
                                           Factory{"PostgresRefusing", PgRefusing},
                                           Factory{"PostgresStopped", PgStopped}),
                         Name);
// Only all-role subjects whose reads fail are listed: FileGone provides only the identity store,
// and the refusing triggers block writes only.
INSTANTIATE_TEST_SUITE_P(Stores, ReadFaults,
                         ::testing::Values(Factory{"Memory", MemReads},
                                           Factory{"PostgresStopped", PgStopped}),
                         Name);

}  // namespace
}  // namespace vellicor::store
