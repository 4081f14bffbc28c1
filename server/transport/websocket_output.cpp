/*
 * Writes a WebSocket connection's output to a byte sink in a fixed order. WriteTo first drains
 * what the sink still holds, then finishes the message under way and sends waiting control frames.
 * Then it opens a new message covering every byte queued at that moment, and loops.
 * WriteMessagePart sends the rest of the header and the payload in one gathered call and splits
 * what the sink took between the two. The loop stops at the first Blocked or Failed.
 */
#include "websocket_output.h"

#include <sys/uio.h>

#include <algorithm>

namespace koru {

namespace {
WsOutput::Wrote WroteOf(ByteSink::Sent sent) {
  switch (sent) {
    case ByteSink::Sent::All:
      return WsOutput::Wrote::All;
    case ByteSink::Sent::Blocked:
      return WsOutput::Wrote::Blocked;
    // Any other outcome of the sink counts as a failure.
    default:
      return WsOutput::Wrote::Failed;
  }
}
}  // namespace

WsOutput::Wrote WsOutput::WriteTo(ByteSink& sink, OutputQueue& queue) {
  if (const Wrote drained = WroteOf(sink.Drain()); drained != Wrote::All) return drained;
  while (true) {
    Wrote wrote;
    if (InMessage()) {
      wrote = WriteMessagePart(sink, queue);
    } else if (!control_.empty()) {
      wrote = WriteControl(sink);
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
  // The size is fixed here: frames queued later belong to the next message.
  messageLeft_ = queue.HeldBytes();
  headerSize_ = static_cast<uint8_t>(WriteWsHeader(WsOpcode::Binary, messageLeft_, header_));
  headerSent_ = 0;
}

WsOutput::Wrote WsOutput::WriteMessagePart(ByteSink& sink, OutputQueue& queue) {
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
  // The last part is cut to the message's end: with 100 bytes left and parts of 60 and 80, the
  // second offers 40.
  while (used < gathered && payload < messageLeft_) {
    iovec& part = parts[count + used++];
    part.iov_len = std::min(part.iov_len, messageLeft_ - payload);
    payload += part.iov_len;
  }
  offered += payload;
  std::size_t took = 0;
  const ByteSink::Sent sent = sink.Send(parts, count + used, took);
  if (sent == ByteSink::Sent::Failed) return Wrote::Failed;
  // A partial take counts as Blocked even when the sink said All.
  const bool all = sent == ByteSink::Sent::All && took == offered;
  // Example: a 4-byte header with 2 sent before and 10 taken now: 2 finish the header, 8 are
  // payload.
  const std::size_t ofHeader = std::min<std::size_t>(took, headerSize_ - headerSent_);
  headerSent_ = static_cast<uint8_t>(headerSent_ + ofHeader);
  took -= ofHeader;
  queue.Consumed(took);
  messageLeft_ -= took;
  // With the message done, InMessage turns false and WriteTo moves on.
  if (!InMessage()) headerSize_ = headerSent_ = 0;
  return all ? Wrote::All : Wrote::Blocked;
}

WsOutput::Wrote WsOutput::WriteControl(ByteSink& sink) {
  const iovec part{control_.data() + controlSent_, control_.size() - controlSent_};
  std::size_t took = 0;
  const ByteSink::Sent sent = sink.Send(&part, 1, took);
  if (sent == ByteSink::Sent::Failed) return Wrote::Failed;
  controlSent_ += took;
  // The rest of the control frame waits for the next call.
  if (controlSent_ < control_.size()) return Wrote::Blocked;
  // Swapping with an empty string gives the memory back.
  std::string().swap(control_);
  controlSent_ = 0;
  // A sink that took everything can still report Blocked, and that is passed on.
  return sent == ByteSink::Sent::All ? Wrote::All : Wrote::Blocked;
}

}  // namespace koru
