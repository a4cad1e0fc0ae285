#include "fd.h"

#include <poll.h>
#include <sys/uio.h>

#include <cerrno>

namespace brimlet {
namespace {

// Takes the bytes done off the front of the count pieces at v; returns the
// first piece with bytes left.
struct iovec* skipWritten(struct iovec* v, int& count, size_t done) {
  while (count > 0 && done >= v->iov_len) {
    done -= v->iov_len;
    ++v;
    --count;
  }
  if (count > 0) {
    v->iov_base = static_cast<char*>(v->iov_base) + done;
    v->iov_len -= done;
  }
  return v;
}

}  // namespace

int WriteFully(int fd, std::initializer_list<std::string_view> pieces, size_t* written) {
  if (written != nullptr) *written = 0;
  constexpr size_t kMostPieces = 4;
  if (pieces.size() > kMostPieces) return EINVAL;
  struct iovec parts[kMostPieces];
  int count = 0;
  for (std::string_view piece : pieces) {
    if (!piece.empty()) parts[count++] = {const_cast<char*>(piece.data()), piece.size()};
  }
  struct iovec* v = parts;
  while (count > 0) {
    const ssize_t n = writev(fd, v, count);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) return err;
      struct pollfd room = {fd, POLLOUT, 0};
      if (poll(&room, 1, -1) < 0 && errno != EINTR) return errno;
      continue;
    }
    if (n == 0) return EIO;  // no progress and no reason: do not spin
    if (written != nullptr) *written += static_cast<size_t>(n);
    v = skipWritten(v, count, static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace brimlet
