// The bystanders of a login storm: a few users in a room of their own, in
// before the storm, who talk while it goes on; the delivery of their texts to
// each other is timed. They are clients of their own, on a loop of their own:
// run on a thread of its own, what is timed is the server's delay and not the
// time the storm's loop takes to come round to their sockets.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>

#include "engine.h"
#include "measure.h"

namespace korubench {

class Bystanders final : public Handler {
 public:
  static constexpr int kCount = 10;
  static constexpr uint64_t kGapNs = 10000000;  // between two of their texts

  // serialBase: the first of kCount connection serials (their source addresses).
  Bystanders(const Options& o, const Dialect& d, unsigned run, uint32_t serialBase);
  ~Bystanders();
  Bystanders(const Bystanders&) = delete;
  Bystanders& operator=(const Bystanders&) = delete;

  // Connects, logs in and joins them, on the calling thread; false (with the
  // error) when that did not happen within limitNs.
  bool Ready(uint64_t limitNs);
  // On a thread of their own: they talk until Quiet, and read until Stop.
  void StartOwnLoop();
  // On the caller's loop instead, as one more step of its rounds: what is
  // ready is read, and a text goes out when one is due.
  void Step(uint64_t now);
  void Quiet() { talking_ = false; }
  void Stop();
  void Close();

  const std::string& Error() const { return error_; }
  const LatencyHistogram& Latency() const { return latency_; }

  // Handler
  void OnConnected(Conn& c) override;
  void OnEvent(Conn& c, const Event& e, uint64_t now) override;
  void OnFailed(Conn& c, int error) override;

 private:
  void Login(Conn& c);
  void Talk(uint64_t now);
  void Fault(const std::string& what);

  const Dialect& d_;
  Engine engine_;
  unsigned run_;
  uint32_t serialBase_;
  std::deque<Conn> conns_;
  int ready_ = 0;
  std::size_t texts_ = 0;
  uint64_t nextText_ = 0;
  std::string text_, room_, error_;
  LatencyHistogram latency_;
  std::atomic<bool> talking_{true};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace korubench
