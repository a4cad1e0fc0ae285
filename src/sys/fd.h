// File descriptors: one that is closed when its owner goes, and writes that
// reach it whole.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace brimlet {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }

  // Closes the descriptor held, if any, and holds fd instead.
  void Reset(int fd = -1) {
    if (fd_ >= 0) (void)close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Writes the pieces whole and in order to fd, with one write unless fd takes
// less, retrying after a signal and waiting while a non-blocking descriptor
// has no room. Returns 0, or the error number of the write that failed (EINVAL
// for more than four pieces); written, when given, receives the bytes that did
// reach fd.
int WriteFully(int fd, std::initializer_list<std::string_view> pieces, size_t* written = nullptr);
inline int WriteFully(int fd, std::string_view text) { return WriteFully(fd, {text}); }

}  // namespace brimlet
