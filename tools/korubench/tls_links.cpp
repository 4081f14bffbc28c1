/*
 * Runs each client connection as an Asio TLS stream over its own TCP socket, all on one io_context
 * that the engine drives through RunFor. Open opens and binds the socket, resets the Conn, then
 * starts the connect and after it the handshake. When the handshake finishes, Connected runs and
 * one read and one write are started. Each Link is held in links_ by its Conn and also by the
 * shared_ptr in each pending handler, so a handler that fires after Close still finds its Link and
 * checks closed first. Reads hand plain bytes to Received, writes drain Conn::Out, and every
 * failure closes the link before Failed is called.
 */
#include "tls_links.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "measure.h"

namespace korubench {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// The errno-like code of a failure; 0 for an end by the server.
int ErrorNumber(const error_code& e) {
  // A clean end by the server counts as no error (0): either a TCP EOF or a TLS stream cut off
  // without close_notify.
  if (e == asio::error::eof || e == ssl::error::stream_truncated) return 0;
  // Socket errors pass through as their errno value; every other code is reported as EPROTO.
  if (e.category() == boost::system::system_category() && e.value() != 0) return e.value();
  return EPROTO;  // TLS itself failed
}

}  // namespace

// The single context every stream is made from, and the io_context whose handlers run inside
// RunFor on its caller's thread.
struct TlsLinks::Loop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{
      io.get_executor()};  // waits even with no link
  ssl::context context{ssl::context::tls_client};
};

// One connection's state. The flags keep at most one read and one write outstanding. closed is set
// before the socket closes, so handlers completing after that return at once.
struct TlsLinks::Link {
  Link(asio::io_context& io, ssl::context& context, Conn& conn) : stream(io, context), c(&conn) {}
  tcp::socket& socket() { return stream.next_layer(); }
  ssl::stream<tcp::socket> stream;
  // At least a whole record: one read hands out everything one record holds.
  std::array<char, 16 * 1024> in;
  std::string writing;  // the bytes being written
  Conn* c;
  // open turns true only after the handshake; until then Write leaves bytes queued in Conn::Out.
  bool open = false;
  // reading mirrors Conn::Reading: false stops Read from posting again, true lets it post one.
  bool reading = true;
  bool readActive = false;
  bool writeActive = false;
  bool closed = false;
};

// address is in network order, hence the ntohl in Open; an empty caFile turns certificate checks
// off.
TlsLinks::TlsLinks(uint32_t address, uint16_t port, const std::string& caFile, Callbacks callbacks)
    : loop_(std::make_unique<Loop>()),
      address_(address),
      port_(port),
      verify_(!caFile.empty()),
      callbacks_(std::move(callbacks)) {
  // Set on the shared context before any stream exists, so every connection refuses anything older
  // than TLS 1.2.
  SSL_CTX_set_min_proto_version(loop_->context.native_handle(), TLS1_2_VERSION);
  if (verify_) {
    error_code error;
    loop_->context.load_verify_file(caFile, error);
    if (error) throw std::runtime_error("the CA file " + caFile + " can't be used: " + error.message());
    loop_->context.set_verify_mode(ssl::verify_peer);
  } else {
    loop_->context.set_verify_mode(ssl::verify_none);
  }
}

TlsLinks::~TlsLinks() {
  // Closes every socket without Failed being called; closed is set first so no handler that still
  // runs acts on the link.
  for (auto& [conn, link] : links_) {
    link->closed = true;
    error_code ignored;
    link->socket().close(ignored);
  }
}

// Returns false with errno set when the socket can't be opened or bound; the Conn is then
// untouched and not in links_. True means the connection has only begun: its outcome comes later,
// through Connected or Failed, from RunFor.
bool TlsLinks::Open(Conn& c, uint32_t serial, int receiveBuffer) {
  auto link = std::make_shared<Link>(loop_->io, loop_->context, c);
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
  // Zero or less keeps the system's default receive buffer. IP_BIND_ADDRESS_NO_PORT leaves the
  // port to be picked at connect, so many sockets can share one source address.
  if (receiveBuffer > 0)
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  // The same spread of source addresses as the TCP engine.
  socket.bind(tcp::endpoint(asio::ip::address_v4(0x7F000001u + (serial / 20000u) % 250u), 0), error);
  // The bind just made moves the source address up by one every 20000 serials, wrapping after 250.
  // Serial 45000 gives 45000 / 20000 = 2, so 0x7F000001 + 2. Serial 5,000,000 gives 250 % 250 = 0,
  // back to the first.
  if (error) {
    errno = error.value();
    return false;
  }
  // address_ is kept in network order; the Asio address wants host order.
  const asio::ip::address_v4 server(ntohl(address_));
  // The certificate is checked against the server's IP address in text form, as no host name is
  // known.
  if (verify_)
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(link->stream.native_handle()), server.to_string().c_str());
  // The engine sees the socket's descriptor and starts the Conn afresh; its state becomes Greeting
  // only after the handshake.
  c.Fd = socket.native_handle();
  c.State = ConnState::Connecting;
  c.StartedNs = NowNs();
  c.In.clear();
  c.Out.clear();
  c.InFlight = 0;
  c.Queued = false;
  c.Admitted = false;
  c.Reading = true;
  // Registered before the connect is posted, so Close and Flush reach the link while it connects.
  links_[&c] = link;
  socket.async_connect(tcp::endpoint(server, port_), [this, link](const error_code& e) {
    if (link->closed) return;
    if (e) return Fail(link, e.value());
    link->stream.async_handshake(ssl::stream_base::client, [this, link](const error_code& e2) {
      if (link->closed) return;
      // An end by the server during the handshake is still a failed connection, so 0 becomes
      // ECONNRESET.
      if (e2) return Fail(link, ErrorNumber(e2) == 0 ? ECONNRESET : ErrorNumber(e2));
      link->open = true;
      link->c->State = ConnState::Greeting;
      callbacks_.Connected(*link->c);
      // Connected may have closed the connection itself.
      if (link->closed) return;
      Read(link);
      // Sends whatever Connected or earlier Flush calls queued.
      Write(link);
    });
  });
  return true;
}

void TlsLinks::Read(const std::shared_ptr<Link>& link) {
  // Returns while a read is outstanding, so SetReading and the completion below can't post two
  // reads at once.
  if (link->closed || link->readActive || !link->reading) return;
  link->readActive = true;
  link->stream.async_read_some(asio::buffer(link->in), [this, link](const error_code& e, std::size_t size) {
    link->readActive = false;
    if (link->closed) return;
    if (e) return Fail(link, ErrorNumber(e));
    // Acknowledge at once, as the TCP engine does.
    const int one = 1;
    ::setsockopt(link->socket().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    // Received may close the link or turn reading off; the Read that follows checks both.
    callbacks_.Received(*link->c, std::string_view(link->in.data(), size));
    Read(link);
  });
}

void TlsLinks::Flush(Conn& c) {
  const auto it = links_.find(&c);
  if (it != links_.end()) Write(it->second);
}

// One write at a time: what a client queues meanwhile goes out with the next.
void TlsLinks::Write(const std::shared_ptr<Link>& link) {
  // Out is swapped into writing, so the engine can keep appending to Out while async_write holds
  // an unchanging buffer.
  if (link->closed || !link->open || link->writeActive || link->c->Out.empty()) return;
  link->writing.swap(link->c->Out);
  link->c->Out.clear();
  link->c->Framed = 0;  // WSS: the framed bytes went with it
  link->writeActive = true;
  asio::async_write(link->stream, asio::buffer(link->writing),
                    [this, link](const error_code& e, std::size_t) {
                      link->writeActive = false;
                      link->writing.clear();
                      if (link->closed) return;
                      // A clean end while writing is reported as EPIPE.
                      if (e) return Fail(link, ErrorNumber(e) == 0 ? EPIPE : ErrorNumber(e));
                      // Sends what was queued during this write, if anything.
                      Write(link);
                    });
}

void TlsLinks::SetReading(Conn& c, bool on) {
  const auto it = links_.find(&c);
  if (it == links_.end()) return;
  // Turning reading off doesn't cancel a read already posted; that read's data still reaches
  // Received.
  c.Reading = on;
  it->second->reading = on;
  if (on) Read(it->second);
}

// No close_notify: a client that leaves closes its socket, as the TCP engine does.
void TlsLinks::Close(Conn& c, bool abortive) {
  const auto it = links_.find(&c);
  if (it == links_.end()) return;
  // The copy keeps the Link alive past erase, so its socket can still be closed here.
  const auto link = it->second;
  links_.erase(it);
  link->closed = true;
  CloseLinkSocket(link->socket(), c, abortive);
}

void TlsLinks::Fail(const std::shared_ptr<Link>& link, int error) {
  Conn& c = *link->c;
  // The link is closed and gone from links_ before Failed runs.
  Close(c, false);
  callbacks_.Failed(c, error);
}

void TlsLinks::RunFor(std::chrono::nanoseconds wait) {
  // run_one_for stops the context when it runs out of work; restart lets later calls run handlers
  // again.
  if (loop_->io.stopped()) loop_->io.restart();
  // Waits at most wait for one handler, then runs every ready handler without waiting more.
  if (loop_->io.run_one_for(wait) > 0) loop_->io.poll();
}

}  // namespace korubench
