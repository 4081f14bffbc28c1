// One direction of a TLS 1.3 connection's record protection: the traffic
// secret, the key and nonce derived from it, and the record sequence number.
// What we send goes out a record per receiver (a room's text to each of its
// members): the sealing side keeps a cipher context of its own, made at its
// first record (1.1 KB), so that a record costs no key setup. Clients send
// little: records are opened with the thread's context, loaded with the
// connection's key when a record of it comes. An idle connection costs about
// 1.4 KB here, where OpenSSL's objects cost fourteen.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

struct evp_cipher_ctx_st;

namespace koru {

enum class Tls13Suite : uint8_t { Aes128Gcm, Aes256Gcm, Chacha20Poly1305 };

// The suite of OpenSSL's cipher id (SSL_CIPHER_get_id); false for any other.
bool Tls13SuiteOf(uint32_t cipherId, Tls13Suite& suite);
// The size of the suite's hash, which is the size of its traffic secrets.
std::size_t Tls13SecretSize(Tls13Suite suite);

inline constexpr std::size_t kTls13HeaderSize = 5;
inline constexpr std::size_t kTls13TagSize = 16;
inline constexpr std::size_t kTls13MaxSecret = 48;

class Tls13Keys {
 public:
  Tls13Keys() = default;
  ~Tls13Keys();
  Tls13Keys(const Tls13Keys&) = delete;
  Tls13Keys& operator=(const Tls13Keys&) = delete;

  // The keys of a traffic secret, starting at the given record number. False
  // when the secret does not fit the suite or the derivation failed.
  bool Install(Tls13Suite suite, const uint8_t* secret, std::size_t size, uint64_t sequence);
  // The next generation of the secret, after a key update; records count from 0.
  bool Update();

  // Encrypts the record's plain text, given in pieces, into out followed by
  // the tag; header (the record's 5 bytes, its length included) is
  // authenticated with it. Moves on to the next record.
  bool Seal(const uint8_t* header, const iovec* pieces, std::size_t count, uint8_t* out);
  // Decrypts a record's body in place: size bytes, the tag last. Moves on to
  // the next record only when the body was authentic.
  bool Open(const uint8_t* header, uint8_t* body, std::size_t size);

  uint64_t Sequence() const { return sequence_; }

 private:
  bool Derive();
  void Nonce(uint8_t* nonce) const;

  uint8_t secret_[kTls13MaxSecret] = {};
  uint8_t key_[32] = {};
  uint8_t iv_[12] = {};
  uint64_t sequence_ = 0;
  // Names this key among all keys the process ever derived, so that a
  // thread's cipher context knows whether it holds it already.
  uint64_t keyId_ = 0;
  evp_cipher_ctx_st* sealer_ = nullptr;  // made at the first Seal
  uint64_t sealerKeyId_ = 0;             // the key it holds
  Tls13Suite suite_ = Tls13Suite::Aes128Gcm;
};

}  // namespace koru
