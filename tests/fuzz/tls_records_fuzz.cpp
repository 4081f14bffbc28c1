// The TLS 1.3 record layer reading what a client may send after its
// handshake. A fuzzer input is a script: records sealed with the client's
// key (application data of any size and padding, any other inner type with
// any content, key updates), raw bytes, points at which what was written so
// far reaches the socket and the server reads in reads of any size, and
// writes of the server. What the server hands out must be exactly the text
// of the application records sealed, in order, up to the first thing it
// refuses; and it may never hand out more than a read asks for.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"
#include "tls13_keys.h"
#include "tls13_record_layer.h"

namespace koru {
namespace {

constexpr uint8_t kClientSecret[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                       17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr uint8_t kServerSecret[32] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                                       8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};

struct Script {
  const uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool Done() const { return at >= size; }
  uint8_t Next() { return at < size ? data[at++] : 0; }
};

class Run {
 public:
  Run() {
    CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_) == 0);
    server_ = new Tls13RecordLayer(fds_[0]);
    CHECK(server_->ReadKeys().Install(Tls13Suite::Aes128Gcm, kClientSecret, 32, 0));
    CHECK(server_->WriteKeys().Install(Tls13Suite::Aes128Gcm, kServerSecret, 32, 0));
    CHECK(client_.Install(Tls13Suite::Aes128Gcm, kClientSecret, 32, 0));
  }
  ~Run() {
    delete server_;
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  // A record of the client's: the text, its inner type, then zeros.
  void Seal(const std::string& text, uint8_t type, std::size_t padding) {
    const std::size_t body = text.size() + 1 + padding + kTls13TagSize;
    const uint8_t header[5] = {23, 3, 3, static_cast<uint8_t>(body >> 8), static_cast<uint8_t>(body)};
    std::string tail(1 + padding, '\0');
    tail[0] = static_cast<char>(type);
    const iovec pieces[2] = {{const_cast<char*>(text.data()), text.size()}, {tail.data(), tail.size()}};
    std::string record(5 + body, '\0');
    std::copy(header, header + 5, record.begin());
    CHECK(client_.Seal(header, pieces, 2, reinterpret_cast<uint8_t*>(record.data()) + 5));
    wire_ += record;
  }

  void Step(Script& s) {
    switch (s.Next() % 6) {
      case 0: {  // application data, up to a record and a bit more
        const std::size_t size = std::size_t{s.Next()} * 67;
        std::string text(size, '\0');
        for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (sent_.size() + i) % 26);
        Seal(text, 23, s.Next() % 9);
        if (!spoiled_) sent_ += text;
        if (size > kTlsRecordPayload) spoiled_ = true;  // refused: too long
        CountText(size);
        break;
      }
      case 1: {  // any other inner type, any content
        const uint8_t type = s.Next();
        std::string content(s.Next() % 8, '\0');
        for (char& c : content) c = static_cast<char>(s.Next());
        Seal(content, type, s.Next() % 4);
        spoiled_ = spoiled_ || type != 23;  // may be taken (an alert, a key update) or refused
        if (!spoiled_) sent_ += content;
        CountText(content.size());
        break;
      }
      case 2: {  // a key update of the client's, asking for ours or not
        const uint8_t update[5] = {24, 0, 0, 1, static_cast<uint8_t>(s.Next() % 2)};
        Seal(std::string(reinterpret_cast<const char*>(update), 5), 22, 0);
        CHECK(client_.Update());
        CountText(0);
        break;
      }
      case 3: {  // raw bytes
        const std::size_t size = s.Next() % 16;
        for (std::size_t i = 0; i < size; ++i) wire_ += static_cast<char>(s.Next());
        spoiled_ = spoiled_ || size > 0;
        break;
      }
      case 4:
        Deliver(s);
        break;
      default: {  // the server writes
        const std::string text(std::size_t{s.Next()} * 129, 'w');
        const iovec part{const_cast<char*>(text.data()), text.size()};
        std::size_t taken = 0;
        const TlsResult result = server_->Send(&part, 1, taken);
        CHECK(taken <= text.size());
        CHECK(result != TlsResult::Done || taken == text.size());
        DrainClient();
        break;
      }
    }
  }

  // More than 16 records in a row without text may be refused.
  void CountText(std::size_t size) {
    withoutText_ = size > 0 ? 0 : withoutText_ + 1;
    if (withoutText_ > 16) spoiled_ = true;
  }

  // What was written reaches the socket, and the server reads.
  void Deliver(Script& s) {
    std::size_t at = 0;
    for (int attempt = 0; at < wire_.size() && attempt < 10000; ++attempt) {
      const ssize_t n = ::send(fds_[1], wire_.data() + at, wire_.size() - at, MSG_NOSIGNAL);
      if (n > 0) at += static_cast<std::size_t>(n);
      if (!ReadAll(s)) break;  // makes room, or the stream ended
    }
    wire_.clear();
    ReadAll(s);
  }

  // Reads until the server must wait; false once the stream ended.
  bool ReadAll(Script& s) {
    if (ended_) return false;
    for (int attempt = 0; attempt < 1000; ++attempt) {
      // Reads of any size while the script lasts, then whole records' worth.
      const std::size_t size = s.Done() ? kTlsRecordPayload : 1 + std::size_t{s.Next()} * 97;
      std::string chunk(size, '\0');
      std::size_t got = 0;
      const TlsResult result = server_->Read(chunk.data(), size, got);
      CHECK(got <= size);
      CHECK(result == TlsResult::Done || got == 0);
      received_.append(chunk.data(), got);
      CHECK(received_.size() <= sent_.size() || spoiled_);
      CHECK(sent_.compare(0, received_.size(), received_) == 0 || spoiled_);
      DrainClient();
      if (result == TlsResult::WantRead) return true;
      if (result == TlsResult::Closed || result == TlsResult::Failed) {
        ended_ = true;
        return false;
      }
    }
    return true;
  }

  void DrainClient() {
    char sink[65536];
    while (::recv(fds_[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  }

  void Finish(Script& s) {
    Deliver(s);
    // A stream with nothing to refuse goes on, and everything sealed was
    // handed out, in order.
    if (!spoiled_) CHECK(!ended_ && received_ == sent_);
    CHECK(sent_.compare(0, received_.size(), received_) == 0 || spoiled_);
  }

 private:
  int fds_[2] = {-1, -1};
  Tls13RecordLayer* server_ = nullptr;
  Tls13Keys client_;
  std::string wire_;      // written by the client, not delivered yet
  std::string sent_;      // the text of the application records
  std::string received_;  // what the server handed out
  bool spoiled_ = false;  // something the server may refuse was sent
  int withoutText_ = 0;   // records in a row
  bool ended_ = false;
};

}  // namespace
}  // namespace koru

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  koru::Script script{data, size};
  koru::Run run;
  for (int step = 0; step < 200 && !script.Done(); ++step) run.Step(script);
  run.Finish(script);
  return 0;
}
