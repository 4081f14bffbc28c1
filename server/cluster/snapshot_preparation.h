// The part of writing a snapshot that grows with a large chat and needs none
// of the chat's objects, done on a thread of its own, started with the node
// (not per snapshot: a node short of descriptors or memory later must still
// write its snapshots): the users file's digest
// and the snapshot command in Redis's protocol (bytes the size of the state
// and the users file). The node's loop is held only while it encodes the
// chat state and copies the users file, and while it queues the finished
// command on its link to Redis.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "asio_loop.h"

namespace koru::cluster {

class SnapshotPreparation {
 public:
  struct Prepared {
    std::string Command;  // the snapshot script's EVAL, ready to queue
    std::string Digest;   // the users file's
    bool ImageSent = false;
    std::size_t StateBytes = 0, ImageBytes = 0;
    std::chrono::steady_clock::duration Took{};  // on the thread
  };

  explicit SnapshotPreparation(asio::io_context& io);
  ~SnapshotPreparation();  // waits for the thread: it never outlives the loop
  SnapshotPreparation(const SnapshotPreparation&) = delete;
  SnapshotPreparation& operator=(const SnapshotPreparation&) = delete;

  // One at a time: true while a preparation has not come back to the loop.
  bool Busy() const { return busy_; }
  // Prepares the snapshot after the entry id. knownDigest: empty when image is
  // the users file as it is now (an empty file too), else the digest of the
  // file, unchanged since and not copied. The users file goes along unless
  // its digest is the stored snapshot's. held: how long taking it held the
  // loop, stored with it (it spaces the next). done runs on the loop.
  void Start(std::string id, std::string state, std::string image, std::string knownDigest,
             std::string storedDigest, std::chrono::milliseconds held, std::function<void(Prepared)> done);

 private:
  void Work();  // the thread: one job after another until stopped

  asio::io_context& io_;
  bool busy_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::function<void()> job_;  // guarded by mutex_
  bool stopping_ = false;      // guarded by mutex_
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::thread thread_;  // last: it starts once the rest exists
};

}  // namespace koru::cluster
