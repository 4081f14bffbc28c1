#include "tls13_record_layer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstring>

#include "tls_footprint.h"

namespace koru {

namespace {

constexpr std::size_t kMaxPlain = kTlsRecordPayload;
constexpr std::size_t kMaxBody = kMaxPlain + 256;  // the most a peer may add: padding, type, tag
constexpr std::size_t kMaxWire = kTls13HeaderSize + kMaxBody;
// A control record of ours (a key update, an alert) on the wire, at most.
constexpr std::size_t kMaxControlWire = kTls13HeaderSize + 5 + 1 + kTls13TagSize;

// Reads that bring no plain text (key updates only) before others get their turn.
constexpr int kMaxReadsWithoutText = 16;
// Records in a row that carry no text (key updates, empty records): each costs
// us the work of a record, a key update far more than its 27 bytes. No honest
// peer sends many; one that does is cut off.
constexpr uint32_t kMaxRecordsWithoutText = 16;
// AES-GCM stays safe for 2^24.5 records under one key: we renew ours sooner.
constexpr uint64_t kRecordsPerKey = uint64_t{1} << 24;

constexpr uint8_t kAlert = 21;
constexpr uint8_t kHandshake = 22;
constexpr uint8_t kApplicationData = 23;
constexpr uint8_t kKeyUpdate = 24;
// Ours: type, three bytes of length, and not asking for the peer's.
constexpr uint8_t kOurKeyUpdate[5] = {kKeyUpdate, 0, 0, 1, 0};

constexpr uint8_t kCloseNotify = 0;
constexpr uint8_t kUnexpectedMessage = 10;
constexpr uint8_t kBadRecordMac = 20;
constexpr uint8_t kRecordOverflow = 22;
constexpr uint8_t kIllegalParameter = 47;
constexpr uint8_t kDecodeError = 50;
constexpr uint8_t kInternalError = 80;
constexpr uint8_t kUserCanceled = 90;

// Every connection shares these: nothing stays in them between two calls.
uint8_t readSpace[2 * kMaxWire];
uint8_t writeSpace[4 * kMaxWire];
uint8_t stagedPlain[kMaxPlain];

error_code SslError(int reason) {
  return error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)), asio::error::get_ssl_category());
}

}  // namespace

// Counted with what TLS holds, for the server's memory limit.
Tls13RecordLayer::Tls13RecordLayer(int fd) : fd_(fd) {
  NoteTlsBytes(sizeof *this);
}

Tls13RecordLayer::~Tls13RecordLayer() {
  NoteTlsBytes(-static_cast<std::ptrdiff_t>(sizeof *this));
  Release(partial_);
  Release(plain_);
  Release(owed_);
}

void Tls13RecordLayer::Keep(std::string& buffer, const void* bytes, std::size_t size) {
  if (size == 0) return Release(buffer);
  const std::size_t before = buffer.capacity();
  buffer.assign(static_cast<const char*>(bytes), size);
  NoteTlsBytes(static_cast<std::ptrdiff_t>(buffer.capacity()) - static_cast<std::ptrdiff_t>(before));
}

void Tls13RecordLayer::Release(std::string& buffer) {
  if (buffer.capacity() == 0) return;
  NoteTlsBytes(-static_cast<std::ptrdiff_t>(buffer.capacity()));
  std::string().swap(buffer);
}

// The stream is broken: the peer is told why, once and as far as the socket
// takes it at once.
Tls13RecordLayer::Opened Tls13RecordLayer::Fail(int reason, uint8_t alert) {
  failed_ = true;
  error_ = SslError(reason);
  if (!closeSent_ && !Owes()) {
    closeSent_ = true;
    const uint8_t body[2] = {2, alert};  // fatal
    uint8_t record[kMaxControlWire];
    if (const std::size_t size = SealRecord(kAlert, body, sizeof body, record))
      (void)::send(fd_, record, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  return Opened::Failed;
}

TlsResult Tls13RecordLayer::HandOut(char* data, std::size_t size, const uint8_t* plain, std::size_t plainSize,
                                    std::size_t& got) {
  got = std::min(size, plainSize);
  std::memcpy(data, plain, got);
  Keep(plain_, plain + got, plainSize - got);
  plainAt_ = 0;
  return TlsResult::Done;
}

TlsResult Tls13RecordLayer::Read(char* data, std::size_t size, std::size_t& got) {
  got = 0;
  if (plainAt_ < plain_.size()) {
    got = std::min(size, plain_.size() - plainAt_);
    std::memcpy(data, plain_.data() + plainAt_, got);
    plainAt_ += got;
    if (plainAt_ == plain_.size()) {
      Release(plain_);
      plainAt_ = 0;
    }
    return TlsResult::Done;
  }
  if (peerClosed_) return TlsResult::Closed;
  if (failed_) return TlsResult::Failed;
  moreAtHand_ = false;
  // Never more than the caller asked for or one whole record, so that what is
  // not handed out at once stays within a record's plain text.
  const std::size_t limit = std::min(std::max(size, kMaxWire), sizeof readSpace);
  for (int round = 0; round < kMaxReadsWithoutText; ++round) {
    std::size_t have = partial_.size();
    std::memcpy(readSpace, partial_.data(), have);
    Release(partial_);
    const std::size_t room = limit - have;
    ssize_t received;
    do {
      received = ::recv(fd_, readSpace + have, room, MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Keep(partial_, readSpace, have);
      return TlsResult::WantRead;
    }
    if (received <= 0) {  // gone without close_notify, perhaps within a record
      failed_ = true;
      error_ =
          received == 0 ? error_code(asio::error::eof) : error_code(errno, boost::system::system_category());
      return TlsResult::Failed;
    }
    have += static_cast<std::size_t>(received);
    // Each complete record is opened where it lies, its plain text moved down
    // to the front: it is always shorter than what it came in.
    std::size_t at = 0;
    std::size_t plainSize = 0;
    while (have - at >= kTls13HeaderSize && !failed_ && !peerClosed_) {
      uint8_t* record = readSpace + at;
      const std::size_t body = std::size_t{record[3]} << 8 | record[4];
      if (record[0] != kApplicationData) {
        Fail(SSL_R_UNEXPECTED_RECORD, kUnexpectedMessage);
      } else if (body > kMaxBody) {
        Fail(SSL_R_ENCRYPTED_LENGTH_TOO_LONG, kRecordOverflow);
      } else if (have - at - kTls13HeaderSize >= body) {
        OpenRecord(record, body, plainSize, readSpace);
        at += kTls13HeaderSize + body;
        continue;
      }
      break;
    }
    if (!failed_ && !peerClosed_) Keep(partial_, readSpace + at, have - at);
    if (updateOwed_ && !Owes() && Drain() == TlsResult::Failed && plainSize == 0) return TlsResult::Failed;
    moreAtHand_ = static_cast<std::size_t>(received) == room;
    if (plainSize > 0) return HandOut(data, size, readSpace, plainSize, got);
    if (peerClosed_) return TlsResult::Closed;
    if (failed_) return TlsResult::Failed;
  }
  moreAtHand_ = true;  // nothing to hand out yet: Buffered() says to come back
  return TlsResult::Done;
}

Tls13RecordLayer::Opened Tls13RecordLayer::OpenRecord(uint8_t* record, std::size_t bodySize,
                                                      std::size_t& plainAt, uint8_t* plainOut) {
  uint8_t* body = record + kTls13HeaderSize;
  if (bodySize < kTls13TagSize + 1 || !read_.Open(record, body, bodySize))
    return Fail(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC, kBadRecordMac);
  // The inner type is the last byte that is not padding.
  std::size_t size = bodySize - kTls13TagSize;
  while (size > 0 && body[size - 1] == 0) --size;
  if (size == 0) return Fail(SSL_R_UNEXPECTED_MESSAGE, kUnexpectedMessage);
  const uint8_t type = body[--size];
  if (size > kMaxPlain) return Fail(SSL_R_DATA_LENGTH_TOO_LONG, kRecordOverflow);
  // A handshake message in pieces may not be interleaved with anything else.
  if (handshakeSize_ > 0 && type != kHandshake) return Fail(SSL_R_UNEXPECTED_MESSAGE, kUnexpectedMessage);
  if (type == kApplicationData && size > 0) {
    recordsWithoutText_ = 0;
  } else if (++recordsWithoutText_ > kMaxRecordsWithoutText) {
    return Fail(SSL_R_TOO_MANY_KEY_UPDATES, kUnexpectedMessage);
  }
  switch (type) {
    case kApplicationData:
      std::memmove(plainOut + plainAt, body, size);
      plainAt += size;
      return Opened::Plain;
    case kHandshake:
      return TakeHandshake(body, size);
    case kAlert:
      if (size != 2) return Fail(SSL_R_BAD_LENGTH, kDecodeError);
      if (body[1] == kCloseNotify) {
        peerClosed_ = true;
        return Opened::Closed;
      }
      if (body[1] == kUserCanceled) return Opened::Control;  // its close_notify follows
      failed_ = true;                                        // the peer's fatal alert: nothing goes back
      error_ = SslError(SSL_AD_REASON_OFFSET + body[1]);
      return Opened::Failed;
    default:
      return Fail(SSL_R_UNEXPECTED_RECORD, kUnexpectedMessage);
  }
}

// After the handshake a client may send one kind of handshake message: the
// key update (type, three bytes of length, whether ours is asked for too).
Tls13RecordLayer::Opened Tls13RecordLayer::TakeHandshake(const uint8_t* bytes, std::size_t size) {
  if (size == 0) return Fail(SSL_R_BAD_LENGTH, kDecodeError);
  for (std::size_t i = 0; i < size; ++i) {
    handshake_[handshakeSize_++] = bytes[i];
    if (handshakeSize_ == 4 &&
        (handshake_[0] != kKeyUpdate || handshake_[1] != 0 || handshake_[2] != 0 || handshake_[3] != 1)) {
      return Fail(SSL_R_UNEXPECTED_MESSAGE, kUnexpectedMessage);
    }
    if (handshakeSize_ < sizeof handshake_) continue;
    handshakeSize_ = 0;
    const uint8_t request = handshake_[4];
    if (request > 1) return Fail(SSL_R_BAD_KEY_UPDATE, kIllegalParameter);
    // What follows it in its record would be under the old key: not allowed.
    if (i + 1 != size) return Fail(SSL_R_NOT_ON_RECORD_BOUNDARY, kUnexpectedMessage);
    if (!read_.Update()) return Fail(ERR_R_INTERNAL_ERROR, kInternalError);
    // Asked for ours: one goes out before our next data, however many asked.
    if (request == 1) updateOwed_ = true;
  }
  return Opened::Control;
}

std::size_t Tls13RecordLayer::SealRecord(uint8_t type, const void* plain, std::size_t size, uint8_t* out) {
  const std::size_t body = size + 1 + kTls13TagSize;
  out[0] = kApplicationData;
  out[1] = 3;
  out[2] = 3;
  out[3] = static_cast<uint8_t>(body >> 8);
  out[4] = static_cast<uint8_t>(body);
  const iovec pieces[2] = {{const_cast<void*>(plain), size}, {&type, 1}};  // the inner type follows the text
  if (!write_.Seal(out, pieces, 2, out + kTls13HeaderSize)) return 0;
  return kTls13HeaderSize + body;
}

// A record of ours that is not data, sealed under the current key; after a
// key update ours is renewed before anything else is sealed.
std::size_t Tls13RecordLayer::SealControl(uint8_t type, const uint8_t* body, std::size_t size, uint8_t* out) {
  const std::size_t sealed = SealRecord(type, body, size, out);
  if (sealed == 0 || (type == kHandshake && !write_.Update())) return 0;
  return sealed;
}

TlsResult Tls13RecordLayer::SendControl(uint8_t type, const uint8_t* body, std::size_t size) {
  uint8_t record[kMaxControlWire];
  const std::size_t sealed = SealControl(type, body, size, record);
  if (sealed == 0) {
    Fail(ERR_R_INTERNAL_ERROR, kInternalError);
    return TlsResult::Failed;
  }
  return Write(record, sealed);
}

// Sends what the kernel takes now: sent says how much.
TlsResult Tls13RecordLayer::Push(const uint8_t* bytes, std::size_t size, std::size_t& sent) {
  sent = 0;
  while (sent < size) {
    const ssize_t wrote = ::send(fd_, bytes + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (wrote < 0) {
      failed_ = true;
      error_ = error_code(errno, boost::system::system_category());
      return TlsResult::Failed;
    }
    sent += static_cast<std::size_t>(wrote);
  }
  return TlsResult::Done;
}

TlsResult Tls13RecordLayer::Write(const uint8_t* bytes, std::size_t size) {
  std::size_t sent = 0;
  if (Push(bytes, size, sent) == TlsResult::Failed) return TlsResult::Failed;
  if (sent == size) return TlsResult::Done;
  Keep(owed_, bytes + sent, size - sent);
  owedAt_ = 0;
  return TlsResult::WantWrite;
}

TlsResult Tls13RecordLayer::Drain() {
  if (failed_) return TlsResult::Failed;
  if (Owes()) {
    std::size_t sent = 0;
    if (Push(reinterpret_cast<const uint8_t*>(owed_.data()) + owedAt_, owed_.size() - owedAt_, sent) ==
        TlsResult::Failed) {
      return TlsResult::Failed;
    }
    owedAt_ += sent;
    if (Owes()) return TlsResult::WantWrite;
    Release(owed_);
    owedAt_ = 0;
  }
  if (updateOwed_ && !closeSent_) {
    updateOwed_ = false;
    return SendControl(kHandshake, kOurKeyUpdate, sizeof kOurKeyUpdate);
  }
  return TlsResult::Done;
}

TlsResult Tls13RecordLayer::Send(const iovec* parts, std::size_t count, std::size_t& taken) {
  taken = 0;
  if (closeSent_ && !failed_) {  // nothing may follow our close_notify
    failed_ = true;
    error_ = asio::error::shut_down;
  }
  if (const TlsResult drained = Drain(); drained != TlsResult::Done) return drained;
  std::size_t part = 0;
  std::size_t offset = 0;  // within parts[part]
  while (true) {
    std::size_t used = 0;
    while (used + kMaxWire + kMaxControlWire <= sizeof writeSpace) {
      while (part < count && parts[part].iov_len == offset) {
        ++part;
        offset = 0;
      }
      if (part == count) break;
      // A record that one part fills by itself is sealed from where it lies;
      // otherwise its plain text is laid end to end first.
      iovec piece{static_cast<char*>(parts[part].iov_base) + offset, 0};
      if (part + 1 == count || parts[part].iov_len - offset >= kMaxPlain) {
        piece.iov_len = std::min(parts[part].iov_len - offset, kMaxPlain);
        offset += piece.iov_len;
      } else {
        piece.iov_base = stagedPlain;
        while (part < count && piece.iov_len < kMaxPlain) {
          const std::size_t size = std::min(parts[part].iov_len - offset, kMaxPlain - piece.iov_len);
          std::memcpy(stagedPlain + piece.iov_len, static_cast<const char*>(parts[part].iov_base) + offset,
                      size);
          piece.iov_len += size;
          offset += size;
          if (offset == parts[part].iov_len) {
            ++part;
            offset = 0;
          }
        }
      }
      const std::size_t sealed =
          SealRecord(kApplicationData, piece.iov_base, piece.iov_len, writeSpace + used);
      if (sealed == 0) {
        Fail(ERR_R_INTERNAL_ERROR, kInternalError);
        return TlsResult::Failed;
      }
      used += sealed;
      taken += piece.iov_len;
      if (write_.Sequence() >= kRecordsPerKey) {  // time for a fresh key
        const std::size_t size =
            SealControl(kHandshake, kOurKeyUpdate, sizeof kOurKeyUpdate, writeSpace + used);
        if (size == 0) {
          Fail(ERR_R_INTERNAL_ERROR, kInternalError);
          return TlsResult::Failed;
        }
        used += size;
      }
    }
    if (used == 0) return TlsResult::Done;
    if (const TlsResult wrote = Write(writeSpace, used); wrote != TlsResult::Done) return wrote;
  }
}

TlsResult Tls13RecordLayer::Shutdown() {
  if (const TlsResult drained = Drain(); drained != TlsResult::Done) return drained;
  if (closeSent_) return TlsResult::Done;
  closeSent_ = true;
  const uint8_t alert[2] = {1, kCloseNotify};
  return SendControl(kAlert, alert, sizeof alert);
}

}  // namespace koru
