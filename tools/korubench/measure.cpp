/*
 * Supplies the load generator's timing and process figures: a monotonic clock, this process's CPU
 * clock, a text stamp written into each room text and read back, a log-linear latency histogram,
 * and parsers and readers for /proc status, schedstat and stat. AppendStamp and ReadStamp share
 * one hex-and-dot layout, so a receiver gets back the sender's NowNs reading and can subtract it
 * from its own. BucketOf and UpperBoundOf must stay inverse mappings, because Percentile reports
 * bucket bounds. ReadCpuNs prefers schedstat and falls back to stat ticks.
 */
#include "measure.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <ctime>
#include <fstream>
#include <sstream>

namespace korubench {

// CLOCK_MONOTONIC does not jump with wall-clock changes, so the difference of two readings is a
// true interval.
uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Counts CPU time of every thread of this process, not elapsed time.
uint64_t OwnCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

namespace {

// Sixteen hex digits hold any 64-bit value, so the buffer always fits; the '.' is the separator
// that TakeHex requires.
void AppendHex(std::string& out, uint64_t v) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, end);
  out.push_back('.');
}

// Read for every delivery: a plain loop over these few digits, where the
// general from_chars was 6 % of the load generator's time in a fan-out.
bool TakeHex(std::string_view& s, uint64_t& v) {
  uint64_t value = 0;
  std::size_t i = 0;
  // The bound lets a 17th digit be read, so the check below rejects a value over 64 bits instead
  // of stopping quietly at 16. Upper and lower case are both accepted through c | 0x20.
  for (; i < s.size() && i <= 16; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      digit = (c | 0x20) - 'a' + 10;
    } else {
      break;
    }
    value = value << 4 | digit;
  }
  // At least one digit, at most 16 (64 bits), and then the '.'.
  if (i == 0 || i > 16 || i == s.size() || s[i] != '.') return false;
  v = value;
  // Consumes the digits and the '.'; on any failure s stays as it was.
  s.remove_prefix(i + 1);
  return true;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

void AppendStamp(std::string& out, const Stamp& stamp, std::size_t size) {
  // Example: Sender 1, Sequence 2 and SentNs 0xff give "1.2.ff." (7 bytes), and size 40 then adds
  // 33 'x'. A stamp longer than size is kept whole, never cut.
  const std::size_t start = out.size();
  AppendHex(out, stamp.Sender);
  AppendHex(out, stamp.Sequence);
  AppendHex(out, stamp.SentNs);
  if (out.size() - start < size) out.append(size - (out.size() - start), 'x');
}

std::optional<Stamp> ReadStamp(std::string_view text) {
  uint64_t sender, sequence, sent;
  if (!TakeHex(text, sender) || !TakeHex(text, sequence) || !TakeHex(text, sent)) return std::nullopt;
  // Stamp keeps these as 32 bits, so larger values are refused rather than truncated. Text after
  // the third '.' (the filler) is ignored.
  if (sender > UINT32_MAX || sequence > UINT32_MAX) return std::nullopt;
  return Stamp{static_cast<uint32_t>(sender), static_cast<uint32_t>(sequence), sent};
}

int LatencyHistogram::BucketOf(uint64_t ns) {
  // Each value below 64 gets an exact bucket of its own.
  if (ns < 64) return static_cast<int>(ns);
  // k is the index of the top set bit; ns of 64 or more makes it at least 6.
  const int k = 63 - std::countl_zero(ns);  // 6..63
  // The 5 bits below the top bit choose one of 32 sub-buckets. Example: ns = 100 has k = 6 and sub
  // = (100 >> 1) & 31 = 18, which gives bucket 64 + 0 + 18 = 82.
  const int sub = static_cast<int>((ns >> (k - kSubBits)) & 31);
  return 64 + (k - 6) * 32 + sub;
}

uint64_t LatencyHistogram::UpperBoundOf(int bucket) {
  if (bucket < 64) return static_cast<uint64_t>(bucket);
  const int k = (bucket - 64) / 32 + 6;
  const uint64_t sub = static_cast<uint64_t>((bucket - 64) % 32);
  // Inverse of BucketOf: bucket 82 gives k = 6, sub = 18 and low = 64 | 36 = 100, so the bound is
  // 100 + 2 - 1 = 101, and 100 and 101 share that bucket.
  const uint64_t low = (1ull << k) | (sub << (k - kSubBits));
  return low + (1ull << (k - kSubBits)) - 1;
}

void LatencyHistogram::Record(uint64_t ns) {
  ++buckets_[static_cast<std::size_t>(BucketOf(ns))];
  ++count_;
  if (ns > max_) max_ = ns;
}

void LatencyHistogram::Clear() {
  buckets_.fill(0);
  count_ = 0;
  max_ = 0;
}

uint64_t LatencyHistogram::Percentile(double fraction) const {
  if (count_ == 0) return 0;
  // Nearest rank, rounded half up and clamped to 1..count. With 10 values the median is rank 5,
  // since 0.5*10+0.5 = 5.5 truncates to 5.
  uint64_t rank = static_cast<uint64_t>(fraction * static_cast<double>(count_) + 0.5);
  if (rank < 1) rank = 1;
  if (rank > count_) rank = count_;
  uint64_t seen = 0;
  for (int b = 0; b < kBuckets; ++b) {
    seen += buckets_[static_cast<std::size_t>(b)];
    // A bucket's upper bound can exceed every recorded value, so the exact maximum caps it.
    if (seen >= rank) return std::min(UpperBoundOf(b), max_);
  }
  return max_;
}

std::optional<long> ParseRssKb(std::string_view status) {
  const std::size_t at = status.find("VmRSS:");
  if (at == std::string_view::npos) return std::nullopt;
  // 6 is the length of "VmRSS:".
  std::string_view rest = status.substr(at + 6);
  while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
  long kb = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kb);
  // The number must be followed directly by " kB".
  if (ec != std::errc() || std::string_view(end, 3) != " kB") return std::nullopt;
  return kb;
}

std::optional<uint64_t> ParseSchedstatNs(std::string_view schedstat) {
  uint64_t ns = 0;
  const auto [end, ec] = std::from_chars(schedstat.data(), schedstat.data() + schedstat.size(), ns);
  // Only the leading number counts and the text after it is ignored; an empty or non-numeric start
  // fails.
  if (ec != std::errc() || end == schedstat.data()) return std::nullopt;
  return ns;
}

std::optional<uint64_t> ParseStatTicks(std::string_view stat) {
  // The command name in parentheses may hold blanks: count fields after the last ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // rfind finds the last ')', so a ')' inside the command name does not shift the fields.
  std::string_view rest = stat.substr(close + 1);
  uint64_t utime = 0, stime = 0;
  // The first field after ')' is field 3 (the state). Counting from there reaches utime at 14 and
  // stime at 15, and a line with fewer fields fails.
  for (int field = 3; field <= 15; ++field) {
    while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
    const std::size_t space = rest.find(' ');
    const std::string_view value = rest.substr(0, space);
    if (value.empty()) return std::nullopt;
    if (field == 14 || field == 15) {
      uint64_t v = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
      (field == 14 ? utime : stime) = v;
    }
    // Keeps the leading space; the skip at the top of the loop removes it.
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space);
  }
  return utime + stime;
}

std::optional<long> ReadRssKb(pid_t pid) {
  auto text = ReadWholeFile("/proc/" + std::to_string(pid) + "/status");
  // nullopt when the file cannot be opened, for example after the process has exited.
  return text ? ParseRssKb(*text) : std::nullopt;
}

std::optional<uint64_t> ReadCpuNs(pid_t pid) {
  if (auto text = ReadWholeFile("/proc/" + std::to_string(pid) + "/schedstat"))
    if (auto ns = ParseSchedstatNs(*text)) return ns;
  // Fallback when schedstat is missing or does not parse; stat gives only clock-tick resolution.
  auto text = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  auto ticks = ParseStatTicks(*text);
  if (!ticks) return std::nullopt;
  // Ticks become nanoseconds through the whole number of ns per tick: at 100 ticks per second that
  // is 10,000,000 ns each.
  return *ticks * (1000000000ull / static_cast<uint64_t>(sysconf(_SC_CLK_TCK)));
}

}  // namespace korubench
