#include "peer_check.h"

#include <cctype>

#include "chat_protocol.h"
#include "wording.h"

namespace koru::chat {

PeerKind ClassifyFirstBytes(std::string_view bytes) {
  if (bytes.empty()) return PeerKind::NotYet;
  const auto first = static_cast<unsigned char>(bytes[0]);
  // TLS records: 0x16 handshake, 0x15 alert, then the version's major 3.
  if (first == 0x16 || first == 0x15) {
    if (bytes.size() < 2) return PeerKind::NotYet;
    if (bytes[1] == 0x03) return PeerKind::Tls;
  }
  // The chat protocol: the greeting, or the notice of a refused connection.
  if (first == MsgHello || first == MsgDisconnect) return PeerKind::Chat;
  constexpr std::string_view kHttp = "HTTP/";
  if (bytes.size() < kHttp.size() && kHttp.substr(0, bytes.size()) == bytes) return PeerKind::NotYet;
  if (bytes.substr(0, kHttp.size()) == kHttp) return PeerKind::Http;
  return PeerKind::Other;
}

std::string NotAChatServer(PeerKind kind, std::string_view host, std::string_view port,
                           std::string_view sent) {
  const std::string where = Cat({host, " port ", port});
  switch (kind) {
    case PeerKind::Tls:
      return Cat({where, " speaks TLS: add --tls (or use the server's plain chat port)"});
    case PeerKind::Http:
      return Cat(
          {where,
           " speaks HTTP: a web server (the web chat opens in a browser; koruchat needs the chat port)"});
    case PeerKind::Other: {
      // A short look at what it sent, as printable text.
      std::string seen;
      for (const char c : sent.substr(0, 40)) seen += std::isprint(static_cast<unsigned char>(c)) ? c : '.';
      return Cat({where, " is not a KORU chat server (it sent \"", seen, "\")"});
    }
    default:
      return Cat({where, " is not a KORU chat server (it sent no greeting)"});
  }
}

}  // namespace koru::chat
