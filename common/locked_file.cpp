/*
 * Wraps one descriptor that holds an flock lock for as long as it is open. Open must succeed
 * before the read and write calls, which use positioned I/O and never move a file offset; Close,
 * reassignment and destruction release the lock by closing.
 */
#include "locked_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace koru {

// The source is left at -1, so its destructor closes nothing.
LockedFile::LockedFile(LockedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockedFile::~LockedFile() {
  Close();
}

bool LockedFile::Open(const std::string& path) {
  Close();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // If fstat itself fails, st stays zeroed and the error reads EINVAL.
    const int failure = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    errno = failure;
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // close may overwrite errno, so the lock failure is saved first.
    const int failure = errno;
    ::close(fd);
    errno = failure;
    return false;
  }
  fd_ = fd;
  return true;
}

void LockedFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int64_t LockedFile::Size() const {
  struct stat st {};
  return fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

int64_t LockedFile::ReadAt(int64_t offset, void* data, std::size_t length) const {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd_, static_cast<char*>(data) + done, length - done, offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // End of file stops the loop, so fewer bytes than asked can come back.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<int64_t>(done);
}

bool LockedFile::WriteAt(int64_t offset, const void* data, std::size_t length) {
  return PutAt(offset, data, length) && Sync();
}

bool LockedFile::PutAt(int64_t offset, const void* data, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pwrite(fd_, static_cast<const char*>(data) + done, length - done, offset + done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure rather than a retry, so the loop cannot spin.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool LockedFile::Truncate(int64_t size) {
  return ::ftruncate(fd_, size) == 0;
}

bool LockedFile::Sync() {
  return ::fdatasync(fd_) == 0;
}

}  // namespace koru
