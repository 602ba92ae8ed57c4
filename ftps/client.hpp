#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ftps/line_reader.hpp"
#include "ftps/reply.hpp"
#include "ftps/socket.hpp"
#include "ftps/transfer_end.hpp"
#include "ftps/tls.hpp"

namespace ftps {

class DataConnection;

// Sets a count of commands in flight to 0 when it goes: what a transfer
// leaves unanswered is dropped as unasked before the next command.
struct ForgetInFlight {
    std::size_t& in_flight;
    ~ForgetInFlight() { in_flight = 0; }
};

// What a store reports while it runs.
struct StoreEvents {
    // After each block has been handed to the network, with its size.
    std::function<void(std::uint64_t block_bytes)> block;
    // The file goes again from its start offset, now with data protection
    // (see Client::stor): called once the server has accepted that second
    // store, before any of its blocks.
    std::function<void()> restart;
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

// An FTP client with explicit TLS on the control connection (RFC 959,
// RFC 4217). Every blocking wait is bounded by the time-out given at
// construction, and a wait for a whole reply, greeting or handshake gets
// that time-out once, however the server spreads it out. A refused command
// (4xx or 5xx) raises ReplyError with the server's reply line; any other
// reply that does not fit the command, and every other failure, raises
// Error with the reply's, the system's or OpenSSL's text. Passwords never
// appear in any error text.
//
// A reply that arrives before a command is sent is never taken as that
// command's answer: it is read and dropped first.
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
    // USER and PASS, sent together (a server that logs the user in at
    // USER gets PASS all the same, and its answer is dropped); only over a
    // secured connection.
    void login(std::string_view user, std::string_view password);

    // One command of a batch: the verb and its argument (may be empty).
    struct Command {
        std::string_view verb;
        std::string_view arg;
    };
    // Sends commands in one write, without waiting for any reply; their
    // final replies then come in order from answer(). A reply that arrived
    // unasked before is dropped first, never taken for one of theirs.
    void send_commands(std::initializer_list<Command> commands);
    // The final reply to the oldest command in flight (raises TimeoutError
    // after the time-out).
    Reply answer() { return read_reply(); }
    // The same, where fits(code) tells the codes that can answer that
    // command (refusals always can): a reply that starts with another code
    // is not its answer, but a late one about something else, and must end
    // within wait (raises TimeoutError after it); once it has, raises Error
    // with it. The control connection is out of step either way.
    Reply answer_fitting(bool (*fits)(int code), Timeout wait);
    // Takes the answer to an "EPSV" sent with send_commands for the next
    // transfer, which then need not ask again; forget_epsv() drops it
    // (when something else may come first, or a long wait: the server may
    // give up the port).
    void keep_epsv(Reply reply) { early_epsv_ = std::move(reply); }
    void forget_epsv() { early_epsv_.reset(); }
    // What a SIZE reply says: the size, or ReplyError for a refusal, Error
    // for anything else.
    static std::uint64_t size_of(const Reply& reply);

    void cwd(std::string_view dir);
    void mkd(std::string_view dir);
    std::uint64_t size(std::string_view name);
    void dele(std::string_view name);
    void type_binary();
    // FEAT: the server's feature lines, each without its leading space;
    // empty where FEAT is refused (a server of RFC 959 alone).
    std::vector<std::string> feat();
    // The same, asked once per session; keep_features takes the reply to
    // a FEAT sent with send_commands.
    const std::vector<std::string>& features();
    void keep_features(const Reply& reply) { features_ = features_from(reply); }
    // What a reply to SIZE says: the size, or nothing where the server
    // refused it or answered in another form.
    static std::optional<std::uint64_t> size_if_told(const Reply& reply);
    // Sends "SIZE path" and the command that asks for the digest of the
    // whole of path (size bytes) in one write, without waiting, so that
    // the client can compute its own digest meanwhile. False where nothing
    // was sent (an empty file, or a name that cannot be quoted). After
    // SIZE's answer, file_digest_reply reads the digest: in hexadecimal,
    // or nothing where the server refused it or answered in another form
    // (another algorithm or range included).
    bool request_size_and_digest(const DigestCommand& way, std::string_view path, std::uint64_t size);
    std::optional<std::string> file_digest_reply(const DigestCommand& way, std::uint64_t size);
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
    // "MLST name", to be answered 250 with the name's facts.
    Reply mlst(std::string_view name);
    // "MDTM name", to be answered 213 with its modification time.
    Reply mdtm(std::string_view name);
    // "NLST name": the lines the server lists for it. A listing longer
    // than 64 KiB raises Error: a part of it cannot tell that a name is
    // missing.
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

    // Stores length bytes of the open file fd, from its current offset, as
    // name, through a passive data connection (EPSV, or PASV where EPSV is
    // not offered; always to the control connection's peer). Bytes past
    // length are not sent; a file that ends sooner fails the store, which
    // the server then never sees end in order. Reports each block to
    // events.block; returns the number of bytes sent.
    //
    // restart_at > 0 sends "REST restart_at" before STOR: the server is to
    // write from that offset on, and fd is already there. A server that
    // refuses that raises RestartRefused, with nothing stored.
    //
    // When the server refuses plain data before the file could have been
    // stored, the client turns data protection on (PBSZ 0, PROT P) and
    // sends the file again from the same offset, once (events.restart).
    // If PBSZ or PROT is refused, the refusal of plain data is raised.
    std::uint64_t stor(std::string_view name, int fd, std::uint64_t length, const StoreEvents& events,
                       std::uint64_t restart_at = 0);

    // Reads and drops the replies that arrived unasked, as before every
    // command; false where one of them is still incomplete after wait: the
    // control connection is then out of step, and only ending the session
    // is left.
    bool settle_replies(Timeout wait);

    // QUIT, then close_notify and close, without waiting for the 221: the
    // work is confirmed by then. kQuitWait bounds the whole of it, the end
    // of a reply that was half received before included.
    void quit();

private:
    void send_command(std::string_view verb, std::string_view arg);
    // FEAT's feature lines from its reply.
    static std::vector<std::string> features_from(const Reply& reply);
    // The next reply, read by deadline (raises TimeoutError after it).
    Reply read_reply(Deadline deadline);
    Reply read_reply();
    // The next reply if it is complete by deadline; nothing otherwise.
    std::optional<Reply> next_reply(Deadline deadline);
    // Reads what the control connection has into lines_, waiting until
    // deadline for at least one byte; false when the deadline came first.
    bool receive_control(Deadline deadline);
    // Reads and drops every reply that has arrived unasked; one that is
    // half there is read to its end first, by deadline (false after it).
    void drop_unasked_replies();
    bool drop_unasked_replies(Deadline deadline);
    // After a transfer that broke (see transfer_broke): drops replies
    // until the server has been quiet for a moment, so that a second reply
    // to it cannot pass for the answer to the next command.
    void settle_control();
    void send_raw(std::string_view data);
    // Sends a command and reads its reply, which must report completion
    // (2xx); raises as the class comment says otherwise.
    Reply require_completion(std::string_view verb, std::string_view arg = {});
    // The same, but the reply must have exactly this code.
    Reply require_reply(int code, std::string_view verb, std::string_view arg = {});

    // The digest in a reply to a mod_digest command, or in one to HASH for
    // bytes [start, end) by algorithm; nothing for a reply in another form.
    static std::optional<std::string> command_digest(const Reply& reply);
    static std::optional<std::string> hash_digest(const Reply& reply, std::string_view algorithm,
                                                  std::uint64_t start, std::uint64_t end);

    // "RANG 1 0": no byte range applies any more (draft-bryan-ftp-range).
    // Any answer but 350 raises Error, not ReplyError: a range left over
    // could apply to the next STOR, so the session must not go on.
    void reset_range();

    // EPSV, or PASV where EPSV is not offered: the port to connect to, or
    // the server's refusal.
    std::variant<std::uint16_t, Reply> passive_port();
    // passive_port and the connection; raises on refusal.
    UniqueFd open_data_connection();

    // One attempt at a store, up to STOR's final reply; reports how it
    // ended instead of raising (see TransferEnd). on_started runs when STOR's
    // preliminary reply arrives.
    TransferEnd store_once(std::string_view name, int fd, std::uint64_t length, const StoreEvents& events,
                        std::uint64_t restart_at, const std::function<void()>& on_started);
    // Waits for the transfer command's preliminary reply; with data
    // protection on, runs the data connection's TLS handshake meanwhile,
    // since some servers answer only once it is done. False when the
    // attempt ended (end says how). With final (a listing, which a server
    // may send whole with its final reply at once), a completion is kept
    // there instead of ending the attempt.
    bool start_transfer(DataConnection& data, TransferEnd& end, const std::function<void()>& on_started,
                        std::optional<Reply>* final = nullptr);
    // Sends the file and ends the data connection in order once all of it
    // is sent; records in end how the data phase ended.
    void send_file(DataConnection& data, int fd, std::uint64_t length, const StoreEvents& events,
                   TransferEnd& end);
    void finish_data(DataConnection& data, TransferEnd& end);
    // Waits until deadline for events on the data connection, watching
    // the control connection meanwhile: Ready::control once a reply that
    // is not preliminary has arrived (in end.reply).
    enum class Ready { data, control, deadline };
    Ready wait_data(DataConnection& data, short events, Deadline deadline, TransferEnd& end);
    // Reads what the control connection has without waiting; true once a
    // reply that is not preliminary is complete (in end.reply).
    bool reply_arrived(TransferEnd& end);
    bool control_has_input();
    // One attempt at receiving what "verb arg" sends (after "REST rest",
    // where given) into out, at most limit + 1 bytes: complete once the
    // server has confirmed it, over_limit once more than limit bytes have
    // arrived (the transfer is cut off), ended otherwise (end says how).
    // The control connection is left settled for the next command.
    enum class Received { complete, over_limit, ended };
    Received receive_once(std::string_view verb, std::string_view arg, std::optional<std::uint64_t> rest,
                          std::size_t limit, TransferEnd& end, std::string& out);
    Received receive_data(std::string_view verb, std::string_view arg, std::optional<std::uint64_t> rest,
                          std::size_t limit, TransferEnd& end, std::string& out);
    // A final reply that came early is the end's reply; otherwise the one
    // that explains a transfer that broke off is waited for.
    void take_final(TransferEnd& end, std::optional<Reply>& final);
    // The reply that ends a transfer that broke off: the first one that is
    // not preliminary, if the server sends it within kExplanationWait.
    void read_explanation(TransferEnd& end);

    Timeout timeout_;
    UniqueFd control_;
    std::string peer_;
    SslCtxPtr ctx_;
    std::unique_ptr<TlsSession> tls_;
    LineReader lines_;
    ReplyParser parser_;
    std::string context_error_;  // why the TLS context could not be made
    // Commands sent whose final reply has not been read yet.
    std::size_t in_flight_ = 0;
    std::optional<std::vector<std::string>> features_;
    std::optional<Reply> early_epsv_;  // see keep_epsv
    bool epsv_refused_ = false;
    // REST was sent in this session: a store from the start says "REST 0"
    // first, since a restart marker that no transfer used may still apply.
    bool rest_sent_ = false;
    bool protect_data_ = false;
};

}  // namespace ftps
