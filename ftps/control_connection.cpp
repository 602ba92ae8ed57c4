// The control connection's engine: its table of the codes that answer each
// command, and the reading of replies against the queue of commands.
#include "ftps/control_connection.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

#include "ftps/secret.hpp"

namespace ftps {
namespace {

struct Answers {
    std::string_view verb;
    std::initializer_list<int> codes;
};

// RFC 959 for the base commands, RFC 2228 and RFC 4217 for AUTH, PBSZ and
// PROT, RFC 2389 for FEAT and OPTS, RFC 2428 for EPSV, RFC 3659 for SIZE,
// MDTM and MLST, draft-bryan-ftpext-hash and draft-bryan-ftp-range for
// HASH and RANG, ProFTPD's mod_digest for XSHA256 and its siblings. Where
// servers in use answer otherwise, the code is added and named:
// CWD 200 (seen in use), SIZE 450/451 (a server that says 450 for a
// missing file), NLST 450 ("No files found"), RFC 4217's refusals of
// plain data (521, 522, 533, 534) for the passive and transfer commands,
// and EPSV/PASV 550 (pyftpdlib's refusal of plain data).
// 421 and 530 can answer every command (see can_answer).
const Answers kAnswers[] = {
    {"USER", {230, 331, 332, 500, 501}},
    {"PASS", {230, 202, 332, 500, 501, 503}},
    {"AUTH", {234, 334, 431, 500, 501, 502, 504, 534}},
    {"PBSZ", {200, 431, 500, 501, 502, 503, 504, 534, 536}},
    {"PROT", {200, 431, 500, 501, 502, 503, 504, 534, 536}},
    {"CWD", {250, 200, 500, 501, 502, 550}},
    {"TYPE", {200, 500, 501, 504}},
    {"MKD", {257, 500, 501, 502, 550}},
    {"PWD", {257, 500, 501, 502, 550}},
    {"DELE", {250, 450, 550, 500, 501, 502}},
    {"REST", {350, 500, 501, 502, 554}},
    {"STOR", {110, 125, 150, 226, 250, 425, 426, 450, 451, 452, 500, 501, 502, 504, 521, 522, 532, 533, 534, 550,
              551, 552, 553, 554}},
    {"RETR", {110, 125, 150, 226, 250, 425, 426, 450, 451, 500, 501, 502, 504, 521, 522, 533, 534, 550, 554}},
    {"NLST", {125, 150, 226, 250, 425, 426, 450, 451, 500, 501, 502, 504, 521, 522, 533, 534, 550}},
    {"FEAT", {211, 202, 500, 501, 502}},
    {"OPTS", {200, 202, 451, 500, 501, 502, 504}},
    {"EPSV", {229, 500, 501, 502, 521, 522, 533, 534, 550}},
    {"PASV", {227, 500, 501, 502, 521, 533, 534, 550}},
    {"SIZE", {213, 450, 451, 500, 501, 502, 504, 550}},
    {"MDTM", {213, 450, 451, 500, 501, 502, 504, 550}},
    {"MLST", {250, 450, 451, 500, 501, 502, 504, 550}},
    {"HASH", {213, 450, 451, 500, 501, 502, 504, 550, 556}},
    {"RANG", {350, 500, 501, 502, 504}},
    {"XSHA256", {250, 450, 451, 500, 501, 502, 504, 550}},
    {"XSHA512", {250, 450, 451, 500, 501, 502, 504, 550}},
    {"XSHA1", {250, 450, 451, 500, 501, 502, 504, 550}},
    {"XMD5", {250, 450, 451, 500, 501, 502, 504, 550}},
    {"NOOP", {200, 500}},
};

// What a server may still say about a transfer after its final reply: a
// second final reply (a refusal after the 226, say), or preliminary lines.
bool is_late_transfer_code(int code) {
    switch (code) {
        case 110:
        case 125:
        case 150:
        case 226:
        case 250:
        case 425:
        case 426:
        case 450:
        case 451:
        case 452:
        case 532:
        case 550:
        case 551:
        case 552:
        case 553:
            return true;
        default:
            return false;
    }
}

const Answers* answers_of(std::string_view verb) {
    for (const Answers& a : kAnswers) {
        if (a.verb == verb) return &a;
    }
    return nullptr;
}

}  // namespace

bool can_answer(std::string_view verb, int code) {
    if (code == 421 || code == 530) return true;
    const Answers* a = answers_of(verb);
    if (!a) return code >= 200;
    return std::find(a->codes.begin(), a->codes.end(), code) != a->codes.end();
}

bool is_transfer_command(std::string_view verb) { return verb == "STOR" || verb == "RETR" || verb == "NLST"; }

void raise_unexpected(const Reply& reply) {
    if (reply.refused()) throw ReplyError(reply);
    throw Error("unexpected reply from server: " + reply.text());
}

ControlConnection::ControlConnection(UniqueFd sock, Timeout timeout) : sock_(std::move(sock)), timeout_(timeout) {}

void ControlConnection::read_greeting(Deadline deadline) {
    for (;;) {
        auto reply = read_reply(deadline);
        if (!reply || (reply->preliminary() && Clock::now() >= deadline)) {
            throw TimeoutError("timed out waiting for the server's reply");
        }
        if (reply->preliminary()) continue;  // "120": ready in a moment
        if (!reply->completed()) raise_unexpected(*reply);
        return;
    }
}

void ControlConnection::start_tls(const TlsContext& ctx, const std::string& peer_ip, Deadline deadline) {
    if (lines_.buffered() != 0 || parser_.in_reply()) throw Error("unexpected data from server after AUTH TLS");
    tls_ = std::make_unique<TlsSession>(ctx, sock_.get(), peer_ip);
    tls_->handshake(deadline);
}

void ControlConnection::check_in_step() const {
    if (out_of_step_) throw OutOfStep("the control connection is out of step: " + out_of_step_text_);
}

void ControlConnection::mark_out_of_step(const Reply& reply) {
    out_of_step_ = true;
    out_of_step_text_ = "unexpected reply from server: " + reply.text();
}

void ControlConnection::go_out_of_step(const Reply& reply) {
    mark_out_of_step(reply);
    if (reply.code == 421) throw ReplyError(reply);
    throw OutOfStep(out_of_step_text_);
}

void ControlConnection::send(std::initializer_list<Command> commands) {
    check_in_step();
    for (const Command& c : commands) check_argument(c.verb, c.arg);
    if (!sock_.valid()) throw Error("not connected");
    // Replies nobody awaits are dropped, so that none passes for the answer
    // to these; while commands are in flight, every reply is one of theirs.
    if (queue_.empty()) drain_or_raise();
    Secret lines;  // may hold the password (PASS): wiped once sent, or on a failure
    for (const Command& c : commands) {
        lines.append(c.verb);
        if (!c.arg.empty()) {
            lines.append(" ");
            lines.append(c.arg);
        }
        lines.append("\r\n");
    }
    write_all(lines.view());
    for (const Command& c : commands) queue_.push_back({std::string(c.verb), is_transfer_command(c.verb)});
}

void ControlConnection::write_all(std::string_view data) {
    const Deadline deadline = deadline_after(timeout_);
    if (tls_) {
        tls_->write_all(data.data(), data.size(), deadline);
    } else {
        send_all(sock_.get(), data, deadline, "the server to accept a command");
    }
}

bool ControlConnection::drop_if_late(const Reply& reply) const {
    return transfer_ended_ && is_late_transfer_code(reply.code);
}

Reply ControlConnection::answer(Deadline deadline) {
    if (auto reply = next_final(deadline)) return std::move(*reply);
    // Late replies came until the end, and would go on: nothing after them
    // can be tied to its command.
    if (flood_) go_out_of_step(*flood_);
    throw TimeoutError("timed out waiting for the server's reply");
}

std::optional<Reply> ControlConnection::next(Deadline deadline) { return take(deadline, false, nullptr); }

std::optional<Reply> ControlConnection::next_final(Deadline deadline, bool* preliminary) {
    return take(deadline, true, preliminary);
}

std::optional<Reply> ControlConnection::take(Deadline deadline, bool finals_only, bool* preliminary) {
    check_in_step();
    if (queue_.empty()) throw Error("no command awaits a reply");
    flood_.reset();
    // By when a reply that cannot answer, and has begun to arrive, must end.
    constexpr Deadline kNone = Deadline::max();
    Deadline foreign = kNone;
    std::optional<Reply> dropped;  // the last late reply this call dropped
    for (bool read = false;; read = true) {
        while (auto line = lines_.next_line()) {
            if (!parser_.feed(*line)) continue;
            Reply reply = parser_.take();
            const Pending& head = queue_.front();
            if (reply.preliminary() ? head.transfer && can_answer(head.verb, reply.code)
                                    : can_answer(head.verb, reply.code)) {
                if (!reply.preliminary()) {
                    if (head.transfer) transfer_ended_ = true;
                    queue_.pop_front();
                    return reply;
                }
                if (!finals_only) return reply;
                if (preliminary) *preliminary = true;
                continue;
            }
            if (drop_if_late(reply)) {
                foreign = kNone;
                dropped = std::move(reply);
                continue;
            }
            go_out_of_step(reply);
        }
        if (foreign == kNone && parser_.in_reply()) {
            const int code = parser_.code_in_progress();
            const Pending& head = queue_.front();
            if (!can_answer(head.verb, code) || (code / 100 == 1 && !head.transfer)) {
                foreign = deadline_after(std::min(timeout_, Timeout(kForeignReplyWait)));
            }
        }
        const Deadline until = std::min(foreign, deadline);
        // Past the end, what came in one read is all there is to take:
        // bytes that keep coming must not hold the wait.
        const bool kept_coming = read && Clock::now() >= until;
        if (kept_coming || !receive(until)) {
            if (Clock::now() >= foreign) throw TimeoutError("an earlier reply from the server did not end");
            if (kept_coming) flood_ = std::move(dropped);
            return std::nullopt;
        }
    }
}

void ControlConnection::abandon() {
    for (const Pending& p : queue_) {
        if (p.transfer) transfer_ended_ = true;
    }
    queue_.clear();
}

std::optional<Reply> ControlConnection::read_reply(Deadline deadline) {
    for (bool read = false;; read = true) {
        while (auto line = lines_.next_line()) {
            if (parser_.feed(*line)) return parser_.take();
        }
        // Past the deadline, one read and no more.
        if (read && Clock::now() >= deadline) return std::nullopt;
        if (!receive(deadline)) return std::nullopt;
    }
}

bool ControlConnection::drain(Deadline deadline) {
    check_in_step();
    if (!queue_.empty()) return true;
    for (;;) {
        // What has arrived, a read at a time, until the socket is empty.
        auto reply = read_reply(Clock::now());
        if (!reply) {
            if (!parser_.in_reply() && lines_.buffered() == 0) return true;
            // A reply is half here: read it to its end, so that the rest of
            // it cannot pass for the next answer.
            reply = read_reply(deadline);
            if (!reply) return false;
        }
        // The server is closing the session: that is worth telling.
        if (reply->code == 421) throw ReplyError(*reply);
        // Replies that go on coming as fast as they are read: whatever
        // follows cannot be told apart from them.
        if (Clock::now() >= deadline) {
            mark_out_of_step(*reply);
            return false;
        }
    }
}

void ControlConnection::drain_or_raise() {
    if (drain(deadline_after(std::min(timeout_, Timeout(kForeignReplyWait))))) return;
    check_in_step();
    throw TimeoutError("an earlier reply from the server did not end");
}

void ControlConnection::drain_until_quiet() {
    abandon();
    // Like every wait, bounded by the time-out, however the server goes on.
    const Deadline limit = deadline_after(std::min(timeout_, kQuietMax));
    Deadline quiet_until = std::min(limit, deadline_after(kQuietFor));
    while (Clock::now() < quiet_until) {
        if (const auto reply = read_reply(quiet_until)) {
            if (reply->code == 421) throw ReplyError(*reply);
            quiet_until = std::min(limit, deadline_after(kQuietFor));
        }
    }
    drain_or_raise();
}

bool ControlConnection::receive(Deadline deadline) {
    if (!sock_.valid()) throw Error("not connected");
    char chunk[4096];
    for (;;) {
        std::optional<std::size_t> got;
        short wait = POLLIN;
        if (tls_) {
            got = tls_->read_available(chunk, sizeof chunk, wait);
        } else {
            got = io_count(::recv(sock_.get(), chunk, sizeof chunk, 0));
        }
        if (got) {
            if (*got == 0) throw Error("connection closed by server");
            lines_.append(std::string_view(chunk, *got));
            while (tls_ && tls_->has_pending()) {
                got = tls_->read_available(chunk, sizeof chunk, wait);
                if (!got || *got == 0) break;
                lines_.append(std::string_view(chunk, *got));
            }
            return true;
        }
        if (!poll_ready(sock_.get(), wait, deadline)) return false;
    }
}

bool ControlConnection::has_input() {
    return lines_.buffered() != 0 || (tls_ && tls_->has_pending()) || poll_ready(sock_.get(), POLLIN, Clock::now());
}

bool ControlConnection::has_buffered_line() const { return lines_.has_line() || (tls_ && tls_->has_pending()); }

void ControlConnection::quit(Deadline deadline) {
    if (out_of_step_) return;
    if (!drain(deadline)) {
        check_in_step();
        throw TimeoutError("timed out waiting for the end of an earlier reply");
    }
    if (tls_) {
        tls_->write_all("QUIT\r\n", 6, deadline);
        // The 221 would decide nothing: the work is confirmed by then.
        tls_->close_notify();
        tls_.reset();
    } else {
        send_all(sock_.get(), "QUIT\r\n", deadline, "the server to accept a command");
    }
    // Whatever has arrived is read first: closing a socket with unread
    // input resets the connection, and a reset can make the server drop
    // the QUIT it has not read yet. A server that keeps sending gets the
    // reset at the deadline.
    ::shutdown(sock_.get(), SHUT_WR);
    char sink[4096];
    while (Clock::now() < deadline && ::recv(sock_.get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    sock_.reset();
}

}  // namespace ftps
