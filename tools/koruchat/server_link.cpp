/*
 * Wraps a connected socket as a ServerLink that passes bytes through unchanged, and the link owns
 * the descriptor and closes it on destruction. Send loops until every byte is written or the
 * socket fails. Receive makes one recv per call. A plain link has no handshake, so the base Error
 * always yields an empty string.
 */
#include "server_link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace koru::chat {
namespace {

class PlainLink final : public ServerLink {
 public:
  explicit PlainLink(int fd) : fd_(fd) {}
  ~PlainLink() override { ::close(fd_); }
  PlainLink(const PlainLink&) = delete;
  PlainLink& operator=(const PlainLink&) = delete;

  int fd() const override { return fd_; }

  bool Send(std::string_view bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE,
      // so the loss ends as a false return.
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  Received Receive(char* buffer, std::size_t size) override {
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n > 0) return {static_cast<std::size_t>(n), false, {}};
    // An interrupted recv is reported as nothing yet and not lost, so the caller just waits for
    // the next poll.
    if (n < 0 && errno == EINTR) return {};
    return {0, true, n == 0 ? "the server closed it" : std::strerror(errno)};
  }

 private:
  int fd_;
};

}  // namespace

const std::string& ServerLink::Error() const {
  // A static empty string, so the returned reference stays valid after the call.
  static const std::string none;
  return none;
}

std::unique_ptr<ServerLink> MakePlainLink(int fd) {
  return std::make_unique<PlainLink>(fd);
}

}  // namespace koru::chat
