// The hand-over of a TLS 1.3 connection from OpenSSL, which does the
// handshake, to our record layer, which carries the records after it.
// During the handshake OpenSSL tells, through its callbacks, the traffic
// secrets it derives (kept in memory only, never logged, and wiped once
// handed over) and which records it reads and writes after the client's
// Finished, so that the sequence numbers of both directions are known when
// it is done: the session tickets it sends last are under the new key.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>

#include "tls13_keys.h"
#include "tls13_record_layer.h"

namespace koru {

struct HandshakeTrace {
  ~HandshakeTrace();
  uint8_t clientSecret[kTls13MaxSecret] = {};
  uint8_t serverSecret[kTls13MaxSecret] = {};
  uint8_t clientSecretSize = 0;
  uint8_t serverSecretSize = 0;
  bool clientFinished = false;
  uint32_t readSinceFinished = 0;     // records
  uint32_t writtenSinceFinished = 0;  // records
};

// Makes the context's handshakes tell their secrets to their traces.
void TraceHandshakes(SSL_CTX* context);
// Follows one connection's handshake into trace, which must outlive it.
void WatchHandshake(SSL* ssl, HandshakeTrace* trace);

// The record layer for a connection whose handshake is done, or none when it
// cannot take over: another version or suite, or OpenSSL holds bytes it has
// not handed out. The trace's secrets are wiped either way.
std::unique_ptr<Tls13RecordLayer> TakeOverRecords(SSL* ssl, HandshakeTrace& trace);

}  // namespace koru
