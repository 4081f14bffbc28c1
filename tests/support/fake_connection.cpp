#include "fake_connection.h"

#include "wire.h"

namespace koru::test {

void FakeConnection::Send(const Frame& frame) {
  if (!frame || frame->size() < 4 || frame->back() != kMessageEnd) ++malformedFrames;
  if (disconnected) return;
  frames.push_back(frame);
}

}  // namespace koru::test
