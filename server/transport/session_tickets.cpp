#include "session_tickets.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>

namespace koru {

namespace {

struct TicketKey {
  unsigned char name[16];
  unsigned char cipher[32];  // AES-256-CBC
  unsigned char mac[32];     // HMAC-SHA256
  bool ready = false;
};

// The key tickets are sealed with now, and the one before it.
struct TicketKeys {
  TicketKey current;
  TicketKey previous;
  std::chrono::steady_clock::time_point madeAt;

  ~TicketKeys() { OPENSSL_cleanse(this, sizeof *this); }

  // A new current key when the one in use has served its time.
  bool Refresh() {
    const auto now = std::chrono::steady_clock::now();
    if (current.ready && now - madeAt < kTicketKeyLifetime) return true;
    TicketKey fresh;
    if (RAND_bytes(fresh.name, sizeof fresh.name) != 1 ||
        RAND_priv_bytes(fresh.cipher, sizeof fresh.cipher) != 1 ||
        RAND_priv_bytes(fresh.mac, sizeof fresh.mac) != 1)
      return current.ready;  // keep the old one rather than none
    fresh.ready = true;
    previous = current;
    current = fresh;
    OPENSSL_cleanse(&fresh, sizeof fresh);
    madeAt = now;
    return true;
  }

  const TicketKey* Find(const unsigned char* name) const {
    for (const TicketKey* key : {&current, &previous})
      if (key->ready && std::memcmp(key->name, name, sizeof key->name) == 0) return key;
    return nullptr;
  }
};

TicketKeys& Keys() {
  static TicketKeys keys;  // the loop's thread is the only one that makes or opens tickets
  return keys;
}

bool SetMacKey(EVP_MAC_CTX* mac, const TicketKey& key) {
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(
                             OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key.mac), sizeof key.mac),
                         OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  return EVP_MAC_CTX_set_params(mac, params) == 1;
}

// OpenSSL's ticket callback: 1 sealed or opened, 2 opened with the key before
// (the client gets a new ticket), 0 not ours (a full handshake), -1 failure.
int TicketCallback(SSL*, unsigned char name[16], unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
                   int sealing) {
  TicketKeys& keys = Keys();
  if (sealing) {
    if (!keys.Refresh()) return -1;
    const TicketKey& key = keys.current;
    if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) != 1) return -1;
    std::memcpy(name, key.name, sizeof key.name);
    if (EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.cipher, iv) != 1) return -1;
    return SetMacKey(mac, key) ? 1 : -1;
  }
  keys.Refresh();
  const TicketKey* key = keys.Find(name);
  if (!key) return 0;
  if (EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key->cipher, iv) != 1) return -1;
  if (!SetMacKey(mac, *key)) return -1;
  return key == &keys.current ? 1 : 2;
}

}  // namespace

void UseRotatingTicketKeys(SSL_CTX* context) {
  SSL_CTX_set_tlsext_ticket_key_evp_cb(context, TicketCallback);
  // A ticket is good for as long as its key is sure to be taken.
  SSL_CTX_set_timeout(context, static_cast<long>(std::chrono::seconds(kTicketKeyLifetime).count()));
}

}  // namespace koru
