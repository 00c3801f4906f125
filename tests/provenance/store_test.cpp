/*
 * Tests the provenance keystore and Ed25519 signing. A key pair is first checked against published
 * vectors, then written into temporary keystore files so that Store::Open, Generate, Rotate, Sign,
 * SigningPair and the free Verify function run against known bytes. Each KeystoreTest gets a fresh
 * mkdtemp directory that TearDown removes, and helpers write keystore JSON, read files back and
 * report permission bits. Exact error texts and the generated file's line layout are pinned, so
 * changing messages or serialization in the store breaks these tests. In the refusal tables,
 * inputs bad in several ways show which check runs first.
 */
#include "provenance/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/files.h"
#include "protocol/json.h"
#include "provenance/ed25519.h"

namespace vellicor::provenance {
namespace {

// RFC 8032, section 7.1, test 1.
constexpr char kSeedHex[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr char kPublicHex[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr char kEmptyMessageSig[] =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
    "1cf9b46bd25bf5f0595bbe24655141438e7a100b";
// SHA-256("abc") as a receipt link, and its signature under the test-1 key.
constexpr char kLink[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kLinkSig[] =
    "096f5569d807ee8ac7b1913da70cf0aab335c258f4b94c8f210dd141e9743927c8d1a6b378872a72c9446c1f"
    "75e6dc7b2def98bd0c214be6706d48791f57680a";

// Returns an upper-cased copy, byte by byte; the unsigned char cast avoids passing a negative char
// to toupper, which is undefined. It is used to show that hex input is accepted in either case.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Only sec is set; every other field of base::Time keeps its default.
base::Time At(int64_t sec) {
  base::Time t;
  t.sec = sec;
  return t;
}

// Fixture giving each test its own scratch directory, so keystore files never collide between
// tests.
class KeystoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so tmpl holds the created path afterwards; the ASSERT
    // stops the test if no directory was made.
    char tmpl[] = "/tmp/vellicor-keystore-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The default name matters: Rotate writes back to the file the store was opened from, which the
  // rotation test then rereads as Path().
  std::string Path(const std::string& name = "keys.json") { return dir_ + "/" + name; }

  // The temporary ofstream is flushed and closed at the end of the statement, so the file is
  // complete before its path is returned; binary mode keeps the content byte for byte.
  std::string Write(const std::string& content, const std::string& name = "keys.json") {
    std::ofstream(Path(name), std::ios::binary) << content;
    return Path(name);
  }

  // A keystore file holding the test-1 key as its only, primary key.
  std::string WriteTestKeystore(const std::string& private_hex) {
    // The public key is always the valid test-1 key, while private_hex comes from the caller so
    // refusal cases can plant short or non-hex private material.
    return Write(
        std::string(R"({"primary":"key_00000000000000aa","keys":[{"id":"key_00000000000000aa",)") +
        R"("created_at":"2025-01-01T00:00:00Z","public_hex":")" + kPublicHex +
        R"(","private_hex":")" + private_hex + R"("}]})");
  }

  // A read failure yields an empty string, so callers cannot tell a missing file from an empty
  // one.
  static std::string Read(const std::string& path) {
    auto r = base::ReadFile(path);
    return r ? *r : "";
  }

  // Masking with 0777 keeps only the permission bits, so a 0600 check ignores file-type bits; 0
  // means stat failed.
  static unsigned Mode(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }

  std::string dir_;
};

TEST(Ed25519Test, MatchesPublishedVector) {
  auto seed = base::HexDecode(kSeedHex);
  ASSERT_TRUE(seed);
  auto pair = Ed25519FromSeed(*seed);
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(base::HexEncode(pair->Public), kPublicHex);
  // The private key is the 32-byte seed followed by the 32-byte public key, 64 bytes in all; the
  // bare seed on the last line is refused for that reason.
  EXPECT_EQ(pair->Private, *seed + pair->Public);
  auto sig = Ed25519Sign(pair->Private, "");
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_EQ(base::HexEncode(*sig), kEmptyMessageSig);
  EXPECT_TRUE(Ed25519Verify(pair->Public, "", *sig));
  EXPECT_FALSE(Ed25519Verify(pair->Public, "x", *sig));
  EXPECT_FALSE(Ed25519Sign(*seed, "").has_value()) << "a bare seed is not a private key";
}

TEST_F(KeystoreTest, SignsRawLinkBytesWithPrimaryKey) {
  auto store = Store::Open(WriteTestKeystore(std::string(kSeedHex) + kPublicHex));
  ASSERT_TRUE(store) << store.error();

  // Lower- and upper-case hex must give the same signature, so the link is signed as its decoded
  // bytes rather than as text.
  for (const std::string& link : {std::string(kLink), Upper(kLink)}) {
    SCOPED_TRACE(link);
    auto sig = (*store)->Sign(link);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->Signature, kLinkSig);
    EXPECT_EQ(sig->KeyID, "key_00000000000000aa");
    EXPECT_TRUE(Verify(link, sig->Signature, kPublicHex));
  }
  auto pair = (*store)->SigningPair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->ID, "key_00000000000000aa");
  EXPECT_EQ(pair->Public, kPublicHex);
  // SigningPair hands out hex: 64 seed digits plus 64 public digits, 128 in all.
  EXPECT_EQ(pair->Private, std::string(kSeedHex) + kPublicHex);
  EXPECT_EQ((*store)->Public("key_00000000000000aa"), kPublicHex);
  // An unknown id gives an empty optional, not an error.
  EXPECT_EQ((*store)->Public("key_unknown"), std::nullopt);
}

TEST_F(KeystoreTest, GeneratedFileHasItsFixedFormAndReopens) {
  // A wide-open file already at the path must not lend its mode to the keystore.
  Write("old content");
  // Generate must set 0600 itself, even though the old file it replaces was 0644.
  ASSERT_EQ(::chmod(Path().c_str(), 0644), 0);

  auto gen = Store::Generate(Path());
  ASSERT_TRUE(gen) << gen.error();
  EXPECT_EQ(Mode(Path()), 0600u);

  std::string text = Read(Path());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // With one key and two-space indentation, the pretty-printed file is exactly 11 lines, each
  // checked below.
  ASSERT_EQ(lines.size(), 11u) << text;

  auto pair = (*gen)->SigningPair();
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_TRUE(pair->ID.starts_with("key_"));
  // "key_" plus 16 characters makes 20; 32 public bytes are 64 hex digits and 64 private bytes are
  // 128.
  EXPECT_EQ(pair->ID.size(), 20u);
  EXPECT_EQ(pair->Public.size(), 64u);
  EXPECT_EQ(pair->Private.size(), 128u);
  EXPECT_TRUE(pair->Private.ends_with(pair->Public));

  EXPECT_EQ(lines[0], "{");
  EXPECT_EQ(lines[1], "  \"primary\": \"" + pair->ID + "\",");
  EXPECT_EQ(lines[2], "  \"keys\": [");
  EXPECT_EQ(lines[3], "    {");
  EXPECT_EQ(lines[4], "      \"id\": \"" + pair->ID + "\",");
  EXPECT_TRUE(lines[5].starts_with("      \"created_at\": \"")) << lines[5];
  EXPECT_TRUE(lines[5].ends_with("Z\",")) << lines[5];
  // The timestamp's value depends on when Generate ran, so only its width is pinned, by comparing
  // it with a template of the same shape.
  EXPECT_EQ(lines[5].size(), std::string("      \"created_at\": \"2025-01-01T00:00:00Z\",").size());
  EXPECT_EQ(lines[6], "      \"public_hex\": \"" + pair->Public + "\",");
  EXPECT_EQ(lines[7], "      \"private_hex\": \"" + pair->Private + "\"");
  EXPECT_EQ(lines[8], "    }");
  EXPECT_EQ(lines[9], "  ]");
  EXPECT_EQ(lines[10], "}");

  auto opened = Store::Open(Path());
  ASSERT_TRUE(opened) << opened.error();
  auto again = (*opened)->SigningPair();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, pair->ID);
  EXPECT_EQ(again->Private, pair->Private);

  auto sig = (*opened)->Sign(kLink);
  ASSERT_TRUE(sig) << sig.error();
  auto same = (*gen)->Sign(kLink);
  ASSERT_TRUE(same);
  // Ed25519 signatures are deterministic, so the generated store and the reopened one give
  // identical bytes for the same link.
  EXPECT_EQ(sig->Signature, same->Signature) << "signing is deterministic";
  EXPECT_TRUE(Verify(kLink, sig->Signature, pair->Public));
}

TEST_F(KeystoreTest, RotationRetiresFormerPrimaryAndKeepsItVerifiable) {
  auto store = Store::Open(WriteTestKeystore(std::string(kSeedHex) + kPublicHex));
  ASSERT_TRUE(store) << store.error();
  auto old_sig = (*store)->Sign(kLink);
  ASSERT_TRUE(old_sig);

  // The time given becomes both the new key's created_at and the former primary's retired_at, as
  // the file check below shows.
  auto key = (*store)->Rotate(At(1767225600));  // 2026-01-01T00:00:00Z
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->CreatedAt, "2026-01-01T00:00:00Z");
  EXPECT_TRUE(key->RetiredAt.empty());
  EXPECT_NE(key->ID, "key_00000000000000aa");

  auto sig = (*store)->Sign(kLink);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->KeyID, key->ID);
  EXPECT_TRUE(Verify(kLink, sig->Signature, key->Public));

  // The file now lists the retired key first, then the new primary, and reads back.
  auto reopened = Store::Open(Path());
  ASSERT_TRUE(reopened) << reopened.error();
  auto old_pub = (*reopened)->Public("key_00000000000000aa");
  ASSERT_TRUE(old_pub);
  EXPECT_TRUE(Verify(kLink, old_sig->Signature, *old_pub));
  EXPECT_EQ((*reopened)->SigningPair()->ID, key->ID);
  auto doc = protocol::ParseJSON(Read(Path()));
  ASSERT_TRUE(doc);
  const auto& keys = (*doc)["keys"];
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0]["retired_at"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(keys[1]["id"], key->ID);
  EXPECT_FALSE(keys[1].contains("retired_at"));
  // The rewritten file is 0600 even though WriteTestKeystore created it under the process umask.
  EXPECT_EQ(Mode(Path()), 0600u);
}

TEST_F(KeystoreTest, RotationKeepsNewKeyInMemoryWhenSaveFails) {
  // Built directly rather than opened, so the store starts with no keys; its save path lies under
  // a directory that does not exist.
  Store store(dir_ + "/missing/keys.json");
  auto key = store.Rotate(At(1767225600));
  ASSERT_FALSE(key);
  // The error names the path, yet the new key stays primary in memory, so SigningPair and Sign
  // still work.
  EXPECT_NE(key.error().find("missing"), std::string::npos) << key.error();
  auto pair = store.SigningPair();
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_TRUE(store.Sign(kLink));
}

TEST_F(KeystoreTest, SigningRefusals) {
  const std::string key = std::string(kSeedHex) + kPublicHex;
  struct Case {
    const char* name;
    std::string file;
    std::string link;
    std::string want;
  };
  const std::string retired =
      std::string(
          R"({"primary":"key_a","keys":[{"id":"key_a","created_at":"2025-01-01T00:00:00Z",)") +
      R"("retired_at":"2025-02-01T00:00:00Z","public_hex":")" + kPublicHex +
      R"(","private_hex":")" + key + R"("}]})";
  const std::string dangling =
      std::string(
          R"({"primary":"key_b","keys":[{"id":"key_a","created_at":"2025-01-01T00:00:00Z",)") +
      R"("public_hex":")" + kPublicHex + R"(","private_hex":")" + key + R"("}]})";
  // Entries with an empty file use the valid keystore, so only the link is at fault; "short" and
  // "nothex" are markers chosen in the loop, not file contents.
  const Case cases[] = {
      {"63 digits", "", std::string(kLink).substr(0, 63), "link must be SHA-256 hex"},
      {"65 digits", "", std::string(kLink) + "0", "link must be SHA-256 hex"},
      {"not hex", "", std::string(64, 'g'), "link must be SHA-256 hex"},
      {"primary retired", retired, kLink, "no live primary key"},
      {"primary names no key", dangling, kLink, "no live primary key"},
      {"private cut short", "short", kLink, "key material corrupt"},
      {"private not hex", "nothex", kLink, "key material corrupt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    if (c.file.empty()) {
      path = WriteTestKeystore(key);
    } else if (c.file == "short") {
      // 126 hex digits is one byte short of a 64-byte private key.
      path = WriteTestKeystore(key.substr(0, 126));
    } else if (c.file == "nothex") {
      path = WriteTestKeystore(std::string(128, 'z'));
    } else {
      path = Write(c.file);
    }
    auto store = Store::Open(path);
    // Open accepts every one of these files; retired, dangling or corrupt keys are refused only
    // when signing.
    ASSERT_TRUE(store) << store.error();
    auto sig = (*store)->Sign(c.link);
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error(), c.want);
    // SigningPair finds the primary the same way, so it fails with the same text; corrupt material
    // is not checked there.
    if (c.want == "no live primary key") {
      auto pair = (*store)->SigningPair();
      ASSERT_FALSE(pair);
      EXPECT_EQ(pair.error(), c.want);
    }
  }
}

TEST(VerifyTest, ChecksInOrder) {
  const std::string pub = kPublicHex;
  const std::string sig = kLinkSig;
  struct Case {
    const char* name;
    std::string link, sig, pub, want;
  };
  const Case cases[] = {
      {"valid", kLink, sig, pub, ""},
      {"upper-case input", Upper(kLink), Upper(sig), Upper(pub), ""},
      {"link short, everything else bad too", "abcd", "zz", "zz", "link must be SHA-256 hex"},
      {"signature not hex, key bad too", kLink, "zz", "zz", "signature malformed"},
      {"key of 31 bytes", kLink, sig, pub.substr(0, 62), "public key malformed"},
      {"key not hex", kLink, sig, std::string(64, 'x'), "public key malformed"},
      {"signature of 63 bytes", kLink, sig.substr(0, 126), pub, "signature invalid"},
      {"signature of another link", std::string(64, '0'), sig, pub, "signature invalid"},
      {"signature flipped", kLink, "1" + sig.substr(1), pub, "signature invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Verify(c.link, c.sig, c.pub);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.want);
    }
  }
}

// Parse failures share the "keystore parse: " prefix; an empty key list, a missing primary or a
// null document give exactly "keystore empty".
TEST_F(KeystoreTest, OpenRefusals) {
  struct Case {
    const char* name;
    std::string content;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"not JSON", "{primary", "keystore parse: "},
      {"trailing text", R"({"primary":"k","keys":[{}]} x)", "keystore parse: "},
      {"keys not a list", R"({"primary":"k","keys":5})", "keystore parse: "},
      {"key not an object", R"({"primary":"k","keys":[7]})", "keystore parse: "},
      {"primary not text", R"({"primary":1,"keys":[{}]})", "keystore parse: "},
      {"not an object", R"([1,2])", "keystore parse: "},
      {"no keys", R"({"primary":"k","keys":[]})", "keystore empty"},
      {"no primary", R"({"keys":[{"id":"k"}]})", "keystore empty"},
      {"null document", "null", "keystore empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = Store::Open(Write(c.content));
    ASSERT_FALSE(store);
    EXPECT_TRUE(store.error().starts_with(c.want_prefix)) << store.error();
    if (c.want_prefix == "keystore empty") {
      EXPECT_EQ(store.error(), c.want_prefix);
    }
  }

  auto missing = Store::Open(Path("absent.json"));
  ASSERT_FALSE(missing);
  // A missing file's error includes its path.
  EXPECT_NE(missing.error().find(Path("absent.json")), std::string::npos) << missing.error();
}

// The key's stored form and the reading refusals, pinned byte for byte.
TEST_F(KeystoreTest, KeyBytesAndRefusalTexts) {
  // An empty key still writes id, created_at and public_hex, but leaves out empty retired_at and
  // private_hex; members come in a fixed order.
  EXPECT_EQ(protocol::Marshal(Key{}.ToJSON()), R"({"id":"","created_at":"","public_hex":""})");
  Key full{"key_a", "2025-01-01T00:00:00Z", "2025-02-01T00:00:00Z", "ab", "cd"};
  EXPECT_EQ(protocol::Marshal(full.ToJSON()),
            R"({"id":"key_a","created_at":"2025-01-01T00:00:00Z",)"
            R"("retired_at":"2025-02-01T00:00:00Z","public_hex":"ab","private_hex":"cd"})");
  auto back = Key::FromJSON(full.ToJSON());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, full);
  // A null JSON value reads as a default Key rather than an error.
  auto null_key = Key::FromJSON(protocol::Json(nullptr));
  ASSERT_TRUE(null_key) << null_key.error();
  EXPECT_EQ(*null_key, Key{});

  struct Case {
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {R"({"primary":"k","keys":5})", R"(keystore parse: "keys" must be a JSON array)"},
      {R"({"primary":"k","keys":[7]})", "keystore parse: key must be a JSON object"},
      {R"({"primary":"k","keys":[{"public_hex":7}]})",
       R"(keystore parse: json: cannot unmarshal number 7 into field "public_hex" of type string)"},
      {R"({"primary":1,"keys":[{}]})",
       R"(keystore parse: json: cannot unmarshal number 1 into field "primary" of type string)"},
      {R"([1,2])", "keystore parse: keystore must be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    auto store = Store::Open(Write(c.content));
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), c.want);
  }
}

TEST_F(KeystoreTest, OpenMatchesMemberNamesWithoutCaseAndSkipsUnknownOnes) {
  // Member names match regardless of case, and unknown members such as comment and extra are
  // skipped; the key still signs to the expected signature.
  auto store = Store::Open(Write(
      std::string(R"({"PRIMARY":"key_a","comment":"x","Keys":[)") +
      R"({"ID":"key_a","Created_At":"2025-01-01T00:00:00Z","extra":[1],)" + R"("Public_Hex":")" +
      kPublicHex + R"(","PRIVATE_HEX":")" + kSeedHex + kPublicHex + R"("}]})"));
  ASSERT_TRUE(store) << store.error();
  auto sig = (*store)->Sign(kLink);
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_EQ(sig->Signature, kLinkSig);
}

}  // namespace
}  // namespace vellicor::provenance
