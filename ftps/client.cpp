#include "ftps/client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>

#include "ftps/data_connection.hpp"
#include "ftps/error.hpp"

namespace ftps {
namespace {

using Clock = std::chrono::steady_clock;

void ignore_sigpipe() {
    static const bool done = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

// How long to wait for the server to explain a broken-off transfer.
constexpr Timeout kExplanationWait = std::chrono::seconds(10);

// Time left until deadline, never negative.
Timeout left_until(Clock::time_point deadline) {
    return std::max(Timeout::zero(), std::chrono::ceil<Timeout>(deadline - Clock::now()));
}

// Raised inside a store when the server refuses plain data; what() is the
// server's refusal, which is what the user sees if protection cannot help.
class PlainDataRefused : public ReplyError {
public:
    using ReplyError::ReplyError;
};

// Raises for a reply that the command did not call for: ReplyError for a
// refusal, Error for anything else (a reply out of step with the command).
[[noreturn]] void raise_unexpected(const Reply& reply) {
    if (reply.refused()) throw ReplyError(reply.text());
    throw Error("unexpected reply from server: " + reply.text());
}

// The blocks of one store: where each ends (see kMaxStoreBlock), and what
// they add up to.
class Blocks {
public:
    explicit Blocks(const std::function<void(std::uint64_t)>& on_block) : on_block_(on_block) {}

    // Bytes in the blocks that have ended.
    std::uint64_t ended() const { return total_; }
    bool open() const { return open_ > 0; }
    std::size_t room() const { return kMaxStoreBlock - open_; }
    Clock::time_point due() const { return started_ + kStoreBlockInterval; }
    std::uint64_t total() const { return total_ + open_; }

    // Counts bytes sent at now; ends the block once it is full or due.
    void add(std::size_t bytes, Clock::time_point now) {
        if (open_ == 0) started_ = now;
        open_ += bytes;
        if (open_ == kMaxStoreBlock || now >= due()) end();
    }
    void end() {
        if (open_ == 0) return;
        const std::size_t bytes = open_;
        total_ += bytes;
        open_ = 0;
        if (on_block_) on_block_(bytes);
    }

private:
    const std::function<void(std::uint64_t)>& on_block_;
    std::uint64_t total_ = 0;
    std::size_t open_ = 0;
    Clock::time_point started_;
};

}  // namespace

Client::Client(Timeout timeout) : timeout_(timeout) { ignore_sigpipe(); }
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

void Client::connect(const std::string& ipv4, std::uint16_t port) {
    control_ = connect_tcp(ipv4, port, timeout_);
    peer_ = ipv4;
    // "120" means ready in a moment; the whole greeting gets one time-out.
    const auto deadline = Clock::now() + timeout_;
    Reply greeting = read_reply(timeout_);
    while (greeting.preliminary()) {
        if (Clock::now() >= deadline) throw TimeoutError("timed out waiting for the server's greeting");
        greeting = read_reply(left_until(deadline));
    }
    if (!greeting.completed()) raise_unexpected(greeting);
}

void Client::secure() {
    require_completion("AUTH", "TLS");
    // Anything the server sent after its reply arrived before encryption
    // and could be an injected reply: refuse to go on.
    if (lines_.buffered() != 0) throw Error("unexpected data from server after AUTH TLS");
    if (!ctx_) ctx_ = make_client_context();
    tls_ = std::make_unique<TlsSession>(ctx_.get(), control_.get(), peer_);
    tls_->handshake(timeout_);
}

void Client::login(std::string_view user, std::string_view password) {
    check_argument("USER", user);
    check_argument("PASS", password);
    if (!tls_) throw Error("refusing to log in over an unencrypted connection");
    send_command("USER", user);
    const Reply reply = read_reply();
    if (reply.completed()) return;  // 230: no password needed
    if (reply.code != 331) raise_unexpected(reply);
    require_completion("PASS", password);
}

void Client::cwd(std::string_view dir) { require_completion("CWD", dir); }
void Client::mkd(std::string_view dir) { require_completion("MKD", dir); }
void Client::dele(std::string_view name) { require_completion("DELE", name); }
void Client::type_binary() { require_completion("TYPE", "I"); }

std::uint64_t Client::size(std::string_view name) {
    const Reply reply = require_completion("SIZE", name);
    if (reply.code != 213) raise_unexpected(reply);
    return parse_size_reply(reply.lines.back());
}

void Client::quit() {
    require_completion("QUIT");
    if (tls_) tls_->close_notify();
    tls_.reset();
    control_.reset();
}

std::uint64_t Client::stor(std::string_view name, int fd, std::uint64_t length, const StoreEvents& events) {
    check_argument("STOR", name);
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    if (start < 0) throw Error(system_error_text(errno));
    try {
        return store_once(name, fd, length, events);
    } catch (const PlainDataRefused& refusal) {
        protect_data(refusal);
    }
    if (::lseek(fd, start, SEEK_SET) < 0) throw Error(system_error_text(errno));
    if (events.restart) events.restart();
    return store_once(name, fd, length, events);
}

void Client::protect_data(const Error& refusal) {
    try {
        require_completion("PBSZ", "0");
        require_completion("PROT", "P");
    } catch (const ReplyError&) {
        // The refusal of plain data says more than that of PBSZ or PROT.
        throw ReplyError(refusal.what());
    }
    protect_data_ = true;
}

std::uint64_t Client::store_once(std::string_view name, int fd, std::uint64_t length, const StoreEvents& events) {
    DataConnection data(open_data_connection());
    send_command("STOR", name);
    const Reply start = read_reply();
    if (!start.preliminary()) raise_transfer_failure(start);
    if (protect_data_) {
        data.start_tls(ctx_.get(), peer_, tls_->session());
        explaining_failures(data, [&] {
            run_to_end(data, [&] { return data.handshake_step(); }, "the data connection's TLS handshake");
        });
    }

    const std::uint64_t sent = send_file(data, fd, events);
    if (sent < length) {
        data.abort();
        throw Error("the local file ended after " + std::to_string(sent) + " of " + std::to_string(length) +
                    " bytes; the upload is incomplete");
    }
    explaining_failures(data, [&] {
        run_to_end(data, [&] { return data.finish_step(); }, "the server to accept file data");
    });
    const Reply done = read_reply();
    if (!done.completed()) raise_transfer_failure(done);
    return sent;
}

void Client::raise_transfer_failure(const Reply& reply) const {
    // 425: the server could not use the data connection, which is what a
    // server that expects TLS there reports, too.
    if (!protect_data_ && reply.refused() && (refuses_plain_data(reply) || reply.code == 425)) {
        throw PlainDataRefused(reply.text());
    }
    raise_unexpected(reply);
}

UniqueFd Client::open_data_connection() {
    std::uint16_t port = 0;
    if (!epsv_refused_) {
        send_command("EPSV", {});
        const Reply reply = read_reply();
        if (reply.code == 229) {
            port = parse_epsv_port(reply.lines.back());
        } else if (reply.refused() && (protect_data_ || !refuses_plain_data(reply))) {
            epsv_refused_ = true;  // not offered: PASV instead
        } else {
            raise_transfer_failure(reply);
        }
    }
    if (epsv_refused_) {
        send_command("PASV", {});
        const Reply reply = read_reply();
        if (reply.code != 227) raise_transfer_failure(reply);
        port = parse_pasv_port(reply.lines.back());
    }
    // Whatever address a reply names, data goes to the server we verified.
    try {
        return connect_tcp(peer_, port, timeout_);
    } catch (const TimeoutError&) {
        throw;
    } catch (const Error& e) {
        // Refused or reset before anything was sent: perhaps for want of TLS.
        if (!protect_data_) throw PlainDataRefused(e.what());
        throw;
    }
}

std::uint64_t Client::send_file(DataConnection& data, int fd, const StoreEvents& events) {
    Blocks blocks(events.block);
    auto last_progress = Clock::now();
    for (;;) {
        const DataConnection::Sent sent =
            explaining_failures(data, [&] { return data.send_file_data(fd, blocks.room()); });
        if (sent.bytes > 0) {
            const std::uint64_t ended = blocks.ended();
            last_progress = Clock::now();
            blocks.add(sent.bytes, last_progress);
            // After each block, a cheap look for a reply that ends the
            // transfer while the data connection still takes data.
            if (blocks.ended() != ended && control_has_input()) end_on_reply(data);
        } else if (sent.end_of_file) {
            blocks.end();
            return blocks.total();
        } else if (sent.wait != 0) {
            // The connection is full. With a block open, wait for room only
            // until the block is due, so that a slow link still gets its
            // progress shown; otherwise up to the time-out since the last
            // byte moved.
            if (blocks.open()) {
                if (!wait_data(data, sent.wait, left_until(blocks.due()))) blocks.end();
            } else if (!wait_data(data, sent.wait, left_until(last_progress + timeout_))) {
                throw TimeoutError("timed out waiting for the server to accept file data");
            }
        }
    }
}

template <typename Io>
auto Client::explaining_failures(DataConnection& data, Io io) -> decltype(io()) {
    try {
        return io();
    } catch (const TimeoutError&) {
        throw;
    } catch (const CertificateError&) {
        throw;  // says more than whatever the server makes of it
    } catch (const LocalFileError&) {
        throw;
    } catch (const Error& e) {
        if (data.aborted()) throw;  // ended on purpose, and already explained
        explain_broken_transfer(data, e);
    }
}

template <typename Step>
void Client::run_to_end(DataConnection& data, Step step, const char* what) {
    const auto deadline = Clock::now() + timeout_;
    while (const short events = step()) {
        if (!wait_data(data, events, left_until(deadline))) {
            throw TimeoutError(std::string("timed out waiting for ") + what);
        }
    }
}

bool Client::wait_data(DataConnection& data, short events, Timeout wait) {
    // The poll below watches the socket; what is already read waits here.
    if (control_has_buffered_input()) end_on_reply(data);
    const int ready = poll_either(data.fd(), events, control_.get(), wait);
    if (ready == 2) end_on_reply(data);
    return ready == 1;
}

bool Client::control_has_buffered_input() const { return lines_.buffered() != 0 || (tls_ && tls_->has_pending()); }

bool Client::control_has_input() {
    return control_has_buffered_input() || poll_ready(control_.get(), POLLIN, Timeout::zero());
}

void Client::explain_broken_transfer(DataConnection& data, const Error& error) {
    data.abort();
    // A server that drops the data connection usually says why on the
    // control connection; its reply is the better explanation. Waits
    // briefly only: some servers drop the connection in silence.
    std::optional<Reply> why;
    try {
        why = read_reply(std::min(timeout_, kExplanationWait));
    } catch (const Error&) {
    }
    if (why && why->refused()) raise_transfer_failure(*why);
    throw Error(error.what());
}

void Client::end_on_reply(DataConnection& data) {
    data.abort();
    const Reply reply = read_reply(std::min(timeout_, kExplanationWait));
    if (reply.completed()) throw Error("the server ended the transfer early: " + reply.text());
    raise_transfer_failure(reply);
}

Reply Client::require_completion(std::string_view verb, std::string_view arg) {
    send_command(verb, arg);
    Reply reply = read_reply();
    if (!reply.completed()) raise_unexpected(reply);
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
        std::optional<std::size_t> got;
        if (tls_) {
            got = tls_->read_some(chunk, sizeof chunk, wait);
        } else {
            while (!(got = io_count(::recv(control_.get(), chunk, sizeof chunk, 0)))) {
                wait_ready(control_.get(), POLLIN, wait, "the server's reply");
            }
        }
        if (*got == 0) throw Error("connection closed by server");
        lines_.append(std::string_view(chunk, *got));
    }
}

}  // namespace ftps
