/*
 * Runs the costly part of each snapshot on one worker thread, one job at a time. Start, which
 * clears busy_ only through its completion, moves its inputs into a job, stores it in job_ under
 * mutex_ and wakes Work. Work takes the job and runs it outside the lock. The job computes the
 * digest and the EVAL command, then posts the result back to io, where busy_ is cleared and done
 * runs. The shared alive_ flag makes a completion that runs after destruction do nothing.
 */
#include "snapshot_preparation.h"

#include <string_view>
#include <utility>
#include <vector>

#include "cluster_join.h"
#include "cluster_scripts.h"
#include "cluster_snapshot.h"
#include "redis_link.h"

namespace koru::cluster {

SnapshotPreparation::SnapshotPreparation(asio::io_context& io) : io_(io), thread_([this] { Work(); }) {}

SnapshotPreparation::~SnapshotPreparation() {
  *alive_ = false;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void SnapshotPreparation::Work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || job_; });
      // Stopping wins over a stored job: a job not yet taken is dropped and its done never runs.
      if (stopping_) return;
      // Emptying job_ makes the wait predicate false again until the next Start.
      job = std::exchange(job_, nullptr);
    }
    // Run without the lock, so Start can store the next job without waiting for this one.
    job();
  }
}

void SnapshotPreparation::Start(std::string id, std::string state, std::string image, std::string knownDigest,
                                std::string storedDigest, std::chrono::milliseconds held,
                                std::function<void(Prepared)> done) {
  busy_ = true;
  // The job owns its inputs by move; held becomes decimal text for the command, e.g. 37 ms gives
  // "37".
  auto job = [&io = io_, alive = std::weak_ptr<bool>(alive_), id = std::move(id), state = std::move(state),
              image = std::move(image), knownDigest = std::move(knownDigest),
              storedDigest = std::move(storedDigest), held = std::to_string(held.count()),
              done = std::move(done), this]() mutable {
    const auto began = std::chrono::steady_clock::now();
    Prepared prepared;
    // With a known digest the file was not copied (unchanged): the script
    // then checks that the stored snapshot's is the same.
    const bool copied = knownDigest.empty();
    prepared.Digest = copied ? ImageDigest(image) : knownDigest;
    // Sent only when freshly copied and different from the stored digest; a copied image matching
    // storedDigest sends just the digest.
    prepared.ImageSent = copied && prepared.Digest != storedDigest;
    prepared.StateBytes = state.size();
    prepared.ImageBytes = image.size();
    const std::string_view users = prepared.ImageSent ? std::string_view(image) : std::string_view();
    // numkeys "2": the snapshot and seed keys are KEYS, then ARGV is id, state, digest, users
    // (empty when not sent), the "1"/"0" flag, held.
    prepared.Command = FormatCommand({"EVAL", kSnapshotScript, "2", kSnapshotKey, kSeedKey, id, state,
                                      prepared.Digest, users, prepared.ImageSent ? "1" : "0", held});
    prepared.Took = std::chrono::steady_clock::now() - began;
    asio::post(io, [this, alive, prepared = std::move(prepared), done = std::move(done)]() mutable {
      // An expired or false flag means the object is gone or being destroyed, so the result is
      // dropped.
      if (const auto a = alive.lock(); !a || !*a) return;
      busy_ = false;
      done(std::move(prepared));
    });
  };
  {
    const std::lock_guard lock(mutex_);
    // Replaces any job the thread has not taken yet.
    job_ = std::move(job);
  }
  wake_.notify_one();
}

}  // namespace koru::cluster
