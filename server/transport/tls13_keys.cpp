#include "tls13_keys.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string_view>

namespace koru {

namespace {

struct SuiteFacts {
  const char* cipher;  // OpenSSL's name of the AEAD
  const char* digest;  // of the key schedule's hash
  std::size_t keySize;
};

constexpr SuiteFacts kSuites[] = {
    {"AES-128-GCM", "SHA256", 16},
    {"AES-256-GCM", "SHA384", 32},
    {"ChaCha20-Poly1305", "SHA256", 32},
};

const SuiteFacts& FactsOf(Tls13Suite suite) {
  return kSuites[static_cast<std::size_t>(suite)];
}

// The thread's HMAC context of the suite's hash: fetching the algorithms
// anew for every derivation would cost three times the derivation itself.
EVP_MAC_CTX* HmacOf(Tls13Suite suite) {
  thread_local std::unique_ptr<EVP_MAC_CTX, void (*)(EVP_MAC_CTX*)> contexts[2] = {
      {nullptr, EVP_MAC_CTX_free}, {nullptr, EVP_MAC_CTX_free}};
  auto& context = contexts[suite == Tls13Suite::Aes256Gcm ? 1 : 0];
  if (!context) {
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    context.reset(hmac ? EVP_MAC_CTX_new(hmac) : nullptr);
    EVP_MAC_free(hmac);  // the context keeps its own reference
    OSSL_PARAM digest[] = {
        OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(FactsOf(suite).digest), 0),
        OSSL_PARAM_construct_end()};
    if (context && EVP_MAC_CTX_set_params(context.get(), digest) != 1) context.reset();
  }
  return context.get();
}

// HKDF-Expand-Label with an empty context, for outputs no longer than the
// hash, which take a single HMAC block.
bool ExpandLabel(Tls13Suite suite, const uint8_t* secret, std::size_t secretSize, std::string_view label,
                 uint8_t* out, std::size_t size) {
  constexpr std::string_view kPrefix = "tls13 ";
  uint8_t info[2 + 1 + 32 + 1 + 1];
  std::size_t at = 0;
  info[at++] = static_cast<uint8_t>(size >> 8);
  info[at++] = static_cast<uint8_t>(size);
  info[at++] = static_cast<uint8_t>(kPrefix.size() + label.size());
  std::memcpy(info + at, kPrefix.data(), kPrefix.size());
  at += kPrefix.size();
  std::memcpy(info + at, label.data(), label.size());
  at += label.size();
  info[at++] = 0;  // the context's length
  info[at++] = 1;  // the first (and only) block
  EVP_MAC_CTX* hmac = HmacOf(suite);
  uint8_t block[EVP_MAX_MD_SIZE];
  std::size_t blockSize = 0;
  if (!hmac || EVP_MAC_init(hmac, secret, secretSize, nullptr) != 1 || EVP_MAC_update(hmac, info, at) != 1 ||
      EVP_MAC_final(hmac, block, &blockSize, sizeof block) != 1 || blockSize < size) {
    return false;
  }
  std::memcpy(out, block, size);
  OPENSSL_cleanse(block, sizeof block);
  return true;
}

// The thread's copy of the suite's AEAD, fetched once.
const EVP_CIPHER* CipherOf(Tls13Suite suite) {
  thread_local std::unique_ptr<EVP_CIPHER, void (*)(EVP_CIPHER*)> ciphers[std::size(kSuites)] = {
      {nullptr, EVP_CIPHER_free}, {nullptr, EVP_CIPHER_free}, {nullptr, EVP_CIPHER_free}};
  auto& cipher = ciphers[static_cast<std::size_t>(suite)];
  if (!cipher) cipher.reset(EVP_CIPHER_fetch(nullptr, FactsOf(suite).cipher, nullptr));
  return cipher.get();
}

// Sets context up for a record with the nonce, under the key unless the
// context holds it already (loaded names the key it holds: 0 for none).
bool Load(EVP_CIPHER_CTX* context, uint64_t& loaded, uint64_t keyId, const uint8_t* key, const uint8_t* nonce,
          bool encrypt) {
  const bool fresh = loaded != keyId;
  loaded = 0;  // unknown until the call succeeds
  if (EVP_CipherInit_ex(context, nullptr, nullptr, fresh ? key : nullptr, nonce, encrypt ? 1 : 0) != 1)
    return false;
  loaded = keyId;
  return true;
}

// A new context for the suite's AEAD, in the given direction, with no key yet.
EVP_CIPHER_CTX* NewContext(Tls13Suite suite, bool encrypt) {
  const EVP_CIPHER* cipher = CipherOf(suite);
  EVP_CIPHER_CTX* context = cipher ? EVP_CIPHER_CTX_new() : nullptr;
  if (context && EVP_CipherInit_ex(context, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(context);
    return nullptr;
  }
  return context;
}

std::atomic<uint64_t> lastKeyId{0};

// The thread's context for opening records of the suite, and which key it holds.
struct Opener {
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> context{nullptr, EVP_CIPHER_CTX_free};
  uint64_t keyId = 0;
};
thread_local Opener openers[std::size(kSuites)];

}  // namespace

bool Tls13SuiteOf(uint32_t cipherId, Tls13Suite& suite) {
  switch (cipherId & 0xFFFF) {
    case 0x1301:
      suite = Tls13Suite::Aes128Gcm;
      return true;
    case 0x1302:
      suite = Tls13Suite::Aes256Gcm;
      return true;
    case 0x1303:
      suite = Tls13Suite::Chacha20Poly1305;
      return true;
    default:
      return false;
  }
}

std::size_t Tls13SecretSize(Tls13Suite suite) {
  return suite == Tls13Suite::Aes256Gcm ? 48 : 32;
}

Tls13Keys::~Tls13Keys() {
  EVP_CIPHER_CTX_free(sealer_);
  OPENSSL_cleanse(secret_, sizeof secret_);
  OPENSSL_cleanse(key_, sizeof key_);
}

bool Tls13Keys::Install(Tls13Suite suite, const uint8_t* secret, std::size_t size, uint64_t sequence) {
  if (size != Tls13SecretSize(suite)) return false;
  suite_ = suite;
  std::memcpy(secret_, secret, size);
  sequence_ = sequence;
  return Derive();
}

bool Tls13Keys::Update() {
  const std::size_t size = Tls13SecretSize(suite_);
  uint8_t next[kTls13MaxSecret];
  if (!ExpandLabel(suite_, secret_, size, "traffic upd", next, size)) return false;
  std::memcpy(secret_, next, size);
  OPENSSL_cleanse(next, sizeof next);
  sequence_ = 0;
  return Derive();
}

bool Tls13Keys::Derive() {
  const std::size_t size = Tls13SecretSize(suite_);
  keyId_ = lastKeyId.fetch_add(1, std::memory_order_relaxed) + 1;
  return ExpandLabel(suite_, secret_, size, "key", key_, FactsOf(suite_).keySize) &&
         ExpandLabel(suite_, secret_, size, "iv", iv_, sizeof iv_);
}

// The record's nonce: the key's IV with the sequence number in its last bytes.
void Tls13Keys::Nonce(uint8_t* nonce) const {
  std::memcpy(nonce, iv_, sizeof iv_);
  for (int i = 0; i < 8; ++i) nonce[sizeof iv_ - 1 - i] ^= static_cast<uint8_t>(sequence_ >> (8 * i));
}

bool Tls13Keys::Seal(const uint8_t* header, const iovec* pieces, std::size_t count, uint8_t* out) {
  uint8_t nonce[sizeof iv_];
  Nonce(nonce);
  if (!sealer_ && !(sealer_ = NewContext(suite_, true))) return false;
  if (!Load(sealer_, sealerKeyId_, keyId_, key_, nonce, true)) return false;
  EVP_CIPHER_CTX* context = sealer_;
  int size = 0;
  if (EVP_EncryptUpdate(context, nullptr, &size, header, kTls13HeaderSize) != 1) return false;
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (pieces[i].iov_len == 0) continue;
    if (EVP_EncryptUpdate(context, out + at, &size, static_cast<const uint8_t*>(pieces[i].iov_base),
                          static_cast<int>(pieces[i].iov_len)) != 1) {
      return false;
    }
    at += static_cast<std::size_t>(size);
  }
  if (EVP_EncryptFinal_ex(context, out + at, &size) != 1) return false;
  at += static_cast<std::size_t>(size);
  if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, kTls13TagSize, out + at) != 1) return false;
  ++sequence_;
  return true;
}

bool Tls13Keys::Open(const uint8_t* header, uint8_t* body, std::size_t size) {
  if (size < kTls13TagSize) return false;
  uint8_t nonce[sizeof iv_];
  Nonce(nonce);
  Opener& opener = openers[static_cast<std::size_t>(suite_)];
  if (!opener.context) opener.context.reset(NewContext(suite_, false));
  if (!opener.context || !Load(opener.context.get(), opener.keyId, keyId_, key_, nonce, false)) return false;
  EVP_CIPHER_CTX* context = opener.context.get();
  const std::size_t textSize = size - kTls13TagSize;
  int out = 0;
  uint8_t tail[32];
  if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, kTls13TagSize, body + textSize) != 1 ||
      EVP_DecryptUpdate(context, nullptr, &out, header, kTls13HeaderSize) != 1 ||
      EVP_DecryptUpdate(context, body, &out, body, static_cast<int>(textSize)) != 1 ||
      EVP_DecryptFinal_ex(context, tail, &out) != 1) {
    return false;
  }
  ++sequence_;
  return true;
}

}  // namespace koru
