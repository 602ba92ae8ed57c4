#include "ftps/data_connection.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ftps/error.hpp"

namespace ftps {
namespace {

// Bytes read from the file at a time where sendfile cannot serve: large
// enough to keep system calls rare, small enough to stay in cache while it
// is encrypted and sent. Under TLS a piece is at most this, and its records
// (as many bytes again, gathered) go to the kernel in one send.
constexpr std::size_t kCopyChunk = 128 * 1024;

// Whether a failed sendfile was the network's doing; every other error
// (EIO, EOVERFLOW, ...) comes from reading the file.
bool network_error(int err) {
    switch (err) {
        case EPIPE:
        case ECONNRESET:
        case ECONNABORTED:
        case ENOTCONN:
        case ETIMEDOUT:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ENETDOWN:
        case ENETRESET:
        case EHOSTDOWN:
        case ENOBUFS:
        case ENOMEM:
            return true;
        default:
            return false;
    }
}

[[noreturn]] void raise_file_read_error(int err) {
    throw LocalFileError("cannot read the local file: " + system_error_text(err));
}

// Linger on with a zero timeout makes close drop unsent data and send a reset; linger off brings
// back the orderly close.
void set_linger_reset(int fd, bool reset) {
    const linger option{reset ? 1 : 0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

}  // namespace

DataConnection::DataConnection(UniqueFd sock) : sock_(std::move(sock)) { set_linger_reset(sock_.get(), true); }

void DataConnection::start_tls(const TlsContext& ctx, const std::string& peer_ip, SSL_SESSION* resume) {
    tls_ = std::make_unique<TlsSession>(ctx, sock_.get(), peer_ip, resume);
}

DataConnection::Sent DataConnection::send_file_data(int file, std::size_t max) {
    if (!tls_ && use_sendfile_) {
        const ssize_t n = ::sendfile(sock_.get(), file, nullptr, max);
        // Falling back is possible only before sendfile has first succeeded. The failed call has
        // not moved the file offset, so the read below starts at the same byte.
        if (n < 0 && (errno == EINVAL || errno == ENOSYS) && !started_) {
            use_sendfile_ = false;  // a file that sendfile cannot read from
        } else {
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && !network_error(errno)) {
                raise_file_read_error(errno);
            }
            const auto count = io_count(n);
            if (!count) return {0, false, POLLOUT};
            started_ = true;
            return {*count, *count == 0, 0};
        }
    }
    // Read again only when the window is empty, as the file offset is already past the unsent
    // bytes. With 262144 bytes read and 100000 sent, begin_ is 100000 and the next call sends from
    // there without reading.
    if (begin_ == end_) {
        if (!buffer_) buffer_ = std::make_unique<char[]>(kCopyChunk);
        const ssize_t n = ::read(file, buffer_.get(), kCopyChunk);
        if (n < 0 && errno == EINTR) return {};  // call again
        if (n < 0) raise_file_read_error(errno);
        const auto count = static_cast<std::size_t>(n);
        if (count == 0) return {0, true, 0};
        begin_ = 0;
        end_ = count;
    }
    return write_buffered(max);
}

DataConnection::Sent DataConnection::write_buffered(std::size_t max) {
    const char* const data = buffer_.get() + begin_;
    Sent sent;
    if (tls_) {
        // The piece is sealed into records in memory, then handed to the
        // kernel in as few sends as it takes; it counts as sent once the
        // kernel has all of it. A piece that had to wait goes on where it
        // stopped.
        if (tls_write_ == 0) {
            tls_write_ = std::min({end_ - begin_, max, piece_.next()});
            piece_started_ = Clock::now();
            piece_waited_ = false;
        }
        if (!sealed_) {
            tls_->gather_records(kCopyChunk);
            sealed_ = tls_->write(data, tls_write_, sent.wait) != 0;
        }
        if (sealed_) sent.wait = tls_->flush();
        if (sent.wait != 0) {
            piece_waited_ = true;
        } else {
            sent.bytes = tls_write_;
            piece_.taken(sent.bytes, Clock::now() - piece_started_, piece_waited_);
            tls_write_ = 0;
            sealed_ = false;
        }
    } else if (const auto count = io_count(::send(sock_.get(), data, std::min(end_ - begin_, max), MSG_NOSIGNAL))) {
        sent.bytes = *count;
    } else {
        sent.wait = POLLOUT;
    }
    begin_ += sent.bytes;
    return sent;
}

std::optional<std::size_t> DataConnection::receive(char* buf, std::size_t len, short& wait) {
    if (tls_) return tls_->read_available(buf, len, wait);
    wait = POLLIN;
    return io_count(::recv(sock_.get(), buf, len, 0));
}

short DataConnection::finish_step() {
    if (tls_ && !notified_) {
        if (const short events = tls_->close_notify_step()) return events;
        notified_ = true;
    }
    // Done only after close_notify has gone out: if that step throws, closing still resets the
    // connection.
    set_linger_reset(sock_.get(), false);
    if (::shutdown(sock_.get(), SHUT_WR) != 0) throw Error(system_error_text(errno));
    return 0;
}

// The queue counts bytes as sent on the wire, so under TLS it includes record overhead. Zero also
// stands for a closed socket or a failed query.
std::size_t DataConnection::unacknowledged() const {
    int bytes = 0;
    if (!sock_.valid() || ::ioctl(sock_.get(), SIOCOUTQ, &bytes) != 0 || bytes < 0) return 0;
    return static_cast<std::size_t>(bytes);
}

std::string DataConnection::undelivered(Deadline deadline) const {
    for (;;) {
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(sock_.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return system_error_text(errno);
        // Checked before the queue, since an empty queue alone does not prove delivery. Reading
        // SO_ERROR also clears it, so a later call would not see the same error.
        if (error != 0) return system_error_text(error);
        if (unacknowledged() == 0) return {};
        tcp_info info{};
        size = sizeof info;
        // A closed connection can no longer drain its queue, so this ends the loop without waiting
        // for the deadline.
        if (::getsockopt(sock_.get(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_CLOSE) {
            return "connection closed with bytes unacknowledged";
        }
        if (Clock::now() >= deadline) return "timed out waiting for the server to acknowledge the last bytes";
        // Acknowledgements raise no poll event; they are due within a
        // round trip.
        ::poll(nullptr, 0, 5);
    }
}

void DataConnection::abort() noexcept {
    if (!sock_.valid()) return;
    // finish_step may have turned the reset off, so it is set again before the socket goes.
    set_linger_reset(sock_.get(), true);
    sock_.reset();
}

}  // namespace ftps
