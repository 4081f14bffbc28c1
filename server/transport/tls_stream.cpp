#include "tls_stream.h"

#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "tls13_handover.h"
#include "tls13_record_layer.h"
#include "tls_footprint.h"

namespace koru {

namespace {
// The records of one write are encrypted from here, one at a time: every
// connection shares it, as nothing stays in it between two calls.
char scratch[kTlsRecordPayload];

// What SSL_get_error says is only right with the thread's error queue empty
// before the call. It nearly always is (a failure's errors are read and
// cleared where it is seen): looking costs less than clearing every slot.
void ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
  errno = 0;
}
}  // namespace

void PrepareServerContext(SSL_CTX* context) {
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_read_ahead(context, 1);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  TraceHandshakes(context);
}

TlsStream::TlsStream(SSL_CTX* context, int fd) : ssl_(SSL_new(context)) {
  if (!ssl_) return;
  if (SSL_set_fd(ssl_, fd) != 1) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  SSL_set_accept_state(ssl_);
  trace_ = std::make_unique<HandshakeTrace>();
  WatchHandshake(ssl_, trace_.get());
}

TlsStream::TlsStream() = default;

TlsStream::~TlsStream() {
  Forgive();
  if (ssl_) SSL_free(ssl_);
}

TlsStream::TlsStream(TlsStream&& other) noexcept
    : ssl_(std::exchange(other.ssl_, nullptr)),
      trace_(std::move(other.trace_)),
      records_(std::move(other.records_)),
      owed_(std::move(other.owed_)),
      error_(other.error_),
      resumed_(other.resumed_) {
  other.owed_.clear();
}

TlsStream& TlsStream::operator=(TlsStream&& other) noexcept {
  if (this == &other) return *this;
  Forgive();
  if (ssl_) SSL_free(ssl_);
  ssl_ = std::exchange(other.ssl_, nullptr);
  trace_ = std::move(other.trace_);
  records_ = std::move(other.records_);
  owed_ = std::move(other.owed_);
  other.owed_.clear();
  error_ = other.error_;
  resumed_ = other.resumed_;
  return *this;
}

// What a call's result means. OpenSSL's error queue belongs to the thread:
// it is read and emptied here, so that no later call sees this one's errors.
TlsResult TlsStream::Outcome(int result) {
  const int kind = SSL_get_error(ssl_, result);
  switch (kind) {
    case SSL_ERROR_NONE:
      return TlsResult::Done;
    case SSL_ERROR_WANT_READ:
      return TlsResult::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return TlsResult::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return TlsResult::Closed;
    default:
      break;
  }
  const unsigned long code = ERR_get_error();
  if (kind == SSL_ERROR_SSL && code != 0) {
    error_ = error_code(static_cast<int>(code), asio::error::get_ssl_category());
  } else if (kind == SSL_ERROR_SYSCALL && errno != 0 && code == 0) {
    error_ = error_code(errno, boost::system::system_category());
  } else {
    error_ = asio::error::eof;  // the peer went without a word
  }
  ERR_clear_error();
  return TlsResult::Failed;
}

TlsResult TlsStream::Handshake() {
  if (records_) return TlsResult::Done;
  if (!ssl_) return TlsResult::Failed;
  ClearErrors();
  const TlsResult result = Outcome(SSL_do_handshake(ssl_));
  if (result == TlsResult::Done && trace_) HandOver();
  return result;
}

// OpenSSL's part is over: for TLS 1.3 our record layer takes the connection
// and OpenSSL's objects go; otherwise OpenSSL carries on, reading ahead.
void TlsStream::HandOver() {
  resumed_ = SSL_session_reused(ssl_) == 1;
  records_ = TakeOverRecords(ssl_, *trace_);
  trace_.reset();
  if (records_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  } else {
    SSL_set_read_ahead(ssl_, 1);
  }
}

bool TlsStream::Buffered() const {
  if (records_) return records_->Buffered();
  return ssl_ && SSL_has_pending(ssl_) == 1;
}

bool TlsStream::Owes() const {
  return records_ ? records_->Owes() : !owed_.empty();
}

const error_code& TlsStream::Error() const {
  return records_ ? records_->Error() : error_;
}

TlsResult TlsStream::Read(char* data, std::size_t size, std::size_t& got) {
  got = 0;
  if (records_) return records_->Read(data, size, got);
  if (!ssl_) return TlsResult::Failed;
  ClearErrors();
  const int result = SSL_read_ex(ssl_, data, size, &got);
  return result == 1 ? TlsResult::Done : Outcome(result);
}

// With partial writes on, one call writes one record at most and says so as
// soon as it is out; a record the kernel took in part is owed.
TlsResult TlsStream::WriteRecord(const char* data, std::size_t size) {
  ClearErrors();
  std::size_t wrote = 0;
  const int result = SSL_write_ex(ssl_, data, size, &wrote);
  if (result == 1) return TlsResult::Done;
  const TlsResult outcome = Outcome(result);
  // Wanting to read while writing is renegotiation, which is refused: a stream
  // that asks for it is broken.
  if (outcome == TlsResult::WantRead || outcome == TlsResult::Closed) {
    error_ = asio::error::connection_aborted;
    return TlsResult::Failed;
  }
  return outcome;
}

TlsResult TlsStream::Send(const iovec* parts, std::size_t count, std::size_t& taken) {
  taken = 0;
  if (records_) return records_->Send(parts, count, taken);
  if (!ssl_) return TlsResult::Failed;
  if (const TlsResult drained = Drain(); drained != TlsResult::Done) return drained;
  std::size_t part = 0;
  std::size_t offset = 0;  // within parts[part]
  while (true) {
    const char* record = scratch;
    std::size_t size = 0;
    // A record that one part fills by itself is encrypted from where it lies.
    while (part < count && parts[part].iov_len == 0) ++part;
    if (part < count && (part + 1 == count || parts[part].iov_len - offset >= sizeof scratch)) {
      record = static_cast<const char*>(parts[part].iov_base) + offset;
      size = std::min(parts[part].iov_len - offset, sizeof scratch);
      offset += size;
      if (offset == parts[part].iov_len) {
        ++part;
        offset = 0;
      }
    }
    // Otherwise the next record's plain text, laid end to end.
    while (record == scratch && part < count && size < sizeof scratch) {
      const std::size_t piece = std::min(parts[part].iov_len - offset, sizeof scratch - size);
      std::memcpy(scratch + size, static_cast<const char*>(parts[part].iov_base) + offset, piece);
      size += piece;
      offset += piece;
      if (offset == parts[part].iov_len) {
        ++part;
        offset = 0;
      }
    }
    if (size == 0) return TlsResult::Done;
    const TlsResult wrote = WriteRecord(record, size);
    if (wrote == TlsResult::Failed) return wrote;
    if (wrote == TlsResult::WantWrite) {
      // OpenSSL holds the record, or nothing of it when the kernel took no
      // byte: either way the same plain text must be offered again.
      Owe(record, size);
      taken += size;
      return wrote;
    }
    taken += size;
  }
}

TlsResult TlsStream::Drain() {
  if (records_) return records_->Drain();
  if (owed_.empty()) return TlsResult::Done;
  const TlsResult wrote = WriteRecord(owed_.data(), owed_.size());
  if (wrote == TlsResult::Done) Forgive();
  return wrote;
}

TlsResult TlsStream::Shutdown() {
  if (records_) return records_->Shutdown();
  if (!ssl_) return TlsResult::Failed;
  if (const TlsResult drained = Drain(); drained != TlsResult::Done) return drained;
  ClearErrors();
  const int result = SSL_shutdown(ssl_);
  if (result >= 0) return TlsResult::Done;  // 0: ours is out, the peer's is not in yet
  return Outcome(result);
}

void TlsStream::Owe(const char* data, std::size_t size) {
  owed_.assign(data, size);
  NoteTlsBytes(static_cast<std::ptrdiff_t>(owed_.capacity()));
}

void TlsStream::Forgive() {
  if (owed_.capacity() == 0) return;
  NoteTlsBytes(-static_cast<std::ptrdiff_t>(owed_.capacity()));
  std::string().swap(owed_);
}

}  // namespace koru
