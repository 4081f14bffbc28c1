#include "tcp_poller.h"

#include <unistd.h>

#include <cerrno>

namespace koru {

namespace {
constexpr int kEventsPerDrain = 256;
}  // namespace

TcpPoller::TcpPoller(asio::io_context& io) : io_(io), set_(io, ::epoll_create1(EPOLL_CLOEXEC)) {}

TcpPoller::~TcpPoller() {
  error_code ignored;
  set_.close(ignored);
}

bool TcpPoller::Watch(int fd, std::shared_ptr<Watcher> watcher) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.fd = fd;
  if (::epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, fd, &event) != 0) return false;
  if (static_cast<std::size_t>(fd) >= watchers_.size()) watchers_.resize(static_cast<std::size_t>(fd) + 1);
  watchers_[static_cast<std::size_t>(fd)] = std::move(watcher);
  ++watched_;
  Arm();
  return true;
}

void TcpPoller::Close(int fd) {
  const auto slot = static_cast<std::size_t>(fd);
  if (slot < watchers_.size() && watchers_[slot]) {
    // The watcher may be the very object that asks: it goes after this handler.
    released_.push_back(std::move(watchers_[slot]));
    // Nothing left to watch: the loop is not kept waiting (at the very end it
    // runs until nothing waits).
    if (--watched_ == 0 && armed_) set_.cancel();
    if (!releasePosted_) {
      releasePosted_ = true;
      asio::post(io_, [this] {
        releasePosted_ = false;
        released_.clear();
      });
    }
  }
  ::close(fd);
}

void TcpPoller::Arm() {
  if (armed_) return;
  armed_ = true;
  set_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const error_code& error) {
    armed_ = false;
    if (error == asio::error::operation_aborted) {
      if (watched_ > 0) Arm();  // watching again since the cancel
      return;
    }
    if (!error) Drain();
  });
}

// A full batch may leave more: the rest comes in a later handler, after the
// others waiting on the loop.
void TcpPoller::Drain() {
  epoll_event events[kEventsPerDrain];
  int count;
  do {
    count = ::epoll_wait(set_.native_handle(), events, kEventsPerDrain, 0);
  } while (count < 0 && errno == EINTR);
  for (int i = 0; i < count; ++i) {
    const auto slot = static_cast<std::size_t>(events[i].data.fd);
    // Closed by an earlier event of the batch: nobody is told.
    if (slot < watchers_.size() && watchers_[slot]) watchers_[slot]->Ready(events[i].events);
  }
  if (count == kEventsPerDrain) {
    asio::post(io_, [this] { Drain(); });
  } else if (watched_ > 0) {
    Arm();
  }
}

}  // namespace koru
