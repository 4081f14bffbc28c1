// What the first bytes of a peer say it is.
#include <gtest/gtest.h>

#include "peer_check.h"
#include "tls_link.h"

namespace koru::chat {
namespace {

using namespace std::string_literals;

// The classifier sees what has arrived so far. Nothing, a lone first byte of a TLS-looking record,
// or "HTT" gives NotYet, because more bytes are needed to decide.
TEST(KoruchatPeer, TheFirstBytesSayWhatThePeerIs) {
  struct Case {
    std::string bytes;
    PeerKind kind;
  };
  const Case cases[] = {
      {"", PeerKind::NotYet},
      {"\x08\x00\x00"
       "3.263\x1f"s,
       PeerKind::Chat},                                  // the greeting
      {"\x0f\x00\x07\x1f"s, PeerKind::Chat},             // a refusal
      {"\x16\x03\x03\x00\x7a"s, PeerKind::Tls},          // a server hello
      {"\x15\x03\x01\x00\x02\x02\x46"s, PeerKind::Tls},  // an alert
      {"\x16"s, PeerKind::NotYet},
      {"HTT", PeerKind::NotYet},
      {"HTTP/1.1 400 Bad Request\r\n", PeerKind::Http},
      {"SSH-2.0-OpenSSH_9.2\r\n", PeerKind::Other},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyFirstBytes(c.bytes), c.kind) << c.bytes;
}

// The message names host and port. TLS suggests --tls. Other quotes what was sent up to the line
// break, followed by "..". NotYet says no greeting came.
TEST(KoruchatPeer, OneLineSaysWhatToDo) {
  EXPECT_EQ(NotAChatServer(PeerKind::Tls, "chat.example", "1996", ""),
            "chat.example port 1996 speaks TLS: add --tls (or use the server's plain chat port)");
  EXPECT_EQ(NotAChatServer(PeerKind::Other, "h", "22", "SSH-2.0-x\r\n"),
            "h port 22 is not a KORU chat server (it sent \"SSH-2.0-x..\")");
  EXPECT_EQ(NotAChatServer(PeerKind::NotYet, "h", "9", ""),
            "h port 9 is not a KORU chat server (it sent no greeting)");
}

// The hello sent to a silent peer must classify as TLS under the same classifier that reads peers.
TEST(KoruchatPeer, ATlsHelloIsMadeForTheSilentPeer) {
  const std::string hello = TlsClientHello("chat.example");
  ASSERT_GT(hello.size(), 5u);
  EXPECT_EQ(ClassifyFirstBytes(hello), PeerKind::Tls);  // a handshake record
}

}  // namespace
}  // namespace koru::chat
