// The floor for an upload: one file sent with sendfile(2) over a plain
// loopback TCP connection to a sink that reads and discards it. No FTP, no
// TLS, no per-block work. Part of the benchmark only (bench/run).
//
//   plain_sendfile sink PORT        serve on 127.0.0.1:PORT until killed; for
//                                   each connection read to end of file, then
//                                   answer the byte count (8 bytes) and close
//   plain_sendfile send PORT FILE   send FILE to the sink, wait for its count
//                                   and check it; exit 0 when they agree
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "plain_sendfile: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

sockaddr_in loopback(const char* port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

bool write_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int sink(const char* port) {
    const int srv = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (srv < 0) die("socket");
    const int one = 1;
    ::setsockopt(srv, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in addr = loopback(port);
    if (::bind(srv, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) die("bind");
    if (::listen(srv, 8) != 0) die("listen");
    std::printf("READY\n");
    std::fflush(stdout);
    static char buffer[256 * 1024];
    for (;;) {
        const int conn = ::accept4(srv, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            if (errno == EINTR) continue;
            die("accept");
        }
        std::uint64_t total = 0;
        for (;;) {
            const ssize_t n = ::read(conn, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            total += static_cast<std::uint64_t>(n);
        }
        write_all(conn, &total, sizeof total);
        ::close(conn);
    }
}

int send(const char* port, const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) die(path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) die("fstat");
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) die("socket");
    const int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const sockaddr_in addr = loopback(port);
    if (::connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) die("connect");
    std::uint64_t sent = 0;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    while (sent < size) {
        const ssize_t n = ::sendfile(sock, fd, nullptr, size - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) die("sendfile");
        if (n == 0) break;
        sent += static_cast<std::uint64_t>(n);
    }
    ::shutdown(sock, SHUT_WR);
    std::uint64_t received = 0;
    std::size_t got = 0;
    while (got < sizeof received) {
        const ssize_t n = ::read(sock, reinterpret_cast<char*>(&received) + got, sizeof received - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) die("reading the sink's count");
        got += static_cast<std::size_t>(n);
    }
    if (sent != size || received != size) {
        std::fprintf(stderr, "plain_sendfile: sent %llu, sink got %llu, file has %llu bytes\n",
                     static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received),
                     static_cast<unsigned long long>(size));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "sink") == 0) return sink(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "send") == 0) return send(argv[2], argv[3]);
    std::fprintf(stderr, "usage: plain_sendfile sink PORT | plain_sendfile send PORT FILE\n");
    return 2;
}
