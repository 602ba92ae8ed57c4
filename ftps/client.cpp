#include "ftps/client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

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

// How long the control connection must stay quiet after a failed transfer
// before the next command goes, and how long that may take at most.
constexpr Timeout kSettleQuiet = std::chrono::milliseconds(500);
constexpr Timeout kSettleMax = std::chrono::seconds(10);

// Raises for a reply that the command did not call for: ReplyError for a
// refusal, Error for anything else (a reply out of step with the command).
[[noreturn]] void raise_unexpected(const Reply& reply) {
    if (reply.refused()) throw ReplyError(reply);
    throw Error("unexpected reply from server: " + reply.text());
}

}  // namespace

Client::Client(Timeout timeout) : timeout_(timeout) { ignore_sigpipe(); }
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

void Client::connect(const std::string& ipv4, std::uint16_t port) {
    control_ = connect_tcp(ipv4, port, timeout_);
    peer_ = ipv4;
    // The TLS context (the trust store read from disk) is made while the
    // greeting is on its way; a failure to make it fails secure().
    try {
        if (!ctx_) ctx_ = make_client_context();
    } catch (const Error& e) {
        context_error_ = e.what();
    }
    // "120" means ready in a moment; the whole greeting gets one time-out.
    const Deadline deadline = deadline_after(timeout_);
    Reply greeting = read_reply(deadline);
    while (greeting.preliminary()) greeting = read_reply(deadline);
    if (!greeting.completed()) raise_unexpected(greeting);
}

void Client::secure() {
    require_completion("AUTH", "TLS");
    // Anything the server sent after its reply arrived before encryption
    // and could be an injected reply: refuse to go on.
    if (lines_.buffered() != 0 || parser_.in_reply()) throw Error("unexpected data from server after AUTH TLS");
    if (!ctx_) {
        if (!context_error_.empty()) throw Error(context_error_);
        ctx_ = make_client_context();
    }
    tls_ = std::make_unique<TlsSession>(ctx_.get(), control_.get(), peer_);
    tls_->handshake(deadline_after(timeout_));
}

void Client::login(std::string_view user, std::string_view password) {
    check_argument("USER", user);
    check_argument("PASS", password);
    if (!tls_) throw Error("refusing to log in over an unencrypted connection");
    // USER and PASS in one go: the password goes before USER's answer,
    // still only over the verified TLS connection. Nothing more goes with
    // them: a server may answer a failed PASS late and the next command
    // first.
    send_commands({{"USER", user}, {"PASS", password}});
    const Reply reply = read_reply();
    const Reply pass = read_reply();
    if (reply.code == 230) {
        // No password needed, and PASS's answer means nothing, unless the
        // server is closing the session.
        if (pass.code == 421) throw ReplyError(pass);
    } else if (reply.code != 331) {
        raise_unexpected(reply);
    } else if (pass.code != 230 && pass.code != 202) {
        raise_unexpected(pass);
    }
}

void Client::cwd(std::string_view dir) { require_completion("CWD", dir); }
void Client::mkd(std::string_view dir) { require_completion("MKD", dir); }
void Client::dele(std::string_view name) { require_completion("DELE", name); }
void Client::type_binary() { require_completion("TYPE", "I"); }

std::uint64_t Client::size(std::string_view name) {
    send_command("SIZE", name);
    return size_of(read_reply());
}

std::uint64_t Client::size_of(const Reply& reply) {
    if (reply.code != 213) raise_unexpected(reply);
    return parse_size_reply(reply.lines.back());
}

Reply Client::mlst(std::string_view name) { return require_reply(250, "MLST", name); }
Reply Client::mdtm(std::string_view name) { return require_reply(213, "MDTM", name); }

void Client::protect_data() {
    send_commands({{"PBSZ", "0"}, {"PROT", "P"}});
    const Reply pbsz = read_reply();
    const Reply prot = read_reply();
    if (pbsz.code != 200) raise_unexpected(pbsz);
    if (prot.code != 200) raise_unexpected(prot);
    protect_data_ = true;
}

void Client::quit() {
    const Deadline deadline = deadline_after(std::min(timeout_, kQuitWait));
    if (!drop_unasked_replies(deadline)) throw TimeoutError("timed out waiting for the end of an earlier reply");
    if (tls_) {
        tls_->write_all("QUIT\r\n", 6, deadline);
    } else {
        send_all(control_.get(), "QUIT\r\n", deadline, "the server to accept a command");
    }
    // The 221 would decide nothing: the work is confirmed by then.
    if (tls_) tls_->close_notify();
    tls_.reset();
    // Whatever has arrived is read first: closing a socket with unread
    // input resets the connection, and a reset can make the server drop
    // the QUIT it has not read yet.
    ::shutdown(control_.get(), SHUT_WR);
    char sink[4096];
    while (::recv(control_.get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    control_.reset();
}

std::variant<std::uint16_t, Reply> Client::passive_port() {
    std::optional<Reply> early = std::move(early_epsv_);
    early_epsv_.reset();
    if (!epsv_refused_) {
        if (!early) send_command("EPSV", {});
        Reply reply = early ? std::move(*early) : read_reply();
        if (reply.code == 229) return parse_epsv_port(reply.lines.back());
        // Not offered, or not for this network protocol: PASV instead,
        // unless the refusal is one of plain data.
        const bool plain_refused = !protect_data_ && refuses_plain_data(reply);
        if (!reply.refused() || plain_refused) return reply;
        epsv_refused_ = true;
    }
    send_command("PASV", {});
    Reply reply = read_reply();
    if (reply.code != 227) return reply;
    return parse_pasv_port(reply.lines.back());
}

UniqueFd Client::open_data_connection() {
    auto port = passive_port();
    if (const Reply* refusal = std::get_if<Reply>(&port)) raise_unexpected(*refusal);
    // Whatever address a reply names, data goes to the server we verified.
    return connect_tcp(peer_, std::get<std::uint16_t>(port), timeout_);
}

Reply Client::require_completion(std::string_view verb, std::string_view arg) {
    send_command(verb, arg);
    Reply reply = read_reply();
    if (!reply.completed()) raise_unexpected(reply);
    return reply;
}

Reply Client::require_reply(int code, std::string_view verb, std::string_view arg) {
    Reply reply = require_completion(verb, arg);
    if (reply.code != code) raise_unexpected(reply);
    return reply;
}

void Client::send_command(std::string_view verb, std::string_view arg) { send_commands({{verb, arg}}); }

void Client::send_commands(std::initializer_list<Command> commands) {
    for (const Command& c : commands) check_argument(c.verb, c.arg);
    if (!control_.valid()) throw Error("not connected");
    // Replies nobody awaits are dropped, so that none passes for the answer
    // to these; while commands are in flight, every reply is one of theirs.
    if (in_flight_ == 0) drop_unasked_replies();
    std::string lines;
    for (const Command& c : commands) {
        lines += c.verb;
        if (!c.arg.empty()) {
            lines += ' ';
            lines += c.arg;
        }
        lines += "\r\n";
    }
    send_raw(lines);
    in_flight_ += commands.size();
}

void Client::send_raw(std::string_view data) {
    const Deadline deadline = deadline_after(timeout_);
    if (tls_) {
        tls_->write_all(data.data(), data.size(), deadline);
        return;
    }
    send_all(control_.get(), data, deadline, "the server to accept a command");
}

void Client::drop_unasked_replies() {
    if (!drop_unasked_replies(deadline_after(timeout_))) throw TimeoutError("timed out waiting for the server's reply");
}

bool Client::drop_unasked_replies(Deadline deadline) {
    for (;;) {
        while (const auto reply = next_reply(Clock::now())) {
            // The server is closing the session: that is worth telling.
            if (reply->code == 421) throw ReplyError(*reply);
        }
        if (!parser_.in_reply() && lines_.buffered() == 0) return true;
        // A reply is half here: read it to its end, so that the rest of it
        // cannot pass for the next answer.
        const auto rest = next_reply(deadline);
        if (!rest) return false;
        if (rest->code == 421) throw ReplyError(*rest);
    }
}

bool Client::settle_replies(Timeout wait) { return drop_unasked_replies(deadline_after(std::min(timeout_, wait))); }

void Client::settle_control() {
    const Deadline limit = deadline_after(kSettleMax);
    Deadline quiet_until = std::min(limit, deadline_after(kSettleQuiet));
    while (Clock::now() < quiet_until) {
        if (next_reply(quiet_until)) quiet_until = std::min(limit, deadline_after(kSettleQuiet));
    }
    drop_unasked_replies();
}

Reply Client::read_reply() { return read_reply(deadline_after(timeout_)); }

Reply Client::answer_fitting(bool (*fits)(int code), Timeout wait) {
    const auto can_answer = [fits](int code) { return code / 100 == 4 || code / 100 == 5 || fits(code); };
    const Deadline deadline = deadline_after(timeout_);
    std::optional<Deadline> foreign;  // by when a reply that cannot be the answer must end
    for (;;) {
        if (auto reply = next_reply(Clock::now())) {
            if (reply->preliminary()) continue;
            if (!can_answer(reply->code)) throw Error("unexpected reply from server: " + reply->text());
            return std::move(*reply);
        }
        if (!foreign && parser_.in_reply() && !can_answer(parser_.code_in_progress())) {
            foreign = deadline_after(std::min(timeout_, wait));
        }
        if (!receive_control(foreign ? std::min(*foreign, deadline) : deadline)) {
            throw TimeoutError(foreign ? "an earlier reply from the server did not end"
                                       : "timed out waiting for the server's reply");
        }
    }
}

Reply Client::read_reply(Deadline deadline) {
    if (auto reply = next_reply(deadline)) return std::move(*reply);
    throw TimeoutError("timed out waiting for the server's reply");
}

std::optional<Reply> Client::next_reply(Deadline deadline) {
    for (;;) {
        while (auto line = lines_.next_line()) {
            if (!parser_.feed(*line)) continue;
            Reply reply = parser_.take();
            // A final reply answers the oldest command in flight.
            if (!reply.preliminary() && in_flight_ > 0) --in_flight_;
            return reply;
        }
        if (!receive_control(deadline)) return std::nullopt;
    }
}

bool Client::receive_control(Deadline deadline) {
    if (!control_.valid()) throw Error("not connected");
    char chunk[4096];
    for (;;) {
        std::optional<std::size_t> got;
        short wait = POLLIN;
        if (tls_) {
            got = tls_->read_available(chunk, sizeof chunk, wait);
        } else {
            got = io_count(::recv(control_.get(), chunk, sizeof chunk, 0));
        }
        if (got) {
            if (*got == 0) throw Error("connection closed by server");
            lines_.append(std::string_view(chunk, *got));
            return true;
        }
        if (!poll_ready(control_.get(), wait, deadline)) return false;
    }
}

bool Client::control_has_input() {
    return lines_.buffered() != 0 || (tls_ && tls_->has_pending()) ||
           poll_ready(control_.get(), POLLIN, Clock::now());
}

}  // namespace ftps
