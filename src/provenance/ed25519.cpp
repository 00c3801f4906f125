/*
 * Implements the Ed25519 helpers on OpenSSL's EVP interface. Every key and context is owned by a
 * unique_ptr deleter, so each early return frees it. A key pair is derived from a seed, and the
 * 64-byte private form is the seed followed by the derived public key. Ed25519Signer builds the
 * OpenSSL key once and keeps one shared, mutex-guarded context that each Sign call re-initialises;
 * Ed25519Sign is a one-shot wrapper over it. Verification builds a fresh key and context per call
 * and turns every failure into false.
 */
#include "provenance/ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <mutex>

#include "base/random.h"

namespace vellicor::provenance {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Takes the earliest queued OpenSSL error and empties the queue, so a later failure does not
// report a stale reason; with nothing queued the message ends in "unknown error".
std::string OpenSSLError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return std::string(what) + ": " + (reason != nullptr ? reason : "unknown error");
}

}  // namespace

base::Result<Ed25519KeyPair> Ed25519FromSeed(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) return std::unexpected("ed25519 seed must be 32 bytes");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(seed), seed.size()));
  if (!key) return std::unexpected(OpenSSLError("ed25519 key"));
  std::string pub(kEd25519PublicKeySize, '\0');
  // OpenSSL writes the public key into pub and sets len to the bytes written; any count other than
  // 32 is treated as a failure.
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) !=
          1 ||
      len != kEd25519PublicKeySize) {
    return std::unexpected(OpenSSLError("ed25519 public key"));
  }
  // For a 32-byte seed S the result is Private = S followed by Public, 64 bytes, matching
  // kEd25519PrivateKeySize.
  Ed25519KeyPair pair;
  pair.Private.reserve(kEd25519PrivateKeySize);
  pair.Private.append(seed);
  pair.Private.append(pub);
  pair.Public = std::move(pub);
  return pair;
}

base::Result<Ed25519KeyPair> GenerateEd25519() {
  auto seed = base::RandomBytes(kEd25519SeedSize);
  if (!seed) return std::unexpected(seed.error());
  return Ed25519FromSeed(*seed);
}

// Held through a shared_ptr, so copies of a signer share one key, one context and the mutex that
// serialises use of that context.
struct Ed25519Signer::Handle {
  Pkey key;
  // One signing context, re-initialised for each signature: cheaper than a new one per call.
  std::mutex mu;
  MdCtx ctx;
};

base::Result<Ed25519Signer> Ed25519Signer::Create(std::string_view private_key) {
  if (private_key.size() != kEd25519PrivateKeySize) {
    return std::unexpected("ed25519 private key must be 64 bytes");
  }
  // Only the first 32 bytes (the seed) are handed to OpenSSL; the public half of the private key
  // is not read.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(private_key),
                                        kEd25519SeedSize));
  if (!key) return std::unexpected(OpenSSLError("ed25519 key"));
  auto h = std::make_shared<Handle>();
  h->key = std::move(key);
  h->ctx.reset(EVP_MD_CTX_new());
  if (!h->ctx) return std::unexpected(OpenSSLError("ed25519 sign"));
  return Ed25519Signer(std::move(h));
}

base::Result<std::string> Ed25519Signer::Sign(std::string_view message) const {
  std::lock_guard<std::mutex> lock(h_->mu);
  EVP_MD_CTX* ctx = h_->ctx.get();
  // Ed25519 takes no digest, hence the null digest argument; the context is re-initialised with
  // the key before each one-shot sign.
  if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, h_->key.get()) != 1) {
    return std::unexpected(OpenSSLError("ed25519 sign"));
  }
  std::string sig(kEd25519SignatureSize, '\0');
  size_t len = sig.size();
  if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, Bytes(message),
                     message.size()) != 1 ||
      len != kEd25519SignatureSize) {
    return std::unexpected(OpenSSLError("ed25519 sign"));
  }
  return sig;
}

base::Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message) {
  auto signer = Ed25519Signer::Create(private_key);
  if (!signer) return std::unexpected(signer.error());
  return signer->Sign(message);
}

bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(public_key), public_key.size()));
  if (!key) {
    // A malformed key leaves an entry in OpenSSL's error queue; clearing it keeps it out of a
    // later OpenSSLError message.
    ERR_clear_error();
    return false;
  }
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(message),
                             message.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace vellicor::provenance
