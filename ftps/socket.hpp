#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ftps/unique_fd.hpp"

namespace ftps {

using Timeout = std::chrono::milliseconds;

// Text of errno value err, as the system words it.
std::string system_error_text(int err);

// The count of a non-blocking read or write call that returned result:
// nothing when the call would have blocked or was interrupted (try again
// once ready), the count otherwise; raises Error with the system's text for
// any other failure.
std::optional<std::size_t> io_count(ssize_t result);

// Blocks until fd is ready for events (POLLIN or POLLOUT), for at most
// timeout; raises TimeoutError naming what was awaited.
void wait_ready(int fd, short events, Timeout timeout, const char* what);

// As wait_ready, but returns false when the wait runs out.
bool poll_ready(int fd, short events, Timeout wait);

// Waits for fd to be ready for events or for watched to become readable,
// for at most wait. Returns which: 0 neither (the wait ran out), 1 fd,
// 2 watched (which wins when both are).
int poll_either(int fd, short events, int watched, Timeout wait);

// Sends all of data on a non-blocking socket, waiting at most timeout
// each time the socket cannot take more; never raises SIGPIPE.
void send_all(int fd, std::string_view data, Timeout timeout, const char* what);

// Opens a non-blocking TCP connection to an IPv4 address, waiting at most
// timeout for it to be established.
UniqueFd connect_tcp(const std::string& ipv4, std::uint16_t port, Timeout timeout);

}  // namespace ftps
