// Socket activation: a service manager (systemd) that opened the listening socket itself passes
// it as descriptor 3, with LISTEN_FDS=1 and LISTEN_PID set to this process, so that connections
// made while the proxy restarts wait in the socket's backlog instead of being refused. Tested in
// tests/unit/server/socket_activation_test.cpp and tests/e2e/test_lifecycle.py.
#pragma once

#include <optional>

#include "base/result.h"

namespace screenproxy::server {

// The first descriptor a service manager passes.
inline constexpr int kFirstPassedDescriptor = 3;

// Reads LISTEN_PID and LISTEN_FDS and removes them (and LISTEN_FDNAMES) from the environment,
// whatever they say. Nothing when they are not meant for this process (LISTEN_PID unset or
// another process's, LISTEN_FDS unset: the listener is opened as usual); descriptor 3 when they
// are and it is a listening TCP socket (it is then closed on exec); an error saying what is
// wrong otherwise.
base::Result<std::optional<int>> takeActivatedListener();

// The decision on the variables' texts (null when unset) for the process selfPid, without the
// environment and without looking at the descriptor.
base::Result<std::optional<int>> activatedDescriptor(const char* listenPid, const char* listenFds,
                                                     long selfPid);

// Checks that fd is a listening TCP socket (IPv4 or IPv6); returns its address family.
base::Result<int> checkListeningSocket(int fd);

}  // namespace screenproxy::server
