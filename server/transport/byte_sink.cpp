/*
 * Sends a connection's framed output straight to the socket without ever blocking, and reports
 * whether all of it went, only part of it went, or the stream broke.
 */
#include "byte_sink.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace koru {

ByteSink::Sent FdSink::Send(const iovec* parts, std::size_t count, std::size_t& taken) {
  taken = 0;
  std::size_t offered = 0;
  for (std::size_t i = 0; i < count; ++i) offered += parts[i].iov_len;
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = count;
  ssize_t sent;
  do {
    sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Sent::Failed;
  // A would-block error counts as zero bytes taken, so the caller gets Blocked.
  taken = static_cast<std::size_t>(std::max<ssize_t>(sent, 0));
  return taken == offered ? Sent::All : Sent::Blocked;
}

}  // namespace koru
