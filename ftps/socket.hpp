#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ftps {

using Timeout = std::chrono::milliseconds;

// Owns a file descriptor and closes it on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept;
    void reset() noexcept;

private:
    int fd_ = -1;
};

// Text of errno value err, as the system words it.
std::string system_error_text(int err);

// Blocks until fd is ready for events (POLLIN or POLLOUT), for at most
// timeout; raises TimeoutError naming what was awaited.
void wait_ready(int fd, short events, Timeout timeout, const char* what);

// As wait_ready, but returns false when the wait runs out.
bool poll_ready(int fd, short events, Timeout wait);

// Sends all of data on a non-blocking socket, waiting at most timeout
// each time the socket cannot take more; never raises SIGPIPE.
void send_all(int fd, std::string_view data, Timeout timeout, const char* what);

// Opens a non-blocking TCP connection to an IPv4 address, waiting at most
// timeout for it to be established.
UniqueFd connect_tcp(const std::string& ipv4, std::uint16_t port, Timeout timeout);

// The IPv4 address, in dotted form, of the peer of a connected socket.
std::string peer_address(int fd);

}  // namespace ftps
