/*
 * Keeps frames as the transport would: malformed frames are counted even after the end, nothing is
 * kept once ended, and passing the bound or the closeOnSend count closes the connection and drops
 * what it holds.
 */
#include "fake_connection.h"

#include "wire.h"

namespace koru::test {

void FakeConnection::Send(const Frame& frame) {
  if (!frame || frame->size() < 4 || frame->back() != kMessageEnd) ++malformedFrames;
  if (Ended()) return;
  const bool overflows = bound > 0 && HeldBytes() + (frame ? frame->size() : 0) > bound;
  if ((closeOnSend > 0 && --closeOnSend == 0) || overflows) {
    closed = true;
    frames.clear();
    return;
  }
  frames.push_back(frame);
}

std::size_t FakeConnection::HeldBytes() const {
  std::size_t held = 0;
  for (const Frame& frame : frames) held += frame ? frame->size() : 0;
  return held;
}

}  // namespace koru::test
