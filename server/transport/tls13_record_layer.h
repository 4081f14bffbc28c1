// The records of a TLS 1.3 connection once OpenSSL has done its handshake:
// the stream hands the connection's traffic secrets over and frees OpenSSL's
// objects, and from then on reads and writes records here, on the socket
// directly. What it keeps per connection is the two directions' keys; a
// record begun but not complete, plain text read but not handed out yet, and
// encrypted bytes the kernel did not take exist only while they are there.
//
// After the handshake a TLS 1.3 peer may send application data, alerts and
// key updates, nothing else: all of these are handled here, and anything
// else ends the stream with the alert the protocol names.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "asio_loop.h"
#include "tls13_keys.h"
#include "tls_stream.h"

namespace koru {

class Tls13RecordLayer {
 public:
  // fd stays the caller's to close. The keys are installed by the caller.
  explicit Tls13RecordLayer(int fd);
  ~Tls13RecordLayer();
  Tls13RecordLayer(const Tls13RecordLayer&) = delete;
  Tls13RecordLayer& operator=(const Tls13RecordLayer&) = delete;

  Tls13Keys& ReadKeys() { return read_; }
  Tls13Keys& WriteKeys() { return write_; }

  // The same contracts as TlsStream's calls of the same names.
  TlsResult Read(char* data, std::size_t size, std::size_t& got);
  bool Buffered() const { return plainAt_ < plain_.size() || moreAtHand_; }
  TlsResult Send(const iovec* parts, std::size_t count, std::size_t& taken);
  TlsResult Drain();
  bool Owes() const { return owedAt_ < owed_.size(); }
  TlsResult Shutdown();

  const error_code& Error() const { return error_; }

 private:
  enum class Opened : uint8_t { Plain, Control, Closed, Failed };

  Opened OpenRecord(uint8_t* record, std::size_t bodySize, std::size_t& plainAt, uint8_t* plainOut);
  Opened TakeHandshake(const uint8_t* bytes, std::size_t size);
  Opened Fail(int reason, uint8_t alert);
  TlsResult HandOut(char* data, std::size_t size, const uint8_t* plain, std::size_t plainSize,
                    std::size_t& got);

  // Seals one record of the given inner type into out; its size on the wire
  // (0: sealing failed).
  std::size_t SealRecord(uint8_t type, const void* plain, std::size_t size, uint8_t* out);
  std::size_t SealControl(uint8_t type, const uint8_t* body, std::size_t size, uint8_t* out);
  TlsResult SendControl(uint8_t type, const uint8_t* body, std::size_t size);
  TlsResult Push(const uint8_t* bytes, std::size_t size, std::size_t& sent);
  // Writes bytes, keeping what the kernel did not take; WantWrite then.
  TlsResult Write(const uint8_t* bytes, std::size_t size);

  void Keep(std::string& buffer, const void* bytes, std::size_t size);
  void Release(std::string& buffer);

  int fd_;
  Tls13Keys read_;
  Tls13Keys write_;
  std::string partial_;  // a record begun, not complete
  std::string plain_;    // plain text read and not handed out yet, from plainAt_
  std::size_t plainAt_ = 0;
  std::string owed_;  // sealed bytes the kernel did not take, from owedAt_
  std::size_t owedAt_ = 0;
  uint8_t handshake_[5] = {};  // a key update in pieces
  uint8_t handshakeSize_ = 0;
  uint32_t recordsWithoutText_ = 0;  // in a row
  bool updateOwed_ = false;          // the peer asked for our key update
  bool moreAtHand_ = false;          // reading stopped before the socket was empty
  bool peerClosed_ = false;          // close_notify came
  bool failed_ = false;
  bool closeSent_ = false;  // our close_notify (or a fatal alert) is sealed
  error_code error_;
};

}  // namespace koru
