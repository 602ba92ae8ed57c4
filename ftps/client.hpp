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

// Called after each block of a store has been handed to the network,
// with the block's size in bytes.
using BlockCallback = std::function<void(std::uint64_t block_bytes)>;

// Where the blocks of a store end: once a block holds kMaxStoreBlock
// bytes, or once kStoreBlockInterval has passed since its first byte was
// sent, whichever comes first. Fast links pay the per-block callback
// rarely; slow ones still see progress several times a second.
inline constexpr std::size_t kMaxStoreBlock = 4 * 1024 * 1024;
inline constexpr Timeout kStoreBlockInterval = std::chrono::milliseconds(100);

// An FTP client with explicit TLS on the control connection (RFC 959,
// RFC 4217). Data connections are passive and plain: no PBSZ or PROT is
// ever sent. Every blocking wait is bounded by the time-out given at
// construction. A refused command raises ReplyError with the server's
// reply line; other failures raise Error with the system's or OpenSSL's
// text. Passwords never appear in any error text.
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
    // refused; always to the control connection's peer). Calls on_block
    // after each block sent; returns the number of bytes sent.
    std::uint64_t stor(std::string_view name, int fd, const BlockCallback& on_block);

    // QUIT, then close_notify and close.
    void quit();

private:
    void send_command(std::string_view verb, std::string_view arg);
    Reply read_reply();
    Reply read_reply(Timeout wait);
    std::string read_line(Timeout wait);
    void send_raw(std::string_view data);
    // Sends a command and reads its reply; raises ReplyError when refused.
    Reply command(std::string_view verb, std::string_view arg = {});
    // As command(), and the reply must report completion (2xx).
    Reply completed(std::string_view verb, std::string_view arg = {});
    UniqueFd open_data_connection();
    std::uint64_t send_file(int sock, int fd, const BlockCallback& on_block);

    Timeout timeout_;
    UniqueFd control_;
    std::string peer_;
    SslCtxPtr ctx_;
    std::unique_ptr<TlsSession> tls_;
    LineReader lines_;
    ReplyParser parser_;
    bool epsv_refused_ = false;
};

}  // namespace ftps
