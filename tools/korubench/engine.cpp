#include "engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "measure.h"
#include "tls_links.h"
#include "websocket_wire.h"

namespace korubench {

Engine::Engine(const Dialect& dialect, const std::string& host, uint16_t port, Handler& handler,
               Transport via, const std::string& caFile)
    : dialect_(dialect), handler_(handler), buffer_(256 * 1024, '\0'), events_(4096) {
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) throw std::invalid_argument("bad address " + host);
  address_ = a.s_addr;
  port_ = htons(port);
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
  AsioLinks::Callbacks callbacks{[this](Conn& c) {
                                   if (webSocket_) return StartUpgrade(c);
                                   dialect_.AppendOpening(c.Out);
                                   handler_.OnConnected(c);
                                   if (c.Fd >= 0) Flush(c);
                                 },
                                 [this](Conn& c, std::string_view data) {
                                   nowNs_ = NowNs();
                                   if (webSocket_) return ReceiveWebSocket(c, data);
                                   Receive(c, data);
                                 },
                                 [this](Conn& c, int error) { handler_.OnFailed(c, error); }};
  if (via == Transport::WebSocket || via == Transport::Wss) {
    webSocket_ = true;
    upgradeHost_ = host + ":" + std::to_string(port);
  }
  if (via == Transport::Tls || via == Transport::Wss)
    links_ = std::make_unique<TlsLinks>(address_, port, caFile, std::move(callbacks));
}

Engine::~Engine() {
  links_.reset();
  ::close(epoll_);
}

bool Engine::Open(Conn& c, uint32_t serial, int receiveBuffer) {
  c.Upgrading = webSocket_;
  c.RawIn.clear();
  c.Framed = 0;
  if (links_) return links_->Open(c, serial, receiveBuffer);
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
  if (links_) return links_->Close(c, abortive);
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
  if (links_) return links_->SetReading(c, on);
  if (c.Reading == on) return;
  c.Reading = on;
  Update(c);
}

void Engine::Flush(Conn& c) {
  if (c.Fd < 0 || c.State == ConnState::Connecting) return;
  // Over WebSocket only framed bytes go: the upgrade request, then messages.
  std::size_t ready = c.Out.size();
  if (webSocket_) {
    if (!c.Upgrading) c.Framed = FrameClientMessages(c.Out, c.Framed, dialect_.TextMessages());
    ready = c.Framed;
  }
  if (links_) return links_->Flush(c);  // WSS: the links take Out whole (koru only: all of it framed)
  std::size_t done = 0;
  while (done < ready) {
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
  c.Out.erase(0, done);
  if (webSocket_) c.Framed -= done;
  const bool wantWrite = done < ready;
  if (wantWrite != c.Writing) {
    c.Writing = wantWrite;
    Update(c);
  }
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

void Engine::HandleReadable(Conn& c) {
  const ssize_t n = ::recv(c.Fd, buffer_.data(), buffer_.size(), 0);
  if (n <= 0) {
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    Fail(c, n < 0 ? errno : 0);
    return;
  }
  // Acknowledge at once: a delayed acknowledgement would slow the server's sends.
  const int one = 1;
  ::setsockopt(c.Fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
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
    const uint64_t waitNs = std::min<uint64_t>(deadlineNs - now, static_cast<uint64_t>(tickUs) * 1000);
    if (links_) {
      links_->RunFor(std::chrono::nanoseconds(waitNs));
      afterRound(NowNs());
      continue;
    }
    const timespec timeout{static_cast<time_t>(waitNs / 1000000000), static_cast<long>(waitNs % 1000000000)};
    const int n = epoll_pwait2(epoll_, events_.data(), static_cast<int>(events_.size()), &timeout, nullptr);
    if (n < 0 && errno != EINTR)
      throw std::runtime_error(std::string("epoll_pwait2: ") + std::strerror(errno));
    for (int i = 0; i < n; ++i) {
      Conn& c = *static_cast<Conn*>(events_[static_cast<std::size_t>(i)].data.ptr);
      if (c.Fd < 0) continue;
      const uint32_t ev = events_[static_cast<std::size_t>(i)].events;
      if (c.State == ConnState::Connecting) {
        if (!(ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) continue;
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(c.Fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) {
          Fail(c, error);
          continue;
        }
        c.State = ConnState::Greeting;
        c.Writing = false;
        Update(c);
        if (webSocket_) {
          StartUpgrade(c);
          continue;
        }
        dialect_.AppendOpening(c.Out);
        handler_.OnConnected(c);
        if (c.Fd >= 0) Flush(c);
        continue;
      }
      if ((ev & EPOLLOUT) && c.Fd >= 0) Flush(c);
      if ((ev & (EPOLLIN | EPOLLERR | EPOLLHUP)) && c.Fd >= 0) {
        if (c.Reading || (ev & (EPOLLERR | EPOLLHUP))) HandleReadable(c);
      }
    }
    afterRound(NowNs());
  }
  return true;
}

}  // namespace korubench
