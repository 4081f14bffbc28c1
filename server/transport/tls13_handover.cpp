#include "tls13_handover.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string_view>

namespace koru {

namespace {

int TraceIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

HandshakeTrace* TraceOf(const SSL* ssl) {
  return static_cast<HandshakeTrace*>(SSL_get_ex_data(ssl, TraceIndex()));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// hex into out; the bytes, or 0 when it is not a secret's worth of hex.
uint8_t Unhex(std::string_view hex, uint8_t* out) {
  if (hex.size() % 2 != 0 || hex.size() / 2 > kTls13MaxSecret) return 0;
  for (std::size_t i = 0; i < hex.size() / 2; ++i) {
    const int high = HexDigit(hex[2 * i]);
    const int low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return 0;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return static_cast<uint8_t>(hex.size() / 2);
}

// OpenSSL's line: the secret's label, the client's random, the secret, in hex.
void OnSecret(const SSL* ssl, const char* line) {
  HandshakeTrace* trace = TraceOf(ssl);
  if (!trace) return;
  const std::string_view text(line);
  const std::size_t first = text.find(' ');
  const std::size_t second = text.find(' ', first == std::string_view::npos ? first : first + 1);
  if (second == std::string_view::npos) return;
  const std::string_view label = text.substr(0, first);
  const std::string_view secret = text.substr(second + 1);
  if (label == "CLIENT_TRAFFIC_SECRET_0") trace->clientSecretSize = Unhex(secret, trace->clientSecret);
  if (label == "SERVER_TRAFFIC_SECRET_0") trace->serverSecretSize = Unhex(secret, trace->serverSecret);
}

// Counts the records after the client's Finished: its own record is read
// before the message is seen, so it is not counted.
void OnMessage(int writing, int, int contentType, const void* bytes, std::size_t size, SSL* ssl, void*) {
  HandshakeTrace* trace = TraceOf(ssl);
  if (!trace) return;
  if (contentType == SSL3_RT_HEADER && trace->clientFinished) {
    ++(writing ? trace->writtenSinceFinished : trace->readSinceFinished);
  } else if (contentType == SSL3_RT_HANDSHAKE && !writing && size > 0 &&
             *static_cast<const uint8_t*>(bytes) == SSL3_MT_FINISHED) {
    trace->clientFinished = true;
  }
}

}  // namespace

HandshakeTrace::~HandshakeTrace() {
  OPENSSL_cleanse(clientSecret, sizeof clientSecret);
  OPENSSL_cleanse(serverSecret, sizeof serverSecret);
}

void TraceHandshakes(SSL_CTX* context) {
  SSL_CTX_set_keylog_callback(context, OnSecret);
}

void WatchHandshake(SSL* ssl, HandshakeTrace* trace) {
  SSL_set_ex_data(ssl, TraceIndex(), trace);
  SSL_set_msg_callback(ssl, OnMessage);
  // Records are taken from the socket one at a time, so that none is left in
  // OpenSSL's buffer once the handshake is done.
  SSL_set_read_ahead(ssl, 0);
}

std::unique_ptr<Tls13RecordLayer> TakeOverRecords(SSL* ssl, HandshakeTrace& trace) {
  SSL_set_ex_data(ssl, TraceIndex(), nullptr);
  SSL_set_msg_callback(ssl, nullptr);
  std::unique_ptr<Tls13RecordLayer> records;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  Tls13Suite suite{};
  if (SSL_version(ssl) == TLS1_3_VERSION && cipher && Tls13SuiteOf(SSL_CIPHER_get_id(cipher), suite) &&
      trace.clientFinished && trace.readSinceFinished == 0 && SSL_has_pending(ssl) == 0 &&
      SSL_want(ssl) == SSL_NOTHING) {
    records = std::make_unique<Tls13RecordLayer>(SSL_get_fd(ssl));
    if (!records->ReadKeys().Install(suite, trace.clientSecret, trace.clientSecretSize, 0) ||
        !records->WriteKeys().Install(suite, trace.serverSecret, trace.serverSecretSize,
                                      trace.writtenSinceFinished)) {
      records.reset();
    }
  }
  OPENSSL_cleanse(trace.clientSecret, sizeof trace.clientSecret);
  OPENSSL_cleanse(trace.serverSecret, sizeof trace.serverSecret);
  return records;
}

}  // namespace koru
