#include "tls13_keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <cstring>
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

const EVP_MD* DigestOf(Tls13Suite suite) {
  return suite == Tls13Suite::Aes256Gcm ? EVP_sha384() : EVP_sha256();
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
  uint8_t block[EVP_MAX_MD_SIZE];
  unsigned int blockSize = 0;
  if (!HMAC(DigestOf(suite), secret, static_cast<int>(secretSize), info, at, block, &blockSize) ||
      blockSize < size) {
    return false;
  }
  std::memcpy(out, block, size);
  OPENSSL_cleanse(block, sizeof block);
  return true;
}

std::atomic<uint64_t> lastKeyId{0};

// A thread's cipher context for one suite and direction, and which key it holds.
struct ThreadCipher {
  ~ThreadCipher() {
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(cipher);
  }
  EVP_CIPHER* cipher = nullptr;
  EVP_CIPHER_CTX* context = nullptr;
  uint64_t keyId = 0;
};

thread_local ThreadCipher threadCiphers[std::size(kSuites)][2];

// The thread's context for the suite, set up for a record under the key
// (given again only when the context holds another) with the nonce.
EVP_CIPHER_CTX* Prepare(Tls13Suite suite, bool encrypt, uint64_t keyId, const uint8_t* key,
                        const uint8_t* nonce) {
  ThreadCipher& slot = threadCiphers[static_cast<std::size_t>(suite)][encrypt ? 1 : 0];
  if (!slot.context) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, FactsOf(suite).cipher, nullptr);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (!cipher || !context ||
        EVP_CipherInit_ex(context, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1) {
      EVP_CIPHER_CTX_free(context);
      EVP_CIPHER_free(cipher);
      return nullptr;
    }
    slot.cipher = cipher;
    slot.context = context;
  }
  const bool fresh = slot.keyId != keyId;
  slot.keyId = 0;  // unknown until the call succeeds
  if (EVP_CipherInit_ex(slot.context, nullptr, nullptr, fresh ? key : nullptr, nonce, encrypt ? 1 : 0) != 1)
    return nullptr;
  slot.keyId = keyId;
  return slot.context;
}

}  // namespace

std::optional<Tls13Suite> Tls13SuiteOf(uint32_t cipherId) {
  switch (cipherId & 0xFFFF) {
    case 0x1301:
      return Tls13Suite::Aes128Gcm;
    case 0x1302:
      return Tls13Suite::Aes256Gcm;
    case 0x1303:
      return Tls13Suite::Chacha20Poly1305;
    default:
      return std::nullopt;
  }
}

std::size_t Tls13SecretSize(Tls13Suite suite) {
  return suite == Tls13Suite::Aes256Gcm ? 48 : 32;
}

Tls13Keys::~Tls13Keys() {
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
  EVP_CIPHER_CTX* context = Prepare(suite_, true, keyId_, key_, nonce);
  if (!context) return false;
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
  EVP_CIPHER_CTX* context = Prepare(suite_, false, keyId_, key_, nonce);
  if (!context) return false;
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
