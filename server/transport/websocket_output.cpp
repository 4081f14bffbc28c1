#include "websocket_output.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

namespace koru {

WsOutput::Wrote WsOutput::WriteTo(int fd, OutputQueue& queue) {
  while (true) {
    Wrote wrote;
    if (InMessage()) {
      wrote = WriteMessagePart(fd, queue);
    } else if (!control_.empty()) {
      wrote = WriteControl(fd);
    } else if (!queue.empty()) {
      StartMessage(queue);
      continue;
    } else {
      return Wrote::All;
    }
    if (wrote != Wrote::All) return wrote;
  }
}

void WsOutput::StartMessage(const OutputQueue& queue) {
  messageLeft_ = queue.HeldBytes();
  headerSize_ = static_cast<uint8_t>(WriteWsHeader(WsOpcode::Binary, messageLeft_, header_));
  headerSent_ = 0;
}

WsOutput::Wrote WsOutput::WriteMessagePart(int fd, OutputQueue& queue) {
  constexpr std::size_t kMaxGather = 1024;  // IOV_MAX
  iovec parts[kMaxGather];
  std::size_t count = 0;
  std::size_t offered = 0;
  if (headerSent_ < headerSize_) {
    parts[0].iov_base = header_ + headerSent_;
    parts[0].iov_len = headerSize_ - headerSent_;
    offered = parts[0].iov_len;
    count = 1;
  }
  // The queue may hold frames queued after this message began: they go in the next.
  std::size_t gathered = 0;
  queue.Gather(parts + count, kMaxGather - count, gathered);
  std::size_t payload = 0;
  std::size_t used = 0;  // parts of the queue within this message
  while (used < gathered && payload < messageLeft_) {
    iovec& part = parts[count + used++];
    part.iov_len = std::min(part.iov_len, messageLeft_ - payload);
    payload += part.iov_len;
  }
  offered += payload;
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = count + used;
  ssize_t sent;
  do {
    sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Wrote::Failed;
  std::size_t took = static_cast<std::size_t>(std::max<ssize_t>(sent, 0));
  const std::size_t ofHeader = std::min<std::size_t>(took, headerSize_ - headerSent_);
  headerSent_ = static_cast<uint8_t>(headerSent_ + ofHeader);
  took -= ofHeader;
  queue.Consumed(took);
  messageLeft_ -= took;
  if (!InMessage()) headerSize_ = headerSent_ = 0;
  return sent >= 0 && static_cast<std::size_t>(sent) == offered ? Wrote::All : Wrote::Blocked;
}

WsOutput::Wrote WsOutput::WriteControl(int fd) {
  ssize_t sent;
  do {
    sent = ::send(fd, control_.data() + controlSent_, control_.size() - controlSent_,
                  MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Wrote::Failed;
  controlSent_ += static_cast<std::size_t>(std::max<ssize_t>(sent, 0));
  if (controlSent_ < control_.size()) return Wrote::Blocked;
  std::string().swap(control_);
  controlSent_ = 0;
  return Wrote::All;
}

}  // namespace koru
