#include "engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "measure.h"
#include "tls_client.h"
#include "websocket_wire.h"

namespace korubench {

Engine::Engine(const Dialect& dialect, const std::string& host, uint16_t port, Handler& handler,
               Transport via, const std::string& caFile, bool resumeTls)
    : dialect_(dialect), handler_(handler), buffer_(256 * 1024, '\0'), events_(4096) {
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) throw std::invalid_argument("bad address " + host);
  address_ = a.s_addr;
  port_ = htons(port);
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
  if (via == Transport::WebSocket || via == Transport::Wss) {
    webSocket_ = true;
    upgradeHost_ = host + ":" + std::to_string(port);
  }
  if (via == Transport::Tls || via == Transport::Wss)
    tls_ = std::make_unique<TlsClient>(caFile, host, resumeTls);
}

Engine::~Engine() {
  ::close(epoll_);
}

uint64_t Engine::TlsHandshakes() const {
  return tls_ ? tls_->Handshakes() : 0;
}

uint64_t Engine::TlsResumed() const {
  return tls_ ? tls_->Resumed() : 0;
}

bool Engine::Open(Conn& c, uint32_t serial, int receiveBuffer) {
  c.Upgrading = webSocket_;
  c.RawIn.clear();
  c.Framed = 0;
  c.Shaking = c.TicketWait = false;
  c.In.clear();
  c.Out.clear();
  c.Writing = true;
  c.Reading = true;
  c.InFlight = 0;
  c.Queued = false;
  c.Admitted = false;
  c.Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c.Fd < 0) return false;
  const int one = 1;
  ::setsockopt(c.Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (receiveBuffer > 0) ::setsockopt(c.Fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  // One source address has about 28,000 ephemeral ports; spread the load.
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(0x7F000001u + (serial / 20000u) % 250u);
  ::setsockopt(c.Fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  if (::bind(c.Fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    const int e = errno;
    ::close(c.Fd);
    c.Fd = -1;
    errno = e;
    return false;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = address_;
  server.sin_port = port_;
  c.State = ConnState::Connecting;
  c.StartedNs = NowNs();
  if (::connect(c.Fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS) {
    const int e = errno;
    ::close(c.Fd);
    c.Fd = -1;
    c.State = ConnState::Closed;
    errno = e;
    return false;
  }
  if (tls_ && !(c.Tls = tls_->Start(c.Fd))) {
    ::close(c.Fd);
    c.Fd = -1;
    c.State = ConnState::Closed;
    errno = ENOMEM;
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLOUT | EPOLLIN;
  ev.data.ptr = &c;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, c.Fd, &ev);
  return true;
}

void Engine::Close(Conn& c, bool abortive) {
  if (c.Fd < 0) return;
  c.RawIn.clear();
  c.Framed = 0;
  // No close_notify: a client that leaves closes its socket.
  if (c.Tls) SSL_free(c.Tls);
  c.Tls = nullptr;
  c.Shaking = c.TicketWait = false;
  if (abortive) {
    const linger l{1, 0};
    ::setsockopt(c.Fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(c.Fd);  // also leaves the epoll set
  c.Fd = -1;
  c.State = ConnState::Closed;
  c.Out.clear();
  c.In.clear();
}

void Engine::Update(Conn& c) {
  if (c.Fd < 0) return;
  epoll_event ev{};
  ev.events = (c.Reading ? EPOLLIN : 0u) | (c.Writing ? EPOLLOUT : 0u);
  ev.data.ptr = &c;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, c.Fd, &ev);
}

void Engine::SetReading(Conn& c, bool on) {
  if (c.Reading == on) return;
  c.Reading = on;
  Update(c);
  if (on && c.Tls && !c.Shaking && SSL_has_pending(c.Tls)) tlsPending_.push_back(&c);
}

void Engine::Flush(Conn& c) {
  if (c.Fd < 0 || c.State == ConnState::Connecting) return;
  // Over WebSocket only framed bytes go: the upgrade request, then messages.
  std::size_t ready = c.Out.size();
  if (webSocket_) {
    if (!c.Upgrading) c.Framed = FrameClientMessages(c.Out, c.Framed, dialect_.TextMessages());
    ready = c.Framed;
  }
  std::size_t done = 0;
  while (c.Tls && done < ready) {
    // One record per call; a record the kernel took in part is offered again
    // from the same bytes, which stay at the front of Out until it is out.
    std::size_t n = 0;
    const int result = SSL_write_ex(c.Tls, c.Out.data() + done, ready - done, &n);
    if (result == 1) {
      done += n;
      continue;
    }
    const int kind = SSL_get_error(c.Tls, result);
    if (kind == SSL_ERROR_WANT_WRITE || kind == SSL_ERROR_WANT_READ) break;
    const int code = TlsClient::FailureCode(c.Tls, result);
    Fail(c, code == 0 ? EPIPE : code);
    return;
  }
  while (!c.Tls && done < ready) {
    const ssize_t n = ::send(c.Fd, c.Out.data() + done, ready - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    Fail(c, n < 0 ? errno : EPIPE);
    return;
  }
  if (done > 0) AcknowledgeAtOnce(c);
  c.Out.erase(0, done);
  if (webSocket_) c.Framed -= done;
  const bool wantWrite = done < ready;
  if (wantWrite != c.Writing) {
    c.Writing = wantWrite;
    Update(c);
  }
}

// Every read is acknowledged at once, as a server that waits for the
// acknowledgement of its last segment before it sends a short one (Nagle)
// needs: a read that empties the socket acknowledges by itself, unless the
// kernel holds acknowledgements back for a send to come, which it starts to
// do when data goes out shortly after data came in. Switching that off right
// after the send costs no segment (what was due went with the data), where a
// switch after each read sent an acknowledgement of its own every time.
void Engine::AcknowledgeAtOnce(Conn& c) {
  const int one = 1;
  ::setsockopt(c.Fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

void Engine::Fail(Conn& c, int error) {
  Close(c, false);
  handler_.OnFailed(c, error);
}

void Engine::OnEvent(const Event& e) {
  if (current_->Fd < 0) return;  // closed by an earlier message of the same read
  if (e.Kind == EventKind::Ping) {
    dialect_.AppendPong(current_->Out, e.Payload);
    Flush(*current_);
    return;
  }
  handler_.OnEvent(*current_, e, nowNs_);
}

// The TCP connection is up; inside TLS the handshake comes first.
void Engine::Connected(Conn& c) {
  c.State = ConnState::Greeting;
  c.Writing = false;
  Update(c);
  if (webSocket_) return StartUpgrade(c);
  dialect_.AppendOpening(c.Out);
  handler_.OnConnected(c);
  if (c.Fd >= 0) Flush(c);
}

// One step of the handshake; when resuming and no ticket is in hand yet, the
// connection also waits for the server's (it comes right after the handshake,
// before any data, so peeking takes it in without consuming anything).
void Engine::Shake(Conn& c) {
  int result = SSL_do_handshake(c.Tls);
  if (result == 1) {
    if (!c.TicketWait) tls_->Finished(c.Tls);
    if (tls_->AwaitsTicket()) {
      c.TicketWait = true;
      char byte;
      result = SSL_peek(c.Tls, &byte, 1);
    }
    if (result > 0 || !tls_->AwaitsTicket()) {
      c.Shaking = c.TicketWait = false;
      return Connected(c);
    }
  }
  const int kind = SSL_get_error(c.Tls, result);
  if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
    const bool wantWrite = kind == SSL_ERROR_WANT_WRITE;
    if (wantWrite != c.Writing) {
      c.Writing = wantWrite;
      Update(c);
    }
    return;
  }
  const int code = TlsClient::FailureCode(c.Tls, result);
  Fail(c, code == 0 ? ECONNRESET : code);
}

// Plain text comes out of OpenSSL one record at a time, and some of it may
// wait inside OpenSSL once the socket is empty: read until OpenSSL must wait
// for the socket, or a bound, the rest later in this round.
void Engine::ReadTls(Conn& c) {
  constexpr int kMaxRecords = 64;
  // Not reading: once, for the end of the stream the loop reported.
  for (int i = 0; i < kMaxRecords && c.Fd >= 0 && (c.Reading || i == 0); ++i) {
    std::size_t n = 0;
    const int result = SSL_read_ex(c.Tls, buffer_.data(), buffer_.size(), &n);
    if (result != 1) {
      const int kind = SSL_get_error(c.Tls, result);
      if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) return;
      return Fail(c, TlsClient::FailureCode(c.Tls, result));
    }
    nowNs_ = NowNs();
    const std::string_view fresh(buffer_.data(), n);
    if (webSocket_) {
      ReceiveWebSocket(c, fresh);
    } else {
      Receive(c, fresh);
    }
    // Nothing left inside OpenSSL: what else came is in the socket, and the
    // loop (level-triggered) reports it, so no read is spent to find it empty.
    if (c.Fd >= 0 && c.Tls && !SSL_has_pending(c.Tls)) return;
  }
  if (c.Fd >= 0 && c.Reading && SSL_has_pending(c.Tls)) tlsPending_.push_back(&c);
}

void Engine::ReadPendingTls() {
  std::vector<Conn*> pending;
  pending.swap(tlsPending_);
  for (Conn* c : pending)
    if (c->Fd >= 0 && c->Tls && !c->Shaking && c->State != ConnState::Connecting) ReadTls(*c);
}

void Engine::HandleReadable(Conn& c) {
  if (c.Tls) return ReadTls(c);
  const ssize_t n = ::recv(c.Fd, buffer_.data(), buffer_.size(), 0);
  if (n <= 0) {
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    Fail(c, n < 0 ? errno : 0);
    return;
  }
  nowNs_ = NowNs();
  const std::string_view fresh(buffer_.data(), static_cast<std::size_t>(n));
  if (webSocket_) return ReceiveWebSocket(c, fresh);
  Receive(c, fresh);
}

void Engine::StartUpgrade(Conn& c) {
  AppendUpgradeRequest(c.Out, upgradeHost_, dialect_.WebSocketPath());
  c.Framed = c.Out.size();
  Flush(c);
}

void Engine::Upgraded(Conn& c) {
  c.Upgrading = false;
  dialect_.AppendOpening(c.Out);
  handler_.OnConnected(c);
  if (c.Fd >= 0) Flush(c);
}

// Takes the server's frames apart straight from what was read; an unfinished
// frame (or upgrade response) waits in RawIn for the next read.
void Engine::ReceiveWebSocket(Conn& c, std::string_view fresh) {
  std::string_view data = fresh;
  if (!c.RawIn.empty()) {
    c.RawIn.append(fresh);
    data = c.RawIn;
  }
  std::size_t used = 0;
  if (c.Upgrading) {
    used = UpgradeResponseEnd(data);
    if (used == 0) {
      if (data.size() > 16384) return Fail(c, EPROTO);
      if (c.RawIn.empty()) c.RawIn.assign(fresh);
      return;
    }
    if (used == std::string_view::npos) return Fail(c, ECONNREFUSED);
    Upgraded(c);
    if (c.Fd < 0) return;
  }
  const bool text = dialect_.TextMessages();
  used += ForEachServerFrame(data.substr(used), [&](uint8_t opcode, bool final, std::string_view payload) {
    if (opcode == 0x8) {  // the server closes
      Fail(c, 0);
      return false;
    }
    if (opcode == 0x9) {
      AppendClientControl(scratch_, 0xA, payload);
      c.Out.insert(c.Framed, scratch_);
      c.Framed += scratch_.size();
      scratch_.clear();
      Flush(c);
    } else if (opcode <= 0x2) {
      if (!text) {
        Receive(c, payload);
      } else {
        scratch_.assign(payload);
        if (final) scratch_.push_back('\n');
        Receive(c, scratch_);
      }
    }
    return c.Fd >= 0;
  });
  if (c.Fd < 0) return;
  if (data.data() == c.RawIn.data()) {
    c.RawIn.erase(0, used);
  } else if (used < data.size()) {
    c.RawIn.assign(data.substr(used));
  }
}

void Engine::Receive(Conn& c, std::string_view fresh) {
  lastInputNs_ = nowNs_;
  bytesIn_ += fresh.size();
  current_ = &c;
  if (c.In.empty()) {
    const std::size_t used = dialect_.Parse(fresh, *this);
    if (c.Fd >= 0 && used < fresh.size()) c.In.assign(fresh.substr(used));
  } else {
    c.In.append(fresh);
    const std::size_t used = dialect_.Parse(c.In, *this);
    if (c.Fd >= 0) c.In.erase(0, used);
  }
  current_ = nullptr;
}

bool Engine::Run(uint64_t deadlineNs, const std::function<bool()>& done,
                 const std::function<void(uint64_t)>& afterRound, int tickUs) {
  while (!done()) {
    const uint64_t now = NowNs();
    if (now >= deadlineNs) return false;
    // Plain text waiting inside OpenSSL is read at once, without waiting.
    const uint64_t waitNs =
        tlsPending_.empty() ? std::min<uint64_t>(deadlineNs - now, static_cast<uint64_t>(tickUs) * 1000) : 0;
    Round(waitNs);
    afterRound(NowNs());
  }
  return true;
}

void Engine::Poll() {
  Round(0);
}

void Engine::Round(uint64_t waitNs) {
  const timespec timeout{static_cast<time_t>(waitNs / 1000000000), static_cast<long>(waitNs % 1000000000)};
  const int n = epoll_pwait2(epoll_, events_.data(), static_cast<int>(events_.size()), &timeout, nullptr);
  if (n < 0 && errno != EINTR) throw std::runtime_error(std::string("epoll_pwait2: ") + std::strerror(errno));
  for (int i = 0; i < n; ++i) {
    Conn& c = *static_cast<Conn*>(events_[static_cast<std::size_t>(i)].data.ptr);
    if (c.Fd < 0) continue;
    const uint32_t ev = events_[static_cast<std::size_t>(i)].events;
    if (c.Shaking) {
      Shake(c);
      continue;
    }
    if (c.State == ConnState::Connecting) {
      if (!(ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) continue;
      int error = 0;
      socklen_t len = sizeof error;
      ::getsockopt(c.Fd, SOL_SOCKET, SO_ERROR, &error, &len);
      if (error != 0) {
        Fail(c, error);
        continue;
      }
      if (c.Tls) {
        c.Shaking = true;
        Shake(c);
        continue;
      }
      Connected(c);
      continue;
    }
    if ((ev & EPOLLOUT) && c.Fd >= 0) Flush(c);
    if ((ev & (EPOLLIN | EPOLLERR | EPOLLHUP)) && c.Fd >= 0) {
      if (c.Reading || (ev & (EPOLLERR | EPOLLHUP))) HandleReadable(c);
    }
  }
  ReadPendingTls();
}

}  // namespace korubench
