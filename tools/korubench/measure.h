// What the load generator measures with: the send stamp carried in each room
// text, a latency histogram, and the figures of a process read from /proc.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korubench {

// Nanoseconds of CLOCK_MONOTONIC.
uint64_t NowNs();

// The head of every room text: sender number, sequence number and send time,
// in hexadecimal, each followed by '.'; then filler up to the wanted size.
struct Stamp {
  uint32_t Sender = 0;
  uint32_t Sequence = 0;
  uint64_t SentNs = 0;
};
void AppendStamp(std::string& out, const Stamp& stamp, std::size_t size);
std::optional<Stamp> ReadStamp(std::string_view text);

// Latencies in nanoseconds in log-linear buckets (32 per power of two, so a
// reported percentile is within about 3 % of the true value); the maximum is exact.
class LatencyHistogram {
 public:
  void Record(uint64_t ns);
  void Clear();
  uint64_t Count() const { return count_; }
  uint64_t Max() const { return max_; }
  // The smallest recorded value bound at or below which `fraction` of the
  // values lie (0.5 for the median); 0 when nothing was recorded.
  uint64_t Percentile(double fraction) const;

 private:
  static constexpr int kSubBits = 5;
  static constexpr int kBuckets = 64 + (64 - 6) * 32;
  static int BucketOf(uint64_t ns);
  static uint64_t UpperBoundOf(int bucket);
  std::array<uint64_t, kBuckets> buckets_{};
  uint64_t count_ = 0;
  uint64_t max_ = 0;
};

// "VmRSS:   1234 kB" of /proc/<pid>/status, in kB.
std::optional<long> ParseRssKb(std::string_view status);
// Time on CPU in ns: the first field of /proc/<pid>/schedstat.
std::optional<uint64_t> ParseSchedstatNs(std::string_view schedstat);
// utime + stime (fields 14 and 15) of /proc/<pid>/stat, in clock ticks.
std::optional<uint64_t> ParseStatTicks(std::string_view stat);

// Readers for a live process; nothing when the process or file is gone.
std::optional<long> ReadRssKb(pid_t pid);
std::optional<uint64_t> ReadCpuNs(pid_t pid);
// CPU time of this process in ns.
uint64_t OwnCpuNs();

}  // namespace korubench
