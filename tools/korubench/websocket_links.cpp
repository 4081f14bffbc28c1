/*
 * Runs each client connection as a Beast WebSocket over a buffered TCP socket, all on one
 * io_context the engine drives through RunFor. Open binds the socket and resets the Conn. Then the
 * connect, the HTTP upgrade and the Connected callback follow in that order, after which one read
 * and one write are kept going. Each WebSocket message's payload goes to Received, and each flush
 * sends Conn::Out as one binary message. Pending handlers hold the Link by shared_ptr and check
 * closed first, so Close can drop it from links_ at any time.
 */
#include "websocket_links.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// Boost 1.74 uses std::exchange in C++20 mode without including <utility>,
// so it must come first.
// clang-format off
#include <utility>
#include <boost/asio.hpp>
// clang-format on
#include <boost/beast/core.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>

#include "measure.h"

// A socket read in large chunks: the WebSocket stream reads at most a frame
// buffer's worth at a time, which under fan-out would cost a system call per
// few messages; the TCP engine reads 256 KiB at once.
using BufferedSocket =
    boost::beast::buffered_read_stream<boost::asio::ip::tcp::socket, boost::beast::flat_buffer>;

namespace boost::beast {
// Closing the WebSocket closes the socket under the buffer.
template <class Handler>
void async_teardown(role_type role, BufferedSocket& stream, Handler&& handler) {
  // Found through lookup on the BufferedSocket type; both overloads forward to the TCP socket one
  // layer down, skipping the read buffer.
  websocket::async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}
inline void teardown(role_type role, BufferedSocket& stream, error_code& error) {
  websocket::teardown(role, stream.next_layer(), error);
}
}  // namespace boost::beast

namespace korubench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Handlers run only inside RunFor, on its caller's thread.
struct WebSocketLinks::Loop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{
      io.get_executor()};  // waits even with no link
};

struct WebSocketLinks::Link {
  // The read buffer under the WebSocket takes up to 256 KiB per fill, so one system call can bring
  // many fan-out messages.
  explicit Link(asio::io_context& io, Conn& conn) : ws(io), c(&conn) { ws.next_layer().capacity(256 * 1024); }
  // Two layers down: from the WebSocket through the read buffer to the TCP socket.
  tcp::socket& socket() { return ws.next_layer().next_layer(); }
  websocket::stream<BufferedSocket> ws;
  // Holds one whole message per read and is emptied once Received has seen it.
  beast::flat_buffer in;
  std::string writing;  // the message being written
  Conn* c;
  // open turns true after the upgrade; until then Write leaves Out queued.
  bool open = false;
  bool reading = true;
  bool readActive = false;
  bool writeActive = false;
  bool closed = false;
};

// address is in network order; this mode has no TLS and no certificate checks.
WebSocketLinks::WebSocketLinks(uint32_t address, uint16_t port, Callbacks callbacks)
    : loop_(std::make_unique<Loop>()), address_(address), port_(port), callbacks_(std::move(callbacks)) {}

WebSocketLinks::~WebSocketLinks() {
  for (auto& [conn, link] : links_) {
    link->closed = true;
    error_code ignored;
    link->socket().close(ignored);
  }
}

// Returns false with errno set if the socket can't be opened or bound, leaving the Conn as it was.
// True means the connect has only begun.
bool WebSocketLinks::Open(Conn& c, uint32_t serial, int receiveBuffer) {
  auto link = std::make_shared<Link>(loop_->io, c);
  tcp::socket& socket = link->socket();
  error_code error;
  socket.open(tcp::v4(), error);
  if (error) {
    errno = error.value();
    return false;
  }
  const int one = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  // Zero or less keeps the default receive buffer.
  if (receiveBuffer > 0)
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  // The same spread of source addresses as the TCP engine.
  socket.bind(tcp::endpoint(asio::ip::address_v4(0x7F000001u + (serial / 20000u) % 250u), 0), error);
  // The bind just made gives serials 0..19999 the base address, 20000..39999 the next, and so on,
  // wrapping after 250 steps.
  if (error) {
    errno = error.value();
    return false;
  }
  // The Conn starts over in Connecting; Greeting comes only after the upgrade.
  c.Fd = socket.native_handle();
  c.State = ConnState::Connecting;
  c.StartedNs = NowNs();
  c.In.clear();
  c.Out.clear();
  c.InFlight = 0;
  c.Queued = false;
  c.Admitted = false;
  c.Reading = true;
  // In links_ before the connect is posted, so Close and Flush reach the link while it connects.
  links_[&c] = link;
  // ntohl because address_ is in network order and Asio wants host order.
  const tcp::endpoint server(asio::ip::address_v4(ntohl(address_)), port_);
  socket.async_connect(server, [this, link](const error_code& e) {
    if (link->closed) return;
    if (e) return Fail(link, e.value());
    // Every message is binary. With auto_fragment off, a large Out leaves as one frame rather than
    // several.
    link->ws.binary(true);
    link->ws.auto_fragment(false);
    // The Host header is this fixed address text with the server's port, whatever address_ holds;
    // the path is /chat.
    link->ws.async_handshake("127.0.0.1:" + std::to_string(port_), "/chat",
                             [this, link](const error_code& e2) {
                               if (link->closed) return;
                               // A close from the server during the upgrade counts as its end (0);
                               // every other failure is reported as ECONNREFUSED.
                               if (e2) return Fail(link, e2 == websocket::error::closed ? 0 : ECONNREFUSED);
                               link->open = true;
                               link->c->State = ConnState::Greeting;
                               callbacks_.Connected(*link->c);
                               // Connected may have closed the link.
                               if (link->closed) return;
                               Read(link);
                               Write(link);
                             });
  });
  return true;
}

void WebSocketLinks::Read(const std::shared_ptr<Link>& link) {
  // One read at a time, and none while reading is off.
  if (link->closed || link->readActive || !link->reading) return;
  link->readActive = true;
  link->ws.async_read(link->in, [this, link](const error_code& e, std::size_t) {
    link->readActive = false;
    if (link->closed) return;
    // A close frame from the server is reported as 0; an error without a value is reported as EIO.
    if (e) return Fail(link, e == websocket::error::closed ? 0 : (e.value() ? e.value() : EIO));
    // Acknowledge at once, as the TCP engine does.
    const int one = 1;
    ::setsockopt(link->socket().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    const auto data = link->in.data();
    callbacks_.Received(*link->c, std::string_view(static_cast<const char*>(data.data()), data.size()));
    // Emptied so the next message is read from the front of the buffer.
    link->in.consume(link->in.size());
    Read(link);
  });
}

void WebSocketLinks::Flush(Conn& c) {
  const auto it = links_.find(&c);
  if (it != links_.end()) Write(it->second);
}

// One message at a time: what a client queues meanwhile goes out with the next.
void WebSocketLinks::Write(const std::shared_ptr<Link>& link) {
  // Nothing goes out before the upgrade or while a message is in flight; the Write after
  // completion picks up what queued meanwhile.
  if (link->closed || !link->open || link->writeActive || link->c->Out.empty()) return;
  // Out is swapped away, so the engine can append to it while async_write holds writing: 300
  // queued bytes leave as one 300-byte binary message.
  link->writing.swap(link->c->Out);
  link->c->Out.clear();
  link->writeActive = true;
  link->ws.async_write(asio::buffer(link->writing), [this, link](const error_code& e, std::size_t) {
    link->writeActive = false;
    link->writing.clear();
    if (link->closed) return;
    // Errors without a value are reported as EIO.
    if (e) return Fail(link, e.value() ? e.value() : EIO);
    Write(link);
  });
}

void WebSocketLinks::SetReading(Conn& c, bool on) {
  const auto it = links_.find(&c);
  if (it == links_.end()) return;
  c.Reading = on;
  // Turning reading off doesn't cancel a read already posted; its message still reaches Received.
  it->second->reading = on;
  if (on) Read(it->second);
}

void WebSocketLinks::Close(Conn& c, bool abortive) {
  const auto it = links_.find(&c);
  if (it == links_.end()) return;
  // The copy keeps the Link alive past erase.
  const auto link = it->second;
  links_.erase(it);
  // closed is set before the socket closes, so the handlers that then complete return at once.
  link->closed = true;
  CloseLinkSocket(link->socket(), c, abortive);
}

void WebSocketLinks::Fail(const std::shared_ptr<Link>& link, int error) {
  Conn& c = *link->c;
  // The link is closed and out of links_ before Failed runs.
  Close(c, false);
  callbacks_.Failed(c, error);
}

void WebSocketLinks::RunFor(std::chrono::nanoseconds wait) {
  // Needed after run_one_for has stopped the context for lack of work.
  if (loop_->io.stopped()) loop_->io.restart();
  // Waits at most wait for the first handler, then runs every ready one without waiting.
  if (loop_->io.run_one_for(wait) > 0) loop_->io.poll();
}

}  // namespace korubench
