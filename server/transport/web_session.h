// The connections of the web listener before and after the upgrade: the
// streams an HTTP connection runs on, and the set of HTTP connections the
// listener may have to close. The chat connections themselves are
// WebSocketSession's (websocket_session.h).
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <unordered_set>

#include "asio_loop.h"
#include "tls_asio_stream.h"
#include "websocket_session.h"

namespace koru {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// The two streams a web connection runs on: plain TCP, and TLS over TCP.
using PlainWebStream = beast::tcp_stream;
using TlsWebStream = TlsAsioStream;

// An HTTP connection of the web listener that the listener may have to close.
class WebConnection {
 public:
  virtual ~WebConnection() = default;
  virtual void Close() = 0;
};

// The HTTP sessions of the web listener. Shared with every session, so that a
// session that outlives the listener at shutdown unregisters from a live set.
struct WebSessions {
  std::unordered_set<WebConnection*> Http;
};

}  // namespace koru
