/*
 * Tests the file-backed identity store: it runs the shared StoreContract against a store opened in
 * a temporary directory, then checks what only the file store shows. A store owns one directory
 * holding store.json, a lock file and, during a save, store-N.tmp temporaries; a write changes
 * memory and saves the whole snapshot, and a failed save leaves memory as it was. The tests pin
 * the exact bytes and permissions of the saved file, the rules for reading it, removal of
 * unfinished saves, the single-writer lock, read-only opens beside a writer, and that concurrent
 * writes all reach the file. TempDir and the small helpers give each test its own directory, fixed
 * clock and file access.
 */
#include "identity/file_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/org_map.h"
#include "identity/store_contract.h"
#include "support/must.h"

namespace vellicor::identity {

using ::vellicor::testsupport::Must;
namespace {

namespace fs = std::filesystem;
using testing::StoreContract;
using testing::StoreFactory;

// TempDir is a fresh directory removed with everything in it at scope exit.
class TempDir {
 public:
  // mkdtemp replaces the XXXXXX suffix in place and creates the directory with mode 0700.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vellicor-filestore-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // Removes the directory and everything in it.
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::shared_ptr<Store> OpenInTemp() {
  // The directory lives as long as the store.
  struct Holder {
    TempDir dir;
    std::unique_ptr<FileStore> store;
  };
  auto h = std::make_shared<Holder>();
  auto st = OpenFileStore(h->dir.path() + "/data");
  EXPECT_TRUE(st.has_value()) << st.error();
  h->store = std::move(*st);
  // The aliasing constructor shares ownership of the Holder while pointing at the FileStore;
  // Holder's members are destroyed in reverse order, so the store closes before its directory is
  // removed.
  return std::shared_ptr<Store>(h, h->store.get());
}

INSTANTIATE_TEST_SUITE_P(File, StoreContract, ::testing::Values(StoreFactory{"File", OpenInTemp}),
                         testing::FactoryName);

// Builds a time from seconds, nanoseconds and a UTC offset in seconds; with now_'s offset of 7200,
// a time kept as given is written with +02:00, while now_.UTC() is written with Z and a clock time
// two hours earlier.
base::Time At(int64_t sec, int32_t nsec, int32_t offset) {
  base::Time t;
  t.sec = sec;
  t.nsec = nsec;
  t.offset = offset;
  return t;
}

// Masking with 0777 keeps only the permission bits, dropping the file type and the setuid, setgid
// and sticky bits.
unsigned ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Sorted, so ElementsAre can name the entries in byte order.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A failed read records a test failure and returns an empty string, so later comparisons fail
// instead of crashing.
std::string ReadAll(const std::string& path) {
  auto r = base::ReadFile(path);
  EXPECT_TRUE(r.has_value());
  return r.value_or("");
}

class FileStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<FileStore> Open() {
    // The store's clock returns now_, so every time it records, such as LastUsed after a touch, is
    // fixed and predictable.
    auto st = OpenFileStore(dir_, [this] { return now_; });
    EXPECT_TRUE(st.has_value()) << st.error();
    // Returns null on failure, so callers' ASSERT_TRUE stops the test.
    return st ? std::move(*st) : nullptr;
  }
  std::string File() const { return dir_ + "/store.json"; }
  void WriteStoreFile(const std::string& content) {
    // create_directories returns false when the directory already exists, so WriteStoreFile must
    // run before Open creates dir_.
    ASSERT_TRUE(fs::create_directories(dir_));
    ASSERT_TRUE(base::WriteFileAtomic(File(), content, 0600).has_value());
  }

  TempDir tmp_;
  // dir_'s initialiser reads tmp_, which is declared, and so constructed, first; the two missing
  // levels a/b make Open create nested directories.
  std::string dir_ = tmp_.path() + "/a/b";
  // 1740821400 s and 123456789 ns at an offset of 7200 s, written below as .123456789 and +02:00.
  base::Time now_ = At(1740821400, 123456789, 2 * 3600);
};

TEST_F(FileStoreTest, OpenCreatesPrivateDirectoryAndFirstWriteCreatesPrivateFile) {
  auto st = Open();
  ASSERT_TRUE(st);
  // The directory Open creates is private to its owner.
  EXPECT_EQ(ModeOf(dir_), 0700u);
  EXPECT_FALSE(fs::exists(File()));

  ::umask(022);
  // umask 022 is set just before the first write, so a 0600 file shows the store sets the mode
  // itself instead of relying on a strict umask.
  EXPECT_TRUE(st->PutAgent(AgentRecord{"agent_1", "org_a", "prin_1", "i", "m", "x", false, now_}));
  EXPECT_EQ(ModeOf(File()), 0600u);
  // No temporary left; the lock file is private too.
  EXPECT_THAT(Entries(dir_), ::testing::ElementsAre("store.json", "store.lock"));
  EXPECT_EQ(ModeOf(dir_ + "/store.lock"), 0600u);
  // The saved file ends with exactly one newline, as the exact-form test pins.
  EXPECT_EQ(ReadAll(File()).back(), '\n');
}

// The file form is a contract: member order, byte-ordered keys with the NUL escaped, records
// under their field names, stored-form times, base64 bodies, one final newline.
TEST_F(FileStoreTest, WritesTheExactFileForm) {
  auto st = Open();
  ASSERT_TRUE(st);
  EXPECT_TRUE(
      st->PutAgent(AgentRecord{"agent_1", "org_a", "prin_1", "impl", "model", "box", false, now_}));
  EXPECT_TRUE(st->PutCredential(
      Credential{"0123456789ab", "org_a", "agent_1", "$2a$10$h", now_.UTC(), {}, false}));
  EXPECT_TRUE(st->PutIdempotent("org_a", "k<1>", std::string("\x00\xff", 2)));
  // The tables always appear in the order creds, operators, agents, sessions, tasks, idempotent,
  // and an empty table is written as {} instead of being left out.
  EXPECT_EQ(ReadAll(File()),
            R"({"creds":{"0123456789ab":{"KeyID":"0123456789ab","OrgID":"org_a",)"
            R"("AgentID":"agent_1","Hash":"$2a$10$h","CreatedAt":"2025-03-01T09:30:00.123456789Z",)"
            R"("LastUsed":"0001-01-01T00:00:00Z","Revoked":false}},"operators":{},)"
            R"("agents":{"org_a\u0000agent_1":{"ID":"agent_1","OrgID":"org_a",)"
            R"("PrincipalID":"prin_1","Implementation":"impl","Model":"model","Machine":"box",)"
            R"("Disabled":false,"CreatedAt":"2025-03-01T11:30:00.123456789+02:00"}},)"
            R"("sessions":{},"tasks":{},"idempotent":{"org_a\u0000k\u003c1\u003e":"AP8="}})"
            "\n");
}

// Entries follow the raw bytes of their keys: the NUL of a composite key sorts before any
// character of a longer organisation id, and a byte of 0x80 or more after every ASCII one.
TEST(StoreFileForm, EntriesAreInByteOrderOfTheirKeys) {
  MemSnapshot snap;
  // Keys go in out of order; the output must list B (0x42), a (0x61) and z, then the key whose
  // bytes start with 0xc3, then org_a0, whose 0x30 after org_a sorts after the NUL separator.
  for (const std::string& key :
       {base::OrgKey("org_a0", "k"), base::OrgKey("org_a", "\xc3\xa9"), base::OrgKey("org_a", "z"),
        base::OrgKey("org_a", "B"), base::OrgKey("org_a", "a")}) {
    snap.Idempotent[key] = "";
  }
  EXPECT_EQ(EncodeStoreFile(snap),
            R"({"creds":{},"operators":{},"agents":{},"sessions":{},"tasks":{},"idempotent":{)"
            R"("org_a\u0000B":"","org_a\u0000a":"","org_a\u0000z":"","org_a\u0000)"
            "\xc3\xa9"
            R"(":"","org_a0\u0000k":""}})"
            "\n");
  // Decoding the encoded form must give the same map back.
  auto back = DecodeStoreFile(EncodeStoreFile(snap));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->Idempotent, snap.Idempotent);
}

TEST_F(FileStoreTest, ReopenRestoresEverythingByteForByte) {
  std::string before;
  {
    auto st = Open();
    ASSERT_TRUE(st);
    EXPECT_TRUE(
        st->PutAgent(AgentRecord{"agent_1", "org_a", "prin_1", "i", "m", "x", false, now_}));
    EXPECT_TRUE(
        st->PutCredential(Credential{"aaaaaaaaaaaa", "org_a", "agent_1", "h1", now_, {}, false}));
    EXPECT_TRUE(st->PutOperatorToken(
        OperatorToken{"bbbbbbbbbbbb", "org_a", "ops", "h2", now_.UTC(), {}, false}));
    SessionRecord s;
    s.ID = "sess_1";
    s.OrgID = "org_a";
    s.AgentID = "agent_1";
    s.Environment = "prod";
    // The offset of -25200 s must survive a save and reload unchanged.
    s.ExpiresAt = At(1740825000, 1, -7 * 3600);
    s.HasExpiry = true;
    s.CreatedAt = now_;
    EXPECT_TRUE(st->PutSession(s));
    EXPECT_TRUE(
        st->PutTask(TaskRecord{"task_1", "org_a", "sess_1", "t", "d", "r", "b", "c", now_}));
    EXPECT_TRUE(st->PutIdempotent("org_a", "key", "{\"id\":\"sess_1\"}"));
    // The touch sets LastUsed to now_ in memory only; it reaches the file with the next write.
    EXPECT_TRUE(st->TouchOperatorToken("bbbbbbbbbbbb"));
    Must(st->RevokeCredential("aaaaaaaaaaaa"));  // a write: carries the touch to the file
    before = ReadAll(File());
  }
  auto st = Open();
  ASSERT_TRUE(st);
  EXPECT_EQ(Must(st->GetSession("org_a", "sess_1"))->ExpiresAt.offset, -7 * 3600);
  EXPECT_EQ(Must(st->GetTask("org_a", "task_1"))->CreatedAt, now_);
  EXPECT_EQ(Must(st->GetIdempotent("org_a", "key")), "{\"id\":\"sess_1\"}");
  // A revoked credential no longer reads back after the reload.
  EXPECT_FALSE(Must(st->GetCredential("aaaaaaaaaaaa")).has_value());
  EXPECT_EQ(Must(st->CountUsage("org_a")), (UsageCounts{1, 1, 1, 1}));
  // The touched LastUsed keeps now_'s +02:00 offset in the file.
  EXPECT_THAT(before, ::testing::HasSubstr(R"("LastUsed":"2025-03-01T11:30:00.123456789+02:00")"));

  // A revocation of an unknown key still rewrites the file: unchanged, since nothing changed.
  EXPECT_FALSE(Must(st->RevokeOperatorToken("ffffffffffff")));
  // The rewrite after the failed revocation gives the same bytes as before.
  EXPECT_EQ(ReadAll(File()), before);
}

TEST_F(FileStoreTest, TouchReachesTheFileOnlyWithTheNextWrite) {
  auto st = Open();
  ASSERT_TRUE(st);
  EXPECT_TRUE(
      st->PutCredential(Credential{"aaaaaaaaaaaa", "org_a", "agent_1", "h1", now_, {}, false}));
  EXPECT_TRUE(st->TouchCredential("aaaaaaaaaaaa"));
  // Closing and reopening saves nothing, so the file still holds the zero LastUsed.
  st.reset();
  st = Open();
  ASSERT_TRUE(st);
  EXPECT_THAT(ReadAll(File()), ::testing::HasSubstr(R"("LastUsed":"0001-01-01T00:00:00Z")"));
}

TEST_F(FileStoreTest, LoadingFollowsTheReadingRules) {
  struct Case {
    const char* name;
    std::string content;
    bool opens;
    size_t agents;
  };
  // A minimal agent: the members it leaves out read as defaults.
  const std::string agent = R"({"ID":"agent_1","OrgID":"org_a"})";
  const Case cases[] = {
      {"null", "null", true, 0},
      {"empty object", "{}\n", true, 0},
      {"names in other case, extra member",
       R"({"AGENTS":{"org_a\u0000agent_1":)" + agent + R"(},"Creds":null,"extra":[1]})", true, 1},
      {"empty file", "", false, 0},
      {"truncated", R"({"agents":{)", false, 0},
      {"trailing text", "{} {}", false, 0},
      {"body not base64", R"({"idempotent":{"org_a\u0000k":"@@@"}})", false, 0},
      {"table of wrong type", R"({"agents":[]})", false, 0},
      {"record of wrong type", R"({"agents":{"k":{"Disabled":"no"}}})", false, 0},
      {"bad time", R"({"tasks":{"k":{"CreatedAt":"2025-13-01T00:00:00Z"}}})", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string dir = tmp.path() + "/d";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/store.json", c.content, 0600).has_value());
    auto st = OpenFileStore(dir);
    // A file that opens must give exactly the expected agents; one that fails must fail the whole
    // open.
    ASSERT_EQ(st.has_value(), c.opens);
    if (!st) continue;
    auto agents = Must((*st)->ListAgents("org_a"));
    // ListAgents returns an optional; an absent list counts as zero agents.
    EXPECT_EQ(agents ? agents->size() : 0u, c.agents);
  }
}

TEST_F(FileStoreTest, ExtraMemberIsDroppedAtTheNextWrite) {
  // The file is written before Open, which then finds the directory already there.
  WriteStoreFile(R"({"extra":{"x":1}})");
  auto st = Open();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->PutIdempotent("org_a", "k", ""));
  // The rewrite holds only the six known tables, in their fixed order; the extra member is gone.
  EXPECT_EQ(ReadAll(File()),
            "{\"creds\":{},\"operators\":{},\"agents\":{},\"sessions\":{},\"tasks\":{},"
            "\"idempotent\":{\"org_a\\u0000k\":\"\"}}\n");
}

TEST_F(FileStoreTest, UnusableDirectoryOrUnreadableFileFailsTheOpen) {
  // Creating store.json as a directory also creates dir_ above it.
  ASSERT_TRUE(fs::create_directories(File()));  // "store.json" is a directory
  EXPECT_FALSE(OpenFileStore(dir_).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/plain", "", 0600).has_value());
  // A path through a regular file cannot become the store directory.
  EXPECT_FALSE(OpenFileStore(dir_ + "/plain/sub").has_value());  // a file on the path
  EXPECT_FALSE(OpenFileStore("").has_value());                   // no directory at all
  // An empty path does not fall back to the root directory.
  EXPECT_FALSE(fs::exists("/store.json"));
}

TEST_F(FileStoreTest, FailedSaveFailsTheWriteAndKeepsMemoryFileAndNoTemporary) {
  auto st = Open();
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->PutAgent(AgentRecord{"agent_1", "org_a", "", "", "", "", false, now_}));
  ASSERT_TRUE(st->PutCredential(Credential{"kid1", "org_a", "agent_1", "h", now_, {}, false}));
  const std::string before = ReadAll(File());

  // Replace the file by a non-empty directory: the rename over it must fail.
  ASSERT_EQ(::rename(File().c_str(), (dir_ + "/saved").c_str()), 0);
  ASSERT_EQ(::mkdir(File().c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((File() + "/keep").c_str(), 0700), 0);

  // The save cannot replace store.json, so the write fails and its error names the operation.
  auto put = st->PutSession(SessionRecord{
      "sess_1", "org_a", "agent_1", "", "", "", "prod", "", "", {}, false, false, now_});
  ASSERT_FALSE(put.has_value());
  EXPECT_THAT(put.error(), ::testing::HasSubstr("filestore: save after put-session failed: "));
  // A revocation fails the same way.
  auto revoked = st->RevokeCredential("kid1");
  EXPECT_FALSE(revoked.has_value());
  // Memory is as it was: no session, the credential still live.
  EXPECT_FALSE(Must(st->GetSession("org_a", "sess_1")).has_value());
  EXPECT_TRUE(Must(st->GetCredential("kid1")).has_value());
  // No store-N.tmp is left behind, and saved still holds the bytes of the last good save.
  EXPECT_THAT(Entries(dir_), ::testing::ElementsAre("saved", "store.json", "store.lock"));
  EXPECT_EQ(ReadAll(dir_ + "/saved"), before);
}

TEST_F(FileStoreTest, OpenRemovesTemporaryFilesOfAnUnfinishedSave) {
  WriteStoreFile("{}\n");
  // store-123.tmp and store-9876543210.tmp have digits after store-, store-x.tmp does not, and
  // notes is unrelated; only the first two must be removed.
  for (const char* name : {"store-123.tmp", "store-9876543210.tmp", "store-x.tmp", "notes"}) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/" + name, "partial", 0600).has_value());
  }
  ASSERT_TRUE(Open());
  EXPECT_THAT(Entries(dir_),
              ::testing::ElementsAre("notes", "store-x.tmp", "store.json", "store.lock"));
}

// One writer per directory: a second open for writing fails before it changes anything, and
// the directory is free again once the first store is gone.
TEST_F(FileStoreTest, SecondWriterIsRefusedUntilTheFirstCloses) {
  auto first = Open();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->PutAgent(AgentRecord{"agent_1", "org_a", "", "", "", "", false, now_}));
  const std::string before = ReadAll(File());
  // A temporary that could belong to the first writer's save in progress.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/store-77.tmp", "a save under way", 0600));

  // The lock held by first refuses this open.
  auto second = OpenFileStore(dir_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "data directory " + dir_ + " is in use by another vellicor process");
  EXPECT_EQ(ReadAll(File()), before);
  // The refused open removed no temporary, since it may be the first writer's save.
  EXPECT_TRUE(fs::exists(dir_ + "/store-77.tmp"));

  // Releasing the first store frees the lock, so the next open succeeds and removes the leftover
  // temporary.
  first.reset();
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_TRUE(Must(again->GetAgent("org_a", "agent_1")).has_value());
  EXPECT_FALSE(fs::exists(dir_ + "/store-77.tmp"));
}

// A reader beside the writer sees the file as saved, and neither locks, writes, creates nor
// removes anything: a temporary file may be the writer's save in progress.
TEST_F(FileStoreTest, ReadOnlyOpenRunsBesideTheWriterAndWritesNothing) {
  // A directory that does not exist opens read-only as an empty view and is not created.
  auto missing = OpenFileStoreReadOnly(dir_);
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_FALSE(Must((*missing)->ListAgents("org_a")).has_value());
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_FALSE(OpenFileStoreReadOnly("").has_value());

  auto writer = Open();
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->PutAgent(AgentRecord{"agent_1", "org_a", "", "", "", "", false, now_}));
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/store-77.tmp", "a save under way", 0600));
  const std::string before = ReadAll(File());

  auto reader = OpenFileStoreReadOnly(dir_);
  ASSERT_TRUE(reader.has_value()) << reader.error();
  EXPECT_TRUE(Must((*reader)->GetAgent("org_a", "agent_1")).has_value());
  // Each write on a read-only store fails with the operation's name and changes neither memory nor
  // the file.
  auto put = (*reader)->PutAgent(AgentRecord{"agent_2", "org_a", "", "", "", "", false, now_});
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error(), "filestore: put-agent: store is open read-only");
  EXPECT_FALSE(Must((*reader)->GetAgent("org_a", "agent_2")).has_value());
  auto revoked = (*reader)->RevokeCredential("kid1");
  ASSERT_FALSE(revoked.has_value());
  EXPECT_EQ(revoked.error(), "filestore: revoke-credential: store is open read-only");
  EXPECT_EQ(ReadAll(File()), before);
  // store.lock is the writer's; the reader added nothing and left the temporary in place.
  EXPECT_THAT(Entries(dir_), ::testing::ElementsAre("store-77.tmp", "store.json", "store.lock"));

  // The writer keeps writing while the reader is open.
  EXPECT_TRUE(writer->PutAgent(AgentRecord{"agent_3", "org_a", "", "", "", "", false, now_}));

  // A file that does not parse fails the read-only open just as it would a writing one.
  ASSERT_TRUE(base::WriteFileAtomic(File(), "{", 0600));
  EXPECT_FALSE(OpenFileStoreReadOnly(dir_).has_value());  // content that does not parse
}

// Saves are serialised with their snapshots, so whatever order concurrent writers finish in,
// the file ends up holding every write.
TEST_F(FileStoreTest, ConcurrentWritesAllReachTheFile) {
  constexpr int kThreads = 8;
  // 8 threads of 10 writes each, with keys t/i all distinct, so the file must end with 80 entries.
  constexpr int kPerThread = 10;
  {
    auto st = Open();
    ASSERT_TRUE(st);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          EXPECT_TRUE(st->PutIdempotent("org_a", std::to_string(t) + "/" + std::to_string(i), "b"));
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  // The store was closed at the end of the block, so the file is read after every save has
  // finished.
  auto snap = DecodeStoreFile(ReadAll(File()));
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->Idempotent.size(), static_cast<size_t>(kThreads * kPerThread));
  // No temporary file is left after the concurrent saves.
  EXPECT_THAT(Entries(dir_), ::testing::ElementsAre("store.json", "store.lock"));
}

}  // namespace
}  // namespace vellicor::identity
