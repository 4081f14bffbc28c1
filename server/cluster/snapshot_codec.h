// The byte form of a snapshot of the chat: numbers as little-endian base-128
// groups, texts with their length first, reals as their 64 bits. The reader
// never reads past its input: a short or damaged snapshot only clears Ok().
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

namespace koru::cluster {

class SnapshotWriter {
 public:
  // room: the bytes expected (the last snapshot's size), taken at once rather
  // than grown by copies of a large state.
  explicit SnapshotWriter(std::size_t room = 0) { bytes_.reserve(room); }
  void Number(uint64_t value) {
    while (value >= 0x80) {
      bytes_ += static_cast<char>((value & 0x7F) | 0x80);
      value >>= 7;
    }
    bytes_ += static_cast<char>(value);
  }
  void Text(std::string_view text) {
    Number(text.size());
    bytes_ += text;
  }
  void Real(double value) { Number(std::bit_cast<uint64_t>(value)); }
  void Flag(bool value) { Number(value ? 1 : 0); }
  std::string Take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

class SnapshotReader {
 public:
  explicit SnapshotReader(std::string_view bytes) : bytes_(bytes) {}

  uint64_t Number() {
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ >= bytes_.size()) break;
      const auto byte = static_cast<uint8_t>(bytes_[at_++]);
      value |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if (!(byte & 0x80)) return value;
    }
    ok_ = false;
    return 0;
  }
  std::string Text() {
    const uint64_t size = Number();
    if (!ok_ || size > bytes_.size() - at_) {
      ok_ = false;
      return {};
    }
    std::string text(bytes_.substr(at_, size));
    at_ += size;
    return text;
  }
  double Real() { return std::bit_cast<double>(Number()); }
  bool Flag() { return Number() != 0; }
  // A count of items that each take at least one byte: never more than remain.
  uint64_t Count() {
    const uint64_t count = Number();
    if (count > bytes_.size() - at_) ok_ = false;
    return ok_ ? count : 0;
  }
  bool Ok() const { return ok_; }
  bool AtEnd() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace koru::cluster
