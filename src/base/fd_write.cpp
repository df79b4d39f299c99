/*
 * Loops over writev until count is zero, moving the caller's iovec entries past the bytes written.
 */
#include "base/fd_write.h"

#include <sys/uio.h>

#include <cerrno>
#include <cstddef>

namespace screenproxy::base {

int writevAll(int fd, struct iovec* iov, int count) {
  while (count > 0) {
    ssize_t n = ::writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    size_t done = static_cast<size_t>(n);
    // With buffers of 5 and 8 bytes, n = 7 skips the first and leaves done = 2.
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
  return 0;
}

}  // namespace screenproxy::base
