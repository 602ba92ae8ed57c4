#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ftps/line_reader.hpp"
#include "ftps/reply.hpp"
#include "ftps/socket.hpp"
#include "ftps/tls.hpp"

namespace ftps {

class DataConnection;

// What a store reports while it runs.
struct StoreEvents {
    // After each block has been handed to the network, with its size.
    std::function<void(std::uint64_t block_bytes)> block;
    // Before the file is sent again from the start (see Client::stor).
    std::function<void()> restart;
};

// Where the blocks of a store end: once a block holds kMaxStoreBlock
// bytes, or once kStoreBlockInterval has passed since its first byte was
// sent, whichever comes first. Fast links pay the per-block callback
// rarely; slow ones still see progress several times a second.
inline constexpr std::size_t kMaxStoreBlock = 4 * 1024 * 1024;
inline constexpr Timeout kStoreBlockInterval = std::chrono::milliseconds(100);

// An FTP client with explicit TLS on the control connection (RFC 959,
// RFC 4217). Every blocking wait is bounded by the time-out given at
// construction. A refused command (4xx or 5xx) raises ReplyError with the
// server's reply line; any other reply that does not fit the command, and
// every other failure, raises Error with the reply's, the system's or
// OpenSSL's text. Passwords never appear in any error text.
//
// Data connections are passive and plain while the server takes plain
// data: no PBSZ or PROT is sent. Once a server refuses plain data, the
// client sends "PBSZ 0" and "PROT P" and from then on runs every data
// connection under TLS, verified like the control connection and resuming
// its TLS session.
//
// Constructing a client makes the process ignore SIGPIPE, so that a peer
// that closes a connection mid-transfer is reported as an error.
class Client {
public:
    explicit Client(Timeout timeout);
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // Opens the control connection and reads the server's greeting.
    void connect(const std::string& ipv4, std::uint16_t port);
    // "AUTH TLS", then a TLS 1.2 handshake that verifies the server's
    // certificate and its identity against the connected address.
    void secure();
    // USER, then PASS when asked for; only over a secured connection.
    void login(std::string_view user, std::string_view password);

    void cwd(std::string_view dir);
    void mkd(std::string_view dir);
    std::uint64_t size(std::string_view name);
    void dele(std::string_view name);
    void type_binary();

    // Stores the open file fd, from its current offset to its end, as
    // name, through a passive data connection (EPSV, or PASV where EPSV is
    // refused; always to the control connection's peer). The file must
    // hold at least length bytes from there: one that ends sooner fails
    // the store, which the server then never sees end in order. Reports
    // each block to events.block; returns the number of bytes sent.
    //
    // When the server refuses plain data before any of the file could
    // have been stored, the client turns data protection on (PBSZ 0,
    // PROT P), calls events.restart and sends the file again from the
    // same offset, once. If PBSZ or PROT is refused, the server's first
    // refusal is raised.
    std::uint64_t stor(std::string_view name, int fd, std::uint64_t length, const StoreEvents& events);

    // QUIT, then close_notify and close.
    void quit();

private:
    void send_command(std::string_view verb, std::string_view arg);
    Reply read_reply();
    Reply read_reply(Timeout wait);
    std::string read_line(Timeout wait);
    void send_raw(std::string_view data);
    // Sends a command and reads its reply, which must report completion
    // (2xx); raises as the class comment says otherwise.
    Reply require_completion(std::string_view verb, std::string_view arg = {});
    // Raises for a reply that ends a data transfer unsuccessfully: the
    // refusal of plain data that makes stor() protect the data and retry,
    // ReplyError for another refusal, Error for anything else.
    [[noreturn]] void raise_transfer_failure(const Reply& reply) const;

    void protect_data(const Error& refusal);
    std::uint64_t store_once(std::string_view name, int fd, std::uint64_t length, const StoreEvents& events);
    UniqueFd open_data_connection();
    std::uint64_t send_file(DataConnection& data, int fd, const StoreEvents& events);
    // Runs io, a call on the data connection. When the connection itself
    // fails (reset, closed, a TLS error other than the certificate's), the
    // server's explanation is raised where it gives one in time.
    template <typename Io>
    auto explaining_failures(DataConnection& data, Io io) -> decltype(io());
    // Runs step (a non-blocking call of data that returns the poll events
    // it needs) to the end, watching the control connection meanwhile.
    template <typename Step>
    void run_to_end(DataConnection& data, Step step, const char* what);
    // Waits at most wait for events on the data connection; false when the
    // wait ran out. A reply that arrives on the control connection first
    // ends the transfer (see end_on_reply).
    bool wait_data(DataConnection& data, short events, Timeout wait);
    // Whether the server has sent anything on the control connection that
    // is not read yet: already received (buffered), or waiting on the socket.
    bool control_has_buffered_input() const;
    bool control_has_input();
    // Sending on the data connection failed with error: resets it and
    // raises the server's refusal if it gives one in time, else error.
    [[noreturn]] void explain_broken_transfer(DataConnection& data, const Error& error);
    // A reply arrived during a transfer: resets the data connection and
    // raises the reply as the transfer's failure.
    [[noreturn]] void end_on_reply(DataConnection& data);

    Timeout timeout_;
    UniqueFd control_;
    std::string peer_;
    SslCtxPtr ctx_;
    std::unique_ptr<TlsSession> tls_;
    LineReader lines_;
    ReplyParser parser_;
    bool epsv_refused_ = false;
    bool protect_data_ = false;
};

}  // namespace ftps
