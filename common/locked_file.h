// A file opened for reading and writing under an exclusive advisory lock, so
// that the server and the console never have the user database open together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace koru {

class LockedFile {
 public:
  LockedFile() = default;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  LockedFile(LockedFile&& other) noexcept;
  LockedFile& operator=(LockedFile&& other) noexcept;
  ~LockedFile();

  // Opens or creates the file and takes the lock without waiting. False when the
  // file can't be opened or another process holds the lock (errno tells which).
  bool Open(const std::string& path);
  bool IsOpen() const { return fd_ >= 0; }
  void Close();

  // Size in bytes, or -1 on failure.
  int64_t Size() const;
  // Reads up to length bytes at offset; the number read, or -1.
  int64_t ReadAt(int64_t offset, void* data, std::size_t length) const;
  // Writes all bytes at offset and flushes them to disk before returning.
  bool WriteAt(int64_t offset, const void* data, std::size_t length);
  // Writes all bytes at offset without flushing (Sync flushes).
  bool PutAt(int64_t offset, const void* data, std::size_t length);
  // Cuts the file to the given size.
  bool Truncate(int64_t size);
  // Flushes file data to disk.
  bool Sync();

 private:
  int fd_ = -1;
};

}  // namespace koru
