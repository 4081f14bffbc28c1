// The read step the TLS and WebSocket sessions share: one read into the
// chunk all connections share, once the socket said it is readable. Inside
// TLS a read may have to write first (a key update's answer): the wait for
// the socket to become writable is started here, with the session's own
// readiness handler, so that the session only decides what the outcome means
// for it (above all, how its stream ends).
#pragma once

#include <cstddef>
#include <utility>

#include "asio_loop.h"
#include "stream_transport.h"

namespace koru {

// error: what the wait for readiness reported (any error ends the stream).
// waiting: the session's flag for a pending wait, set when this one starts it.
// Data: got bytes in chunk; WaitRead: nothing now, the caller waits for
// readability; WaitWrite: the wait is started, the caller returns; Ended: the
// peer closed the stream, or it broke.
template <class Transport, class Handler>
ReadOutcome ReadChunk(Transport& transport, const error_code& error, char* chunk, std::size_t want,
                      std::size_t& got, bool& waiting, Handler&& onReady) {
  got = 0;
  const ReadOutcome read = error ? ReadOutcome::Ended : transport.Read(chunk, want, got);
  if (read == ReadOutcome::WaitWrite) {
    waiting = true;
    transport.Socket().async_wait(asio::socket_base::wait_write, std::forward<Handler>(onReady));
  }
  return read;
}

}  // namespace koru
