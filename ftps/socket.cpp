// TCP sockets with deadlines: connect, poll, send, keep-alive.
#include "ftps/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ftps/error.hpp"

namespace ftps {
namespace {

// Rounds up, so that with 0.4 ms left poll waits 1 ms instead of spinning on zero time-outs. A
// deadline already past gives 0, which makes poll look once without blocking. The upper clamp
// keeps the value within an int.
int poll_timeout_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

}  // namespace

std::string system_error_text(int err) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    return ::strerror_r(err, buf, sizeof buf);
}

// Reads errno, so the call's result must come here before anything else can change it. A result of
// 0 is a count, not nothing.
std::optional<std::size_t> io_count(ssize_t result) {
    if (result >= 0) return static_cast<std::size_t>(result);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    throw Error(system_error_text(errno));
}

int poll_either(int fd, short events, int watched, Deadline deadline) {
    // Each round works out the time left afresh from the deadline, so interruptions by signals do
    // not lengthen the wait.
    for (;;) {
        pollfd pfds[2] = {{fd, events, 0}, {watched, POLLIN, 0}};
        const nfds_t count = watched >= 0 ? 2 : 1;
        const int n = ::poll(pfds, count, poll_timeout_ms(deadline));
        if (n > 0) {
            // Ready, or an error or hang-up that the next call will report.
            if (count == 2 && pfds[1].revents != 0) return 2;
            return 1;
        }
        if (n < 0 && errno != EINTR) throw Error(system_error_text(errno));
        // A zero before the deadline comes from a clamped time-out: poll again.
        if (n == 0 && Clock::now() >= deadline) return 0;
    }
}

bool poll_ready(int fd, short events, Deadline deadline) { return poll_either(fd, events, -1, deadline) != 0; }

void wait_ready(int fd, short events, Deadline deadline, const char* what) {
    if (!poll_ready(fd, events, deadline)) throw TimeoutError(std::string("timed out waiting for ") + what);
}

// Tries to send first and waits only when the socket takes nothing. A partial send drops what went
// out from the front of data, and the loop goes on with the rest.
void send_all(int fd, std::string_view data, Deadline deadline, const char* what) {
    while (!data.empty()) {
        if (const auto n = io_count(::send(fd, data.data(), data.size(), MSG_NOSIGNAL))) {
            data.remove_prefix(*n);
        } else {
            wait_ready(fd, POLLOUT, deadline, what);
        }
    }
}

UniqueFd connect_tcp(const std::string& ipv4, std::uint16_t port, Timeout timeout) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1) {
        throw Error("not an IPv4 address: " + ipv4);
    }
    // Non-blocking from the start, so that connect returns at once and the wait below can hold it
    // to timeout.
    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock.valid()) throw Error(system_error_text(errno));
    const int one = 1;
    ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) throw Error(system_error_text(errno));
        wait_ready(sock.get(), POLLOUT, deadline_after(timeout), "the connection to be established");
        // Writable means only that the attempt is over, not that it succeeded; SO_ERROR holds its
        // outcome, 0 for an established connection.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) throw Error(system_error_text(err));
    }
    return sock;
}

void keep_alive(int fd) {
    const int on = 1;
    const int idle = static_cast<int>(kKeepAliveIdle.count());
    const int interval = static_cast<int>(kKeepAliveInterval.count());
    const int probes = kKeepAliveProbes;
    // Stops at the first option that fails, so errno still belongs to that call.
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0) {
        throw Error(system_error_text(errno));
    }
}

}  // namespace ftps
