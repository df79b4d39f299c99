// Writing gathered buffers to a descriptor whole, shared by the diagnostic log and the access log.
#pragma once

struct iovec;

namespace screenproxy::base {

// Writes every byte of the count buffers with writev(2), going on after partial writes and
// EINTR (the buffers are advanced as it goes). Returns 0, or the errno of the write that failed.
int writevAll(int fd, struct iovec* iov, int count);

}  // namespace screenproxy::base
