// The server's TLS stream on a real loopback connection, against a client
// whose bytes the test carries by hand, so that it can cut them anywhere: a
// record that comes in pieces, a peer that goes in the middle of one, the
// orderly close, writes larger than a record into a socket that takes little
// at a time, and a renegotiation the server refuses.
#include "tls_stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "certificate_store.h"
#include "temp_folder.h"
#include "test_certificates.h"

namespace koru::test {
namespace {

// A connection over loopback; the server's end is non-blocking, as the server's are.
struct Loopback {
  explicit Loopback(int serverSendBuffer = 0, int clientReceiveBuffer = 0) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (clientReceiveBuffer > 0)
      ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &clientReceiveBuffer, sizeof clientReceiveBuffer);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    server = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
    ::close(listener);
    if (serverSendBuffer > 0)
      ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &serverSendBuffer, sizeof serverSendBuffer);
    const int one = 1;
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Loopback() {
    if (server >= 0) ::close(server);
    if (client >= 0) ::close(client);
  }
  int server = -1;
  int client = -1;
};

// The client's TLS on memory buffers: what it writes is taken with Produced()
// and sent as the test likes; what comes from the server is fed by Pump().
class HandClient {
 public:
  HandClient(int fd, const std::string& caFile, int maxVersion = 0)
      : fd_(fd), context_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_load_verify_locations(context_, caFile.c_str(), nullptr);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    if (maxVersion) SSL_CTX_set_max_proto_version(context_, maxVersion);
    ssl_ = SSL_new(context_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
  }
  ~HandClient() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
  }
  SSL* Ssl() { return ssl_; }

  // The bytes the client has made since the last call.
  std::string Produced() {
    std::string bytes;
    char chunk[4096];
    int n;
    while ((n = BIO_read(out_, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<std::size_t>(n));
    return bytes;
  }
  void SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void SendProduced() { SendRaw(Produced()); }
  // Takes what the server sent within the wait and hands it to the client's
  // TLS; the raw bytes are kept for the test to look at.
  std::size_t Pump(int waitMs = 20) {
    pollfd p{fd_, POLLIN, 0};
    std::size_t total = 0;
    while (::poll(&p, 1, total == 0 ? waitMs : 0) > 0) {
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) break;
      BIO_write(in_, chunk, static_cast<int>(n));
      raw.append(chunk, static_cast<std::size_t>(n));
      total += static_cast<std::size_t>(n);
    }
    return total;
  }
  // Plain text the client's TLS has for it now.
  std::string ReadAll() {
    std::string text;
    char chunk[20000];
    int n;
    while ((n = SSL_read(ssl_, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
    return text;
  }

  std::string raw;  // every byte received from the server

 private:
  int fd_;
  SSL_CTX* context_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

// The sizes of the application-data records in raw bytes from offset on.
std::vector<std::size_t> DataRecords(const std::string& raw, std::size_t offset) {
  std::vector<std::size_t> sizes;
  while (offset + 5 <= raw.size()) {
    const auto type = static_cast<uint8_t>(raw[offset]);
    const std::size_t length = static_cast<std::size_t>(static_cast<uint8_t>(raw[offset + 3])) << 8 |
                               static_cast<uint8_t>(raw[offset + 4]);
    if (type == 23) sizes.push_back(length);
    offset += 5 + length;
  }
  return sizes;
}

struct Pair;

class TlsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);  // as the server has it
    MakeTestCertificates(folder.Dir());
    store = std::make_unique<CertificateStore>(folder / "server.pem", folder / "server.key");
    ASSERT_EQ(store->Load(), "");
  }

  // Both sides' handshakes, step by step; true when both have finished.
  bool Handshake(TlsStream& server, HandClient& client) {
    bool serverDone = false, clientDone = false;
    for (int step = 0; step < 200 && !(serverDone && clientDone); ++step) {
      if (!clientDone) clientDone = SSL_do_handshake(client.Ssl()) == 1;
      client.SendProduced();
      if (!serverDone) {
        const TlsResult result = server.Handshake();
        if (result == TlsResult::Failed) return false;
        serverDone = result == TlsResult::Done;
      }
      client.Pump(serverDone && clientDone ? 0 : 10);
    }
    // The session tickets that end a TLS 1.3 handshake are taken in too.
    client.Pump();
    client.ReadAll();
    return serverDone && clientDone;
  }

  // The server reads until it must wait or the stream ends; bounded.
  TlsResult ServerRead(TlsStream& server, std::string& text) {
    char chunk[kTlsRecordPayload];
    for (int attempt = 0; attempt < 50; ++attempt) {
      std::size_t got = 0;
      const TlsResult result = server.Read(chunk, sizeof chunk, got);
      text.append(chunk, got);
      if (result != TlsResult::Done) return result;
    }
    return TlsResult::Done;
  }

  // Reads until the server has size bytes of plain text or its stream ends.
  std::string ServerReadAll(TlsStream& server, std::size_t size) {
    std::string text;
    for (int round = 0; round < 200 && text.size() < size; ++round) {
      AwaitBytes(server_fd);
      if (ServerRead(server, text) == TlsResult::Failed) break;
    }
    return text;
  }

  // What the kernel has for the server, given a moment to arrive.
  static void AwaitBytes(int fd) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 1000);
  }

  // The handshake of a TLS 1.3 pair, after which our record layer carries it.
  bool ShakeHands(Pair& pair);

 public:
  TempFolder folder;
  std::unique_ptr<CertificateStore> store;
  int server_fd = -1;  // for ServerReadAll
};

TEST_F(TlsStreamTest, ARecordSplitAcrossReadsComesOutWholeOnceItsLastByteIsIn) {
  const std::string text(3000, 'r');
  // Cut after: a byte of the header, the whole header, a byte past it, all but the last byte.
  for (const std::size_t cut : {1u, 5u, 6u, 0u}) {
    SCOPED_TRACE("cut after " + std::to_string(cut));
    Loopback connection;
    TlsStream server(store->Current()->native_handle(), connection.server);
    HandClient client(connection.client, folder / "ca.pem");
    ASSERT_TRUE(Handshake(server, client));

    ASSERT_EQ(SSL_write(client.Ssl(), text.data(), static_cast<int>(text.size())),
              static_cast<int>(text.size()));
    const std::string record = client.Produced();
    const std::size_t first = cut == 0 ? record.size() - 1 : cut;
    client.SendRaw(std::string_view(record).substr(0, first));
    AwaitBytes(connection.server);
    std::string got;
    EXPECT_EQ(ServerRead(server, got), TlsResult::WantRead);
    EXPECT_EQ(got, "") << "nothing of a record before all of it is in";

    client.SendRaw(std::string_view(record).substr(first));
    AwaitBytes(connection.server);
    EXPECT_EQ(ServerRead(server, got), TlsResult::WantRead);
    EXPECT_EQ(got, text);
  }
}

TEST_F(TlsStreamTest, APeerThatGoesInTheMiddleOfARecordBreaksTheStreamAndHandsOutNothingOfIt) {
  Loopback connection;
  TlsStream server(store->Current()->native_handle(), connection.server);
  HandClient client(connection.client, folder / "ca.pem");
  ASSERT_TRUE(Handshake(server, client));

  const std::string text(2000, 'm');
  SSL_write(client.Ssl(), text.data(), static_cast<int>(text.size()));
  const std::string record = client.Produced();
  client.SendRaw(std::string_view(record).substr(0, record.size() / 2));
  ::shutdown(connection.client, SHUT_WR);
  AwaitBytes(connection.server);
  std::string got;
  EXPECT_EQ(ServerRead(server, got), TlsResult::Failed);
  EXPECT_EQ(got, "");
  EXPECT_TRUE(server.Error()) << "the reason, for the log";
}

TEST_F(TlsStreamTest, CloseNotifyEndsTheStreamInOrderAfterWhatCameBeforeIt) {
  Loopback connection;
  TlsStream server(store->Current()->native_handle(), connection.server);
  HandClient client(connection.client, folder / "ca.pem");
  ASSERT_TRUE(Handshake(server, client));

  SSL_write(client.Ssl(), "last words", 10);
  SSL_shutdown(client.Ssl());
  client.SendProduced();
  AwaitBytes(connection.server);
  std::string got;
  EXPECT_EQ(ServerRead(server, got), TlsResult::Closed);
  EXPECT_EQ(got, "last words");

  // And ours goes back: the client sees an orderly end.
  EXPECT_EQ(server.Shutdown(), TlsResult::Done);
  client.Pump();
  char byte;
  EXPECT_LE(SSL_read(client.Ssl(), &byte, 1), 0);
  EXPECT_EQ(SSL_get_error(client.Ssl(), 0), SSL_ERROR_ZERO_RETURN);
}

TEST_F(TlsStreamTest, AWriteLargerThanARecordGoesOutInFullRecordsThroughASocketThatTakesLittle) {
  // Small buffers on both ends: the kernel takes a record only in part.
  Loopback connection(4096, 4096);
  TlsStream server(store->Current()->native_handle(), connection.server);
  HandClient client(connection.client, folder / "ca.pem");
  ASSERT_TRUE(Handshake(server, client));
  const std::size_t recordsFrom = client.raw.size();

  // Three parts, laid end to end by the stream, crossing record boundaries.
  std::string a(30000, 'a'), b(50000, 'b'), c(20000, 'c');
  const std::string all = a + b + c;
  std::size_t sent = 0;
  bool owedOnce = false;
  std::string received;
  for (int round = 0; round < 10000 && (sent < all.size() || server.Owes()); ++round) {
    // What is left, as parts again from where the stream stopped.
    std::vector<iovec> parts;
    std::size_t at = sent;
    for (const std::string* part : {&a, &b, &c}) {
      if (at >= part->size()) {
        at -= part->size();
        continue;
      }
      parts.push_back(iovec{const_cast<char*>(part->data()) + at, part->size() - at});
      at = 0;
    }
    std::size_t taken = 0;
    const TlsResult result = server.Send(parts.data(), parts.size(), taken);
    ASSERT_NE(result, TlsResult::Failed);
    sent += taken;
    if (result == TlsResult::WantWrite) owedOnce = owedOnce || server.Owes();
    client.Pump(1);
    received += client.ReadAll();
  }
  for (int round = 0; round < 100 && received.size() < all.size(); ++round) {
    client.Pump(10);
    received += client.ReadAll();
  }
  EXPECT_TRUE(owedOnce) << "the kernel should have taken a record in part";
  EXPECT_EQ(received.size(), all.size());
  EXPECT_TRUE(received == all) << "the bytes, in order";
  // One record per 16 KiB: the plain text of a record plus its type byte and tag.
  const std::vector<std::size_t> records = DataRecords(client.raw, recordsFrom);
  ASSERT_EQ(records.size(), (all.size() + kTlsRecordPayload - 1) / kTlsRecordPayload);
  for (std::size_t i = 0; i + 1 < records.size(); ++i) EXPECT_EQ(records[i], kTlsRecordPayload + 17);
}

TEST_F(TlsStreamTest, ARenegotiationIsRefusedAndTheStreamNeverShakesHandsAgain) {
  Loopback connection;
  TlsStream server(store->Current()->native_handle(), connection.server);
  HandClient client(connection.client, folder / "ca.pem", TLS1_2_VERSION);
  ASSERT_TRUE(Handshake(server, client));
  EXPECT_FALSE(server.OwnRecords()) << "TLS 1.2 stays with OpenSSL";

  SSL_write(client.Ssl(), "before", 6);
  ASSERT_EQ(SSL_renegotiate(client.Ssl()), 1);
  SSL_do_handshake(client.Ssl());
  client.SendProduced();
  AwaitBytes(connection.server);
  std::string got;
  const TlsResult first = ServerRead(server, got);
  EXPECT_EQ(got, "before");
  // The server answers the new hello with its refusal and goes on as it was;
  // the client gives up on the stream.
  bool clientFailed = false;
  for (int step = 0; step < 50 && !clientFailed; ++step) {
    client.Pump();
    const int result = SSL_do_handshake(client.Ssl());
    clientFailed = result <= 0 && SSL_get_error(client.Ssl(), result) == SSL_ERROR_SSL;
    client.SendProduced();
  }
  ERR_clear_error();
  EXPECT_TRUE(clientFailed) << "renegotiation must not succeed";
  EXPECT_NE(first, TlsResult::Failed);
  AwaitBytes(connection.server);
  EXPECT_EQ(ServerRead(server, got), TlsResult::Failed) << "the client's fatal alert ends the stream";
  EXPECT_EQ(got, "before");
}

TEST_F(TlsStreamTest, AClientComesBackWithItsTicketAlsoAfterTheCertificateWasRenewed) {
  // A renewal makes a new context; the tickets stay good across it.
  CertificateStore renewed(folder / "server.pem", folder / "server.key");
  ASSERT_EQ(renewed.Load(), "");
  SSL_SESSION* session = nullptr;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("connection " + std::to_string(round + 1));
    Loopback connection;
    SSL_CTX* context = (round < 2 ? store.get() : &renewed)->Current()->native_handle();
    TlsStream server(context, connection.server);
    HandClient client(connection.client, folder / "ca.pem");
    if (session) SSL_set_session(client.Ssl(), session);
    ASSERT_TRUE(Handshake(server, client));
    EXPECT_EQ(SSL_session_reused(client.Ssl()) == 1, round > 0);
    EXPECT_EQ(server.Resumed(), round > 0);
    if (session) SSL_SESSION_free(session);
    // A copy: OpenSSL takes a connection's own session for broken when the
    // connection ends without close_notify, as these do.
    SSL_SESSION* own = SSL_get1_session(client.Ssl());
    ASSERT_NE(own, nullptr);
    session = SSL_SESSION_dup(own);
    SSL_SESSION_free(own);
    EXPECT_EQ(SSL_SESSION_is_resumable(session), 1) << "the server gave a ticket";
  }
  SSL_SESSION_free(session);
}

// A connection of the test's server and a client, the server's records ours
// once ShakeHands is done.
struct Pair {
  explicit Pair(TlsStreamTest& test);
  Loopback connection;
  TlsStream server;
  HandClient client;
};

// A client's records, as it wrote them.
std::string Written(HandClient& client, std::string_view text) {
  SSL_write(client.Ssl(), text.data(), static_cast<int>(text.size()));
  return client.Produced();
}

Pair::Pair(TlsStreamTest& test)
    : server(test.store->Current()->native_handle(), connection.server),
      client(connection.client, test.folder / "ca.pem") {}

bool TlsStreamTest::ShakeHands(Pair& pair) {
  server_fd = pair.connection.server;
  return Handshake(pair.server, pair.client) && pair.server.OwnRecords();
}

TEST_F(TlsStreamTest, EachTls13SuiteCarriesTextsBothWaysOnceOurRecordsTakeOver) {
  for (const char* suite :
       {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
    SCOPED_TRACE(suite);
    Pair pair(*this);
    auto& [connection, server, client] = pair;
    ASSERT_EQ(SSL_set_ciphersuites(client.Ssl(), suite), 1);
    ASSERT_TRUE(ShakeHands(pair));
    EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(client.Ssl())), suite);

    // Up: records of many sizes, sent at once.
    std::string up;
    for (int i = 0; i < 40; ++i) {
      const std::string text(static_cast<std::size_t>(i * 937 % 20000 + 1), static_cast<char>('a' + i % 26));
      SSL_write(client.Ssl(), text.data(), static_cast<int>(text.size()));
      up += text;
    }
    client.SendProduced();
    EXPECT_TRUE(ServerReadAll(server, up.size()) == up) << "the client's bytes, in order";

    // Down: the client reads what it could only read with the right keys and
    // record numbers, the session tickets' records counted.
    std::string down;
    for (int i = 0; i < 70000; ++i) down += static_cast<char>('A' + i % 53);
    const iovec part{down.data(), down.size()};
    std::size_t taken = 0;
    ASSERT_EQ(server.Send(&part, 1, taken), TlsResult::Done);
    std::string received;
    for (int round = 0; round < 100 && received.size() < down.size(); ++round) {
      client.Pump(10);
      received += client.ReadAll();
    }
    EXPECT_TRUE(received == down) << "our bytes, in order";
  }
}

TEST_F(TlsStreamTest, KeyUpdatesRenewBothKeysManyRequestsInARowGetOneAnswerAndAFloodIsCutOff) {
  Pair pair(*this);
  ASSERT_TRUE(ShakeHands(pair));
  auto& [connection, server, client] = pair;
  const std::size_t ours = client.raw.size();

  // Three updates that ask for ours, then a text under the client's fourth key.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(SSL_key_update(client.Ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
    ASSERT_EQ(SSL_do_handshake(client.Ssl()), 1);
  }
  client.SendRaw(Written(client, "after updates"));
  EXPECT_EQ(ServerReadAll(server, 13), "after updates");
  const char answer[] = "answer";
  const iovec part{const_cast<char*>(answer), 6};
  std::size_t taken = 0;
  ASSERT_EQ(server.Send(&part, 1, taken), TlsResult::Done);
  client.Pump();
  EXPECT_EQ(client.ReadAll(), "answer") << "under our renewed key";
  // One key update of ours (5 bytes, type, tag), then the answer.
  EXPECT_EQ(DataRecords(client.raw, ours), (std::vector<std::size_t>{22, 6 + 17}));

  // An update that asks for nothing back gets nothing back.
  const std::size_t before = client.raw.size();
  ASSERT_EQ(SSL_key_update(client.Ssl(), SSL_KEY_UPDATE_NOT_REQUESTED), 1);
  client.SendRaw(Written(client, "quiet"));
  EXPECT_EQ(ServerReadAll(server, 5), "quiet");
  client.Pump();
  EXPECT_EQ(client.raw.size(), before);

  // Each update costs the server far more than its bytes: a peer that sends
  // more than 16 in a row without a text between them is cut off.
  for (int i = 0; i < 17; ++i) {
    ASSERT_EQ(SSL_key_update(client.Ssl(), SSL_KEY_UPDATE_NOT_REQUESTED), 1);
    ASSERT_EQ(SSL_do_handshake(client.Ssl()), 1);
  }
  client.SendProduced();
  std::string got;
  AwaitBytes(connection.server);
  EXPECT_EQ(ServerRead(server, got), TlsResult::Failed);
  EXPECT_TRUE(server.Error());
}

TEST_F(TlsStreamTest, ARecordThatIsNotAuthenticOrNotAllowedEndsTheStreamWithAnAlert) {
  struct Case {
    const char* what;
    std::string (*spoil)(std::string record);
  };
  const Case cases[] = {
      {"a bit of the tag flipped",
       [](std::string r) {
         r.back() ^= 1;
         return r;
       }},
      {"a bit of the header flipped (it is authenticated)",
       [](std::string r) {
         r[2] ^= 1;
         return r;
       }},
      {"a length past what the protocol allows",
       [](std::string) { return std::string("\x17\x03\x03\x41\x01") + std::string(200, 'x'); }},
      {"an alert in the clear", [](std::string) { return std::string("\x15\x03\x03\x00\x02\x02\x28", 7); }},
      {"a cipher change record (type 20)",
       [](std::string) { return std::string("\x14\x03\x03\x00\x01\x01", 6); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair pair(*this);
    ASSERT_TRUE(ShakeHands(pair));
    auto& [connection, server, client] = pair;
    client.SendRaw(c.spoil(Written(client, "a text")));
    AwaitBytes(connection.server);
    std::string got;
    EXPECT_EQ(ServerRead(server, got), TlsResult::Failed);
    EXPECT_EQ(got, "");
    EXPECT_TRUE(server.Error()) << "the reason, for the log";
    // The client is told by a fatal alert.
    client.Pump();
    char byte;
    const int read = SSL_read(client.Ssl(), &byte, 1);
    EXPECT_LE(read, 0);
    EXPECT_EQ(SSL_get_error(client.Ssl(), read), SSL_ERROR_SSL);
    ERR_clear_error();
  }
}

}  // namespace
}  // namespace koru::test
