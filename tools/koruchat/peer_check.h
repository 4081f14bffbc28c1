// Is the peer a chat server? A KORU server greets (or refuses) as soon as a
// connection stands; a TLS port, a web server and other services don't. The
// first bytes a peer sends (or its answer to a TLS hello that the client sends
// after waiting in vain for the greeting) say what it probably is.
#pragma once

#include <string>
#include <string_view>

namespace koru::chat {

enum class PeerKind {
  NotYet,  // too few bytes to tell
  Chat,    // a greeting or a refusal of the chat protocol
  Tls,     // a TLS record: a handshake answer or an alert
  Http,    // an HTTP answer
  Other,   // something else
};

PeerKind ClassifyFirstBytes(std::string_view bytes);

// One line saying what the peer at host and port probably is, for a peer that
// is not a chat server; `sent` is what it sent (may be empty), `tls` whether
// the client spoke TLS.
std::string NotAChatServer(PeerKind kind, std::string_view host, std::string_view port,
                           std::string_view sent);

}  // namespace koru::chat
