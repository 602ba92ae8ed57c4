// The control connection: one engine that sends commands, keeps those in
// flight in order, and hands each reply to the command that can receive it.
//
// Contract
// - send() writes one command or a batch in one write and queues them.
//   Before a send with nothing in flight, replies that arrived unasked are
//   read and dropped (a 421 among them raises ReplyError: the server is
//   closing the session).
// - Every queued command carries the reply codes that can answer it
//   (can_answer). A reply is read against the command at the head of the
//   queue:
//   * a code in that command's table is its answer; a final one (2xx-5xx)
//     takes the command off the queue;
//   * a preliminary reply (1xx) answers only a transfer command (STOR,
//     RETR, NLST), and leaves it at the head;
//   * otherwise, once a transfer has had its final reply (or was given
//     up), a transfer's final-reply code or a 1xx is a late reply about it
//     and is dropped;
//   * anything else puts the connection out of step: OutOfStep is raised,
//     and from then on every call but quit() raises it again, since no
//     reply can be tied to its command any more.
// - Waits never grow: every read takes the caller's deadline, and no
//   reply, preliminary or dropped, moves it. A call reads the socket until
//   its deadline and at least once (Clock::now() means "what is there"),
//   never after it, however much is buffered and however fast the server
//   sends. A reply that cannot answer the head and has begun to arrive
//   must end within kForeignReplyWait.
// - Replies that keep coming, unasked or late, until a wait's end put the
//   connection out of step: no reply after them could be tied to its
//   command.
// - It runs over any connected stream socket, plain (a socketpair in the
//   unit tests) or under TLS once start_tls() is done.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ftps/error.hpp"
#include "ftps/line_reader.hpp"
#include "ftps/reply.hpp"
#include "ftps/socket.hpp"
#include "ftps/tls.hpp"
#include "ftps/unique_fd.hpp"

namespace ftps {

// One command: its verb and its argument (may be empty).
struct Command {
    std::string_view verb;
    std::string_view arg;
};

// Whether a reply with code can answer a command with this verb, as the
// RFCs that define the verb (and servers seen in use) say; 421 and 530
// can answer any command. Verbs not in the table take any final reply.
bool can_answer(std::string_view verb, int code);

// Whether verb opens a data transfer, whose preliminary replies (1xx)
// come before its final one.
bool is_transfer_command(std::string_view verb);

// The connection went out of step: a reply that cannot answer the command
// awaiting it, nor be a late one about a transfer.
class OutOfStep : public Error {
public:
    using Error::Error;
};

// Raises for a reply that a command did not call for: ReplyError for a
// refusal, Error("unexpected reply from server: ...") for anything else.
[[noreturn]] void raise_unexpected(const Reply& reply);

// How long a reply that cannot be the awaited answer may take to end once
// it has begun to arrive.
inline constexpr Timeout kForeignReplyWait = std::chrono::seconds(5);

class ControlConnection {
public:
    // Takes a connected socket; waits on it are bounded by the caller's
    // deadlines, and writes by timeout.
    ControlConnection(UniqueFd sock, Timeout timeout);

    int fd() const { return sock_.get(); }
    Timeout timeout() const { return timeout_; }

    // The server's greeting: 220, after any 120 ("ready in a moment").
    void read_greeting(Deadline deadline);

    // TLS from here on: the handshake, which verifies the server's
    // certificate for peer_ip or the context's server name. Anything the server sent after its last
    // reply in the clear is refused: it could be an injected reply.
    void start_tls(const TlsContext& ctx, const std::string& peer_ip, Deadline deadline);
    bool secured() const { return tls_ != nullptr; }
    SSL_SESSION* tls_session() const { return tls_ ? tls_->session() : nullptr; }

    // Sends the commands in one write and queues them (see the contract).
    void send(std::initializer_list<Command> commands);
    void send(std::string_view verb, std::string_view arg = {}) { send({Command{verb, arg}}); }

    // The final reply to the command at the head of the queue, read by
    // deadline (TimeoutError after it; OutOfStep where late replies kept
    // coming until then). A transfer command's preliminary replies are
    // passed over.
    Reply answer(Deadline deadline);
    // The next reply for the head, preliminary or final, if one is complete
    // by deadline (nothing otherwise; Clock::now() only looks).
    std::optional<Reply> next(Deadline deadline);
    // The head's final reply, if one is complete by deadline; preliminary
    // replies are passed over, however many come, and set *preliminary
    // to true where given.
    std::optional<Reply> next_final(Deadline deadline, bool* preliminary = nullptr);

    std::size_t in_flight() const { return queue_.size(); }
    // Whether bytes of a reply not yet complete have arrived.
    bool reply_begun() const { return parser_.in_reply() || lines_.buffered() != 0; }
    // The verb at the head of the queue (empty when none is in flight).
    std::string_view awaited() const { return queue_.empty() ? std::string_view{} : queue_.front().verb; }
    // Gives up on every command in flight (a transfer that broke off):
    // whatever the server still says about them is late.
    void abandon();

    // Reads and drops what has arrived unasked; a reply half received is
    // read to its end by deadline. False where it did not end by then, or
    // where replies kept coming until then (the connection is then out of
    // step).
    bool drain(Deadline deadline);
    // After a transfer that broke: drops replies until the server has been
    // quiet for kQuietFor, for at most kQuietMax or the time-out, whichever
    // is shorter, so that a second reply about it cannot pass for the next
    // command's answer; then drains, as before a command.
    void drain_until_quiet();

    // Whether a reply's bytes have been received and not yet read, or the
    // socket has some now.
    bool has_input();
    // Whether a complete line waits in the buffers already read.
    bool has_buffered_line() const;

    bool out_of_step() const { return out_of_step_; }

    // QUIT, then close_notify and close, without waiting for the 221, all
    // by deadline. Nothing is sent on a connection out of step.
    void quit(Deadline deadline);

    static constexpr Timeout kQuietFor = std::chrono::milliseconds(500);
    static constexpr Timeout kQuietMax = std::chrono::seconds(10);

private:
    struct Pending {
        std::string verb;
        bool transfer = false;
    };
    // A complete reply from the buffers or the socket by deadline.
    std::optional<Reply> read_reply(Deadline deadline);
    // The next reply for the head (see next and next_final).
    std::optional<Reply> take(Deadline deadline, bool finals_only, bool* preliminary);
    // Reads what the socket has into lines_, waiting until deadline for at
    // least one byte; false when the deadline came first. Under TLS, what
    // the record holds is all taken: a poll of the socket would not see it.
    bool receive(Deadline deadline);
    // Drains before a command: raises where that fails.
    void drain_or_raise();
    void write_all(std::string_view data);
    void mark_out_of_step(const Reply& reply);
    [[noreturn]] void go_out_of_step(const Reply& reply);
    void check_in_step() const;
    bool drop_if_late(const Reply& reply) const;

    UniqueFd sock_;
    Timeout timeout_;
    std::unique_ptr<TlsSession> tls_;
    LineReader lines_;
    ReplyParser parser_;
    std::deque<Pending> queue_;
    bool transfer_ended_ = false;  // late replies about a transfer may come
    bool out_of_step_ = false;
    std::string out_of_step_text_;
    // A late reply that the last read of the head's reply dropped, where
    // such replies still came when its deadline passed.
    std::optional<Reply> flood_;
};

}  // namespace ftps
