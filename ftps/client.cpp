#include "ftps/client.hpp"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>

#include "ftps/error.hpp"

namespace ftps {
namespace {

void ignore_sigpipe() {
    static const bool done = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

// Piece of the file read and sent at a time where sendfile cannot serve.
constexpr std::size_t kCopyChunk = 256 * 1024;

// How long to wait for the server to explain a broken-off transfer.
constexpr Timeout kExplanationWait = std::chrono::seconds(10);

[[noreturn]] void unexpected(const Reply& reply) { throw ReplyError(reply.code, reply.text()); }

// Closes a data connection with a reset instead of an orderly end, so that
// the server cannot take a broken-off transfer for a complete file.
void abort_connection(UniqueFd& data) {
    const linger reset{1, 0};
    ::setsockopt(data.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    data.reset();
}

}  // namespace

Client::Client(Timeout timeout) : timeout_(timeout) { ignore_sigpipe(); }
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

void Client::connect(const std::string& ipv4, std::uint16_t port) {
    control_ = connect_tcp(ipv4, port, timeout_);
    peer_ = ipv4;
    Reply greeting = read_reply();
    while (greeting.preliminary()) greeting = read_reply();  // 120: ready in a moment
    if (!greeting.completed()) unexpected(greeting);
}

void Client::secure() {
    completed("AUTH", "TLS");
    // Anything the server sent after its reply arrived before encryption
    // and could be an injected reply: refuse to go on.
    if (lines_.buffered() != 0) throw Error("unexpected data from server after AUTH TLS");
    if (!ctx_) ctx_ = make_client_context();
    tls_ = std::make_unique<TlsSession>(ctx_.get(), control_.get(), peer_, timeout_);
}

void Client::login(std::string_view user, std::string_view password) {
    check_argument("USER", user);
    check_argument("PASS", password);
    if (!tls_) throw Error("refusing to log in over an unencrypted connection");
    const Reply reply = command("USER", user);
    if (reply.completed()) return;  // 230: no password needed
    if (reply.code != 331) unexpected(reply);
    completed("PASS", password);
}

void Client::cwd(std::string_view dir) { completed("CWD", dir); }
void Client::mkd(std::string_view dir) { completed("MKD", dir); }
void Client::dele(std::string_view name) { completed("DELE", name); }
void Client::type_binary() { completed("TYPE", "I"); }

std::uint64_t Client::size(std::string_view name) {
    const Reply reply = completed("SIZE", name);
    if (reply.code != 213) unexpected(reply);
    return parse_size_reply(reply.lines.back());
}

std::uint64_t Client::stor(std::string_view name, int fd, const BlockCallback& on_block) {
    check_argument("STOR", name);
    UniqueFd data = open_data_connection();
    const Reply start = command("STOR", name);
    if (!start.preliminary()) unexpected(start);

    std::uint64_t sent = 0;
    try {
        sent = send_file(data.get(), fd, on_block);
    } catch (const TimeoutError&) {
        abort_connection(data);
        throw;
    } catch (const Error&) {
        abort_connection(data);
        // A server that drops the data connection usually says why on the
        // control connection; its reply is the better explanation.
        // Waits briefly only: some servers drop the connection in silence.
        std::optional<Reply> why;
        try {
            why = read_reply(std::min(timeout_, kExplanationWait));
        } catch (const Error&) {
        }
        if (why && why->refused()) unexpected(*why);
        throw;
    } catch (...) {
        abort_connection(data);
        throw;
    }
    data.reset();  // end of file for the server
    const Reply done = read_reply();
    if (!done.completed()) unexpected(done);
    return sent;
}

void Client::quit() {
    completed("QUIT");
    if (tls_) tls_->close_notify();
    tls_.reset();
    control_.reset();
}

Reply Client::command(std::string_view verb, std::string_view arg) {
    send_command(verb, arg);
    Reply reply = read_reply();
    if (reply.refused()) unexpected(reply);
    return reply;
}

Reply Client::completed(std::string_view verb, std::string_view arg) {
    Reply reply = command(verb, arg);
    if (!reply.completed()) unexpected(reply);
    return reply;
}

void Client::send_command(std::string_view verb, std::string_view arg) {
    check_argument(verb, arg);
    if (!control_.valid()) throw Error("not connected");
    std::string line(verb);
    if (!arg.empty()) {
        line += ' ';
        line += arg;
    }
    line += "\r\n";
    send_raw(line);
}

void Client::send_raw(std::string_view data) {
    if (tls_) {
        tls_->write_all(data.data(), data.size(), timeout_);
        return;
    }
    send_all(control_.get(), data, timeout_, "the server to accept a command");
}

Reply Client::read_reply() { return read_reply(timeout_); }

Reply Client::read_reply(Timeout wait) {
    for (;;) {
        if (parser_.feed(read_line(wait))) return parser_.take();
    }
}

std::string Client::read_line(Timeout wait) {
    for (;;) {
        if (auto line = lines_.next_line()) return std::move(*line);
        if (!control_.valid()) throw Error("not connected");

        char chunk[4096];
        std::size_t got = 0;
        if (tls_) {
            got = tls_->read_some(chunk, sizeof chunk, wait);
        } else {
            for (;;) {
                const ssize_t n = ::recv(control_.get(), chunk, sizeof chunk, 0);
                if (n >= 0) {
                    got = static_cast<std::size_t>(n);
                    break;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    wait_ready(control_.get(), POLLIN, wait, "the server's reply");
                } else if (errno != EINTR) {
                    throw Error(system_error_text(errno));
                }
            }
        }
        if (got == 0) throw Error("connection closed by server");
        lines_.append(std::string_view(chunk, got));
    }
}

UniqueFd Client::open_data_connection() {
    std::uint16_t port = 0;
    if (!epsv_refused_) {
        send_command("EPSV", {});
        const Reply reply = read_reply();
        if (reply.code == 229) {
            port = parse_epsv_port(reply.lines.back());
        } else if (reply.refused()) {
            epsv_refused_ = true;
        } else {
            unexpected(reply);
        }
    }
    if (epsv_refused_) {
        const Reply reply = completed("PASV");
        if (reply.code != 227) unexpected(reply);
        port = parse_pasv_port(reply.lines.back());
    }
    // Whatever address a reply names, data goes to the server we verified.
    return connect_tcp(peer_, port, timeout_);
}

std::uint64_t Client::send_file(int sock, int fd, const BlockCallback& on_block) {
    using Clock = std::chrono::steady_clock;
    const char* const what = "the server to accept file data";
    std::uint64_t total = 0;
    std::size_t block = 0;
    Clock::time_point block_start;
    Clock::time_point last_progress = Clock::now();
    const auto end_block = [&] {
        total += block;
        const std::size_t sent = block;
        block = 0;
        if (on_block) on_block(sent);
    };

    bool use_sendfile = true;
    std::unique_ptr<char[]> buffer;  // only where sendfile cannot serve
    for (;;) {
        ssize_t n = 0;
        if (use_sendfile) {
            n = ::sendfile(sock, fd, nullptr, kMaxStoreBlock - block);
            if (n < 0 && (errno == EINVAL || errno == ENOSYS) && total == 0 && block == 0) {
                use_sendfile = false;
                buffer = std::make_unique<char[]>(kCopyChunk);
                continue;
            }
        } else {
            n = ::read(fd, buffer.get(), std::min(kCopyChunk, kMaxStoreBlock - block));
            if (n > 0) send_all(sock, std::string_view(buffer.get(), static_cast<std::size_t>(n)), timeout_, what);
        }
        const int err = errno;
        const auto now = Clock::now();
        if (n > 0) {
            if (block == 0) block_start = now;
            block += static_cast<std::size_t>(n);
            last_progress = now;
            if (block == kMaxStoreBlock || now - block_start >= kStoreBlockInterval) end_block();
        } else if (n == 0) {
            if (block > 0) end_block();
            return total;
        } else if (err == EAGAIN) {
            // With a block open, wait for room only until the block is due,
            // so that a slow link still gets its progress shown.
            if (block > 0) {
                const auto due = block_start + kStoreBlockInterval;
                if (!poll_ready(sock, POLLOUT, std::chrono::ceil<Timeout>(due - now))) end_block();
            } else {
                wait_ready(sock, POLLOUT, std::chrono::ceil<Timeout>(last_progress + timeout_ - now), what);
            }
        } else if (err != EINTR) {
            throw Error(system_error_text(err));
        }
    }
}

}  // namespace ftps
