// TCP sockets with deadlines: the clock, waits, connect, send and keep-alive.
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
using Clock = std::chrono::steady_clock;
// The moment by which a whole wait (a reply, a handshake, a command sent)
// must be over, however many reads or writes it takes.
using Deadline = Clock::time_point;

inline Deadline deadline_after(Timeout timeout) { return Clock::now() + timeout; }

// Text of errno value err, as the system words it.
std::string system_error_text(int err);

// The count of a non-blocking read or write call that returned result:
// nothing when the call would have blocked or was interrupted (try again
// once ready), the count otherwise; raises Error with the system's text for
// any other failure.
std::optional<std::size_t> io_count(ssize_t result);

// Blocks until fd is ready for events (POLLIN or POLLOUT), at most until
// deadline; raises TimeoutError naming what was awaited.
void wait_ready(int fd, short events, Deadline deadline, const char* what);

// As wait_ready, but returns false when the deadline passes.
bool poll_ready(int fd, short events, Deadline deadline);

// Waits for fd to be ready for events or for watched to become readable,
// at most until deadline. Returns which: 0 neither (the deadline passed),
// 1 fd, 2 watched (which wins when both are). A negative fd is not watched.
int poll_either(int fd, short events, int watched, Deadline deadline);

// Sends all of data on a non-blocking socket by deadline; never raises
// SIGPIPE.
void send_all(int fd, std::string_view data, Deadline deadline, const char* what);

// Opens a non-blocking TCP connection to an IPv4 address, waiting at most
// timeout for it to be established.
UniqueFd connect_tcp(const std::string& ipv4, std::uint16_t port, Timeout timeout);

// TCP keep-alive on a control connection, which sits idle for the whole
// of a transfer: a probe after kKeepAliveIdle of quiet keeps a NAT's or a
// firewall's state of the connection alive, and kKeepAliveProbes probes
// kKeepAliveInterval apart that go unanswered end it with ETIMEDOUT, so
// that a peer gone for good shows within about two minutes.
inline constexpr std::chrono::seconds kKeepAliveIdle{60};
inline constexpr std::chrono::seconds kKeepAliveInterval{15};
inline constexpr int kKeepAliveProbes = 4;
void keep_alive(int fd);

}  // namespace ftps
