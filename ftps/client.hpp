// The FTPS client: the session's commands and their typed results, over
// the control-connection engine (ftps/control_connection.hpp).
// Where its parts live: client.cpp the session (connect, TLS, login, the
// look-up after login, single commands, QUIT); file_facts.cpp FEAT and
// the digests; transfer.cpp the prelude that every transfer shares
// (passive port, data connection, REST, the command, the retry with data
// protection); store.cpp STOR; download.cpp NLST and RETR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ftps/control_connection.hpp"
#include "ftps/reply.hpp"
#include "ftps/socket.hpp"
#include "ftps/transfer_end.hpp"
#include "ftps/tls.hpp"

namespace ftps {

class DataConnection;
// What a store reports while it runs.
struct StoreEvents {
    // After each block has been handed to the network, with its size.
    std::function<void(std::uint64_t block_bytes)> block;
    // The file goes again from its start offset, now with data protection
    // (see Client::stor): called once the server has accepted that second
    // store, before any of its blocks.
    std::function<void()> retry;
    // Before a write to the network that may take the bytes this attempt
    // has handed over beyond what was last reported, with the most it may
    // have handed over once that write returns: an upper bound that holds
    // whenever the process is killed, even in the middle of a write.
    std::function<void(std::uint64_t bound)> before_write;
};

// A command with which a server computes the digest of a stored file or a
// byte range of it, as its FEAT lines tell.
struct DigestCommand {
    enum class Kind {
        command,  // ProFTPD mod_digest: `<verb> "path" start end`
        hash,     // draft-bryan-ftpext-hash: OPTS HASH, (RANG,) HASH
    };
    Kind kind = Kind::command;
    std::string name;             // the verb (XSHA256) or the HASH algorithm (SHA-256)
    std::string local_algorithm;  // OpenSSL's name of the same digest
};

// Where the blocks of a store end: once a block holds kMaxStoreBlock
// bytes, or once kStoreBlockInterval has passed since its first byte was
// sent, whichever comes first. Fast links pay the per-block callback
// rarely; slow ones still see progress several times a second.
inline constexpr std::size_t kMaxStoreBlock = 4 * 1024 * 1024;
inline constexpr Timeout kStoreBlockInterval = std::chrono::milliseconds(100);

// How long QUIT may take: the work is done by then, so a server that does
// not answer it must not hold the user for the whole time-out.
inline constexpr Timeout kQuitWait = std::chrono::seconds(5);

// What a server told in answer to a question about a stored file: the
// value, or why there is none.
template <typename T>
struct Told {
    std::optional<T> value;
    bool refused = false;  // the server refused the question
    std::string reply;     // the reply, shown, where there is no value
};

// The answers after the login that tell where the upload goes.
struct LookUp {
    bool entered = false;  // CWD to the remote directory was accepted
    Reply size;            // SIZE of the name, in binary mode, there
};

// An FTP client with explicit TLS on the control connection (RFC 959,
// RFC 4217). Every blocking wait is bounded by the time-out given at
// construction. A refused command (4xx or 5xx) raises ReplyError with the
// server's reply line; a reply that does not fit the command raises Error
// (OutOfStep where the control connection can no longer tell whose reply
// comes next), and every other failure Error with the system's or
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
    // trust: whom to trust and the name the server's certificate must
    // carry; by default OpenSSL's trust store and the connected address.
    explicit Client(Timeout timeout, Trust trust = {});
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // Opens the control connection, with TCP keep-alive (keep_alive), and
    // reads the server's greeting.
    void connect(const std::string& ipv4, std::uint16_t port);
    // "AUTH TLS", then a TLS 1.2 handshake that verifies the server's
    // certificate and its identity: the trust's server name, or else the
    // connected address. The first session's certificate is pinned: a
    // later session (reopen) that shows another raises CertificateError,
    // and its connection is closed before anything more is sent.
    void secure();
    // USER, then PASS only once USER is answered 331; only over a secured
    // connection. The credentials are kept, in memory only, for a second
    // session where the server cannot take commands sent together.
    void login(std::string_view user, std::string_view password);

    // Called once when the server shows that it cannot take commands sent
    // together: a reply of a batch, from its second command on, has not
    // begun to arrive batch_wait() after the one before, or a reply went
    // out of step. The client then closes that session without QUIT, opens
    // another, logs in again, and sends every command alone from then on.
    void on_one_at_a_time(std::function<void()> notice) { on_one_at_a_time_ = std::move(notice); }
    bool one_at_a_time() const { return one_at_a_time_; }
    // How long a batch's later reply may take to begin: 8 round trips of
    // the control connection, at least 2 s (unless the time-out is under
    // 4 s), at most half the time-out.
    Timeout batch_wait() const;

    // After the login: CWD dir, TYPE I, SIZE name, FEAT and EPSV, sent
    // together. Where CWD is refused, the other answers refer to the login
    // directory: enter dir another way, then ask size_in_binary. The EPSV
    // answer serves a store that follows at once (see passive_port).
    LookUp look_up(std::string_view dir, std::string_view name);
    // After the looked-up directory was entered level by level from the
    // login directory: PWD, whose 257 names the directory reached (RFC
    // 959, quotes doubled), which is not the looked-up path where the login
    // directory is not "/". Later sessions enter that directory; where the
    // server refuses PWD or names none that directory_of reads, the
    // looked-up one as it was asked for. 421 ends the session.
    void learn_directory();
    // The directory later sessions enter (see learn_directory); nothing
    // before the looked-up one was entered.
    const std::optional<std::string>& directory() const { return dir_; }
    // The directory a 257 reply names (`257 "/a ""b"" c" ...` names
    // `/a "b" c`); nothing where it names none, or one that Reply::text()
    // would not show as it is (control characters, bytes that are not
    // UTF-8, more than kMaxShownReplyLength bytes).
    static std::optional<std::string> directory_of(const Reply& reply);
    // TYPE I and SIZE name, sent together: SIZE's answer.
    Reply size_in_binary(std::string_view name);

    void cwd(std::string_view dir);
    void mkd(std::string_view dir);
    std::uint64_t size(std::string_view name);
    void dele(std::string_view name);
    void type_binary();
    // What a SIZE reply says: the size, or ReplyError for a refusal, Error
    // for anything else.
    static std::uint64_t size_of(const Reply& reply);
    // "MLST name", to be answered 250 with the name's facts.
    Reply mlst(std::string_view name);
    // "MDTM name", to be answered 213 with its modification time.
    Reply mdtm(std::string_view name);

    // FEAT's feature lines, each without its leading space, asked once per
    // session; empty where the server answers FEAT in any other way of
    // RFC 2389 (202, or a refusal). 421 ends the session.
    const std::vector<std::string>& features();

    // After a store: "SIZE path", and with digest the command that asks
    // for the digest of the whole of path (size bytes), in one write,
    // without waiting, so that the client can compute its own digest
    // meanwhile. False where the digest cannot be asked (a name with a
    // double quote, for mod_digest's commands): SIZE alone is sent then.
    // Then copy_size() and, where the digest was asked, copy_digest() take
    // the answers, in that order.
    bool ask_copy_facts(std::string_view path, std::uint64_t size, const DigestCommand* digest);
    Told<std::uint64_t> copy_size();
    Told<std::string> copy_digest();

    // ProFTPD mod_digest's range digest, e.g. verb "XSHA256": the digest of
    // bytes [start, end) of path, as the server's hexadecimal text. Nothing
    // where the server refuses it or answers in another form, or where the
    // path holds a double quote (it goes in quotes).
    std::optional<std::string> range_digest(std::string_view verb, std::string_view path, std::uint64_t start,
                                            std::uint64_t end);
    // draft-bryan-ftpext-hash: "OPTS HASH algorithm", "RANG start end-1",
    // "HASH path". The digest of bytes [start, end); nothing where any step
    // is refused or answered in another form, or where the server answered
    // for another algorithm or range than the one asked (some servers take
    // RANG and then hash the whole file). A range the server took is then
    // reset with "RANG 1 0", so that it cannot apply to a later transfer;
    // a reset not answered 350 raises Error, and the session must end.
    std::optional<std::string> hash_range(std::string_view algorithm, std::string_view path,
                                          std::uint64_t start, std::uint64_t end);

    // "NLST name": the lines the server lists for it. A listing longer
    // than 64 KiB raises Error: a part of it cannot tell that a name is
    // missing; so does one over TLS that ends without close_notify.
    std::vector<std::string> nlst(std::string_view name);
    // "REST offset" and "RETR name": the bytes the server sends, at most
    // limit + 1 of them (the download is cut off there), so that a file
    // longer than expected shows. Nothing where the server refuses REST or
    // RETR before any data moves (an account that may only upload); a
    // transfer that breaks or is refused later raises. After it, a STOR
    // that is not a restart is preceded by "REST 0".
    std::optional<std::string> retrieve(std::string_view name, std::uint64_t offset, std::size_t limit);
    // "PBSZ 0" and "PROT P", each to be answered 200: every later data
    // connection runs TLS, and file data never goes in the clear.
    void protect_data();

    // Stores length bytes of the open file fd, from offset start, as name,
    // through a passive data connection (EPSV, or PASV where EPSV is not
    // offered; always to the control connection's peer). Bytes past length
    // are not sent; a file that ends sooner fails the store, which the
    // server then never sees end in order. Reports each block to
    // events.block; returns the number of bytes sent.
    //
    // restart_at > 0 sends "REST restart_at" before STOR: the server is to
    // write from that offset on. A server that refuses that raises
    // RestartRefused, with nothing stored.
    //
    // When the server refuses plain data before the file could have been
    // stored, the client turns data protection on (PBSZ 0, PROT P) and
    // sends the file again from start, once (events.retry). If PBSZ or
    // PROT is refused, the refusal of plain data is raised.
    std::uint64_t stor(std::string_view name, int fd, std::uint64_t start, std::uint64_t length,
                       const StoreEvents& events, std::uint64_t restart_at = 0);

    // Reads and drops the replies that arrived unasked; false where one of
    // them is still incomplete after wait: the control connection is then
    // out of step, and only ending the session is left.
    bool drain_replies(Timeout wait);
    // Whether the control connection can still take commands.
    bool usable() const;

    // QUIT, then close_notify and close, without waiting for the 221: the
    // work is confirmed by then. kQuitWait bounds the whole of it, the end
    // of a reply that was half received before included.
    void quit();

private:
    ControlConnection& control();
    // The final answers to commands sent together (or one at a time, once
    // the server cannot take more), in order; a 421 among them raises.
    // Where the batch shows that the server cannot take it (see
    // on_one_at_a_time), raises BatchRefused instead, before the fallback.
    std::vector<Reply> exchange(std::initializer_list<Command> commands, bool may_fall_back);
    // The second session: one command at a time from then on (see
    // on_one_at_a_time), in a session opened again (reopen).
    void fall_back();
    // A new session in place of the one that ends here without QUIT
    // (servers limit connections per address): connect, secure and log in
    // again with the kept credentials, then take up where the one before
    // stood: data protection where it was on, and the directory it entered
    // (see learn_directory), in binary mode.
    void reopen();
    // After a handshake: the first session's certificate is taken as the
    // server's; a later one must be the same (see secure).
    void pin_certificate();
    // The same exchange, falling back once where the batch shows the sign.
    std::vector<Reply> exchange_or_fall_back(std::initializer_list<Command> commands);
    // Sends a command or a batch; any command drops the early EPSV, which
    // serves only a transfer with no other command before it.
    void send(std::initializer_list<Command> commands);
    void send(std::string_view verb, std::string_view arg = {}) { send({Command{verb, arg}}); }
    Reply answer();
    Reply answer(Deadline deadline);
    // The final answer, which must report completion (2xx); raises as the
    // class comment says otherwise.
    Reply require_completion(std::string_view verb, std::string_view arg = {});
    static std::vector<std::string> features_from(const Reply& reply);
    static std::optional<std::string> command_digest(const Reply& reply);
    static std::optional<std::string> hash_digest(const Reply& reply, std::string_view algorithm,
                                                  std::uint64_t start, std::uint64_t end);
    void reset_range();

    // The transfer prelude (transfer.cpp).
    struct TransferRequest {
        std::string_view verb;
        std::string_view arg;
        std::optional<std::uint64_t> rest;  // REST before the command
        std::function<void()> on_started;   // at the command's first 1xx
        bool final_may_come_first = false;  // a listing: data and 226 at once
    };
    // EPSV (or the early answer to it), or PASV where EPSV is not offered:
    // the port to connect to, or the server's refusal.
    std::variant<std::uint16_t, Reply> passive_port(Deadline deadline);
    // Passive port, data connection to the verified peer, REST, the
    // command and its preliminary reply (with the data connection's TLS
    // handshake meanwhile, where data is protected). The data connection
    // once the transfer may go on; nothing once the attempt has ended (end
    // says how). A final reply that came with the data stays in final.
    std::unique_ptr<DataConnection> open_transfer(const TransferRequest& request, TransferEnd& end,
                                                  std::optional<Reply>& final, Deadline deadline);
    bool start_transfer(DataConnection& data, TransferEnd& end, const TransferRequest& request,
                        std::optional<Reply>& final, Deadline deadline);
    // After an attempt the server refused for want of data protection:
    // drops what the broken attempt left, then PBSZ 0 and PROT P.
    void protect_for_retry(const TransferEnd& end);
    // The reply that ends a transfer that broke off: the first final one,
    // if the server sends it within kExplanationWait.
    void read_explanation(TransferEnd& end);
    // After an attempt that broke: its commands are given up, and replies
    // are dropped until the server is quiet.
    void end_attempt(const TransferEnd& end);

    // The store (store.cpp).
    TransferEnd store_once(std::string_view name, int fd, std::uint64_t length, const StoreEvents& events,
                           std::uint64_t restart_at, const std::function<void()>& on_started);
    void send_file(DataConnection& data, int fd, std::uint64_t length, const StoreEvents& events,
                   TransferEnd& end);
    void finish_data(DataConnection& data, TransferEnd& end);
    enum class Ready { data, control, deadline };
    Ready wait_data(DataConnection& data, short events, Deadline deadline, TransferEnd& end);
    bool reply_arrived(TransferEnd& end);

    // Downloads (download.cpp).
    enum class Received { complete, over_limit, ended };
    Received receive_once(std::string_view verb, std::string_view arg, std::optional<std::uint64_t> rest,
                          std::size_t limit, TransferEnd& end, std::string& out, bool& cut_short);
    Received receive_data(DataConnection& data, std::size_t limit, TransferEnd& end, std::string& out,
                          std::optional<Reply>& final, bool& cut_short, Deadline deadline);

    Timeout timeout_;
    std::unique_ptr<ControlConnection> control_;
    std::string peer_;
    std::uint16_t port_ = 0;
    std::string user_;
    std::string password_;  // wiped when the client goes
    Timeout round_trip_ = Timeout::max();  // the shortest seen on the control connection
    bool one_at_a_time_ = false;
    bool fell_back_ = false;
    std::function<void()> on_one_at_a_time_;
    std::optional<std::string> dir_;  // the directory later sessions enter, once entered
    std::string looked_up_;           // the directory look_up was asked for
    Trust trust_;
    std::optional<TlsContext> ctx_;
    std::optional<CertificateFingerprint> certificate_;  // the first session's
    std::string context_error_;  // why the TLS context could not be made
    std::optional<std::vector<std::string>> features_;
    // The answer to an EPSV sent with the look-up, and when it came.
    std::optional<Reply> early_epsv_;
    Clock::time_point early_epsv_at_;
    bool epsv_refused_ = false;
    // REST was sent in this session: a store from the start says "REST 0"
    // first, since a restart marker that no transfer used may still apply.
    bool rest_sent_ = false;
    bool protect_data_ = false;
    // What ask_copy_facts sent.
    std::optional<DigestCommand> copy_digest_;
    std::uint64_t copy_size_ = 0;
    std::string copy_path_;
};

// How long an early EPSV answer may wait for its transfer: servers close
// idle passive listeners (vsftpd's accept_timeout is 60 s).
inline constexpr Timeout kEarlyEpsvLife = std::chrono::seconds(30);

}  // namespace ftps
