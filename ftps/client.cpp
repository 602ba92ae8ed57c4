// The session: connection, TLS, login, the look-up after login, the single
// commands and QUIT.
#include "ftps/client.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <csignal>
#include <utility>

#include "ftps/data_connection.hpp"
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

// A 421 inside a batch: the server is closing the session, and the
// answers after it will not come.
void raise_if_closing(const Reply& reply) {
    if (reply.code == 421) throw ReplyError(reply);
}

// A batch showed that the server cannot take commands sent together.
class BatchRefused : public Error {
public:
    using Error::Error;
};

void wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

}  // namespace

Client::Client(Timeout timeout, Trust trust) : timeout_(timeout), trust_(std::move(trust)) { ignore_sigpipe(); }
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() { wipe(password_); }

ControlConnection& Client::control() {
    if (!control_) throw Error("not connected");
    return *control_;
}

void Client::connect(const std::string& ipv4, std::uint16_t port) {
    UniqueFd sock = connect_tcp(ipv4, port, timeout_);
    // The control connection is quiet while a transfer runs, and no
    // command may go meanwhile: the kernel's probes keep it alive.
    keep_alive(sock.get());
    control_ = std::make_unique<ControlConnection>(std::move(sock), timeout_);
    peer_ = ipv4;
    port_ = port;
    // The TLS context (the trust store read from disk) is made while the
    // greeting is on its way; a failure to make it fails secure().
    try {
        if (!ctx_) ctx_.emplace(trust_);
    } catch (const Error& e) {
        context_error_ = e.what();
    }
    control_->read_greeting(deadline_after(timeout_));
}

void Client::secure() {
    const auto asked = Clock::now();
    send("AUTH", "TLS");
    const Reply reply = answer();
    round_trip_ = std::min(round_trip_, std::chrono::duration_cast<Timeout>(Clock::now() - asked));
    if (reply.code != 234) raise_unexpected(reply);
    if (!ctx_) {
        if (!context_error_.empty()) throw Error(context_error_);
        ctx_.emplace(trust_);
    }
    control().start_tls(*ctx_, peer_, deadline_after(timeout_));
    pin_certificate();
}

void Client::pin_certificate() {
    const CertificateFingerprint seen = peer_certificate_fingerprint(control().tls_session());
    if (!certificate_) {
        certificate_ = seen;
    } else if (seen != *certificate_) {
        // Another server, however well its certificate verifies: it gets
        // nothing more, the credentials least of all.
        control_.reset();
        throw CertificateError("the server's certificate changed since the first session");
    }
}

void Client::login(std::string_view user, std::string_view password) {
    check_argument("USER", user);
    check_argument("PASS", password);
    if (!control().secured()) throw Error("refusing to log in over an unencrypted connection");
    // The password goes only once USER has asked for it: a server that
    // reads one command per read would otherwise take it as part of USER.
    const auto asked = Clock::now();
    send("USER", user);
    const Reply reply = answer();
    round_trip_ = std::min(round_trip_, std::chrono::duration_cast<Timeout>(Clock::now() - asked));
    if (reply.code != 230 && reply.code != 331) raise_unexpected(reply);
    if (reply.code == 331) {  // else no password needed
        send("PASS", password);
        const Reply pass = answer();
        if (pass.code != 230 && pass.code != 202) raise_unexpected(pass);
    }
    if (user.data() != user_.data()) {
        user_ = user;
        wipe(password_);
        password_ = password;
    }
}

Timeout Client::batch_wait() const {
    const Timeout eight = round_trip_ == Timeout::max() ? Timeout::zero() : 8 * round_trip_;
    return std::min(std::max<Timeout>(eight, std::chrono::seconds(2)), timeout_ / 2);
}

std::vector<Reply> Client::exchange(std::initializer_list<Command> commands, bool may_fall_back) {
    std::vector<Reply> replies;
    if (one_at_a_time_) {
        for (const Command& c : commands) {
            send(c.verb, c.arg);
            replies.push_back(answer());
            raise_if_closing(replies.back());
        }
        return replies;
    }
    send(commands);
    ControlConnection& ctl = control();
    try {
        for (std::size_t i = 0; i < commands.size(); ++i) {
            const Deadline deadline = deadline_after(timeout_);
            std::optional<Reply> reply;
            if (i > 0 && may_fall_back) {
                // A later reply that has not begun by then is not coming:
                // the server took the batch for one command, or lost part.
                const Deadline begin_by = deadline_after(batch_wait());
                reply = ctl.next(begin_by);
                if (!reply && !ctl.reply_begun()) throw BatchRefused("a reply of a batch did not come");
            }
            if (!reply) reply = ctl.answer(deadline);
            raise_if_closing(*reply);
            replies.push_back(std::move(*reply));
        }
    } catch (const OutOfStep& e) {
        if (!may_fall_back) throw;
        throw BatchRefused(e.what());
    }
    return replies;
}

std::vector<Reply> Client::exchange_or_fall_back(std::initializer_list<Command> commands) {
    try {
        return exchange(commands, !one_at_a_time_);
    } catch (const BatchRefused&) {
        fall_back();
        return exchange(commands, false);
    }
}

void Client::fall_back() {
    one_at_a_time_ = true;
    fell_back_ = true;
    if (on_one_at_a_time_) on_one_at_a_time_();
    reopen();
}

void Client::reopen() {
    const bool was_protected = protect_data_;
    control_.reset();
    early_epsv_.reset();
    protect_data_ = false;
    rest_sent_ = false;
    std::string user = user_;
    std::string password = password_;
    try {
        connect(peer_, port_);
        secure();
        login(user, password);
    } catch (...) {
        wipe(password);
        throw;
    }
    wipe(password);
    if (was_protected) protect_data();
    if (dir_) {
        cwd(*dir_);
        type_binary();
    }
}

LookUp Client::look_up(std::string_view dir, std::string_view name) {
    const std::vector<Reply> replies =
        exchange_or_fall_back({{"CWD", dir}, {"TYPE", "I"}, {"SIZE", name}, {"FEAT", {}}, {"EPSV", {}}});
    const Reply& cwd = replies[0];
    const Reply& type = replies[1];
    features_ = features_from(replies[3]);
    looked_up_ = std::string(dir);
    if (!cwd.completed()) return {false, {}};
    if (type.code != 200) raise_unexpected(type);
    dir_ = looked_up_;
    early_epsv_ = replies[4];
    early_epsv_at_ = Clock::now();
    return {true, replies[2]};
}

void Client::learn_directory() {
    send("PWD");
    const Reply reply = answer();
    raise_if_closing(reply);
    std::optional<std::string> reached = reply.code == 257 ? directory_of(reply) : std::nullopt;
    dir_ = reached ? std::move(*reached) : looked_up_;
}

std::optional<std::string> Client::directory_of(const Reply& reply) {
    if (reply.code != 257) return std::nullopt;
    const std::string_view line = reply.lines.front();
    if (line.size() < 5 || line[4] != '"') return std::nullopt;
    std::string dir;
    for (std::size_t i = 5; i < line.size(); ++i) {
        if (line[i] != '"') {
            dir += line[i];
        } else if (i + 1 < line.size() && line[i + 1] == '"') {
            dir += '"';
            ++i;
        } else {
            // Shown as it is, or not taken: the user reads it in the last
            // line, and a later session sends it with CWD.
            if (dir.empty() || Reply{reply.code, {dir}}.text() != dir) return std::nullopt;
            return dir;
        }
    }
    return std::nullopt;  // no closing quote
}

Reply Client::size_in_binary(std::string_view name) {
    // Called once the looked-up directory has been entered another way
    // (learn_directory may have named it already).
    if (!dir_) dir_ = looked_up_;
    const std::vector<Reply> replies = exchange_or_fall_back({{"TYPE", "I"}, {"SIZE", name}});
    if (replies[0].code != 200) raise_unexpected(replies[0]);
    return replies[1];
}

void Client::cwd(std::string_view dir) { require_completion("CWD", dir); }
void Client::mkd(std::string_view dir) { require_completion("MKD", dir); }
void Client::dele(std::string_view name) { require_completion("DELE", name); }
void Client::type_binary() { require_completion("TYPE", "I"); }

std::uint64_t Client::size(std::string_view name) {
    send("SIZE", name);
    return size_of(answer());
}

std::uint64_t Client::size_of(const Reply& reply) {
    if (reply.code != 213) raise_unexpected(reply);
    return parse_size_reply(reply.lines.back());
}

Reply Client::mlst(std::string_view name) {
    Reply reply = require_completion("MLST", name);
    if (reply.code != 250) raise_unexpected(reply);
    return reply;
}

Reply Client::mdtm(std::string_view name) {
    Reply reply = require_completion("MDTM", name);
    if (reply.code != 213) raise_unexpected(reply);
    return reply;
}

void Client::protect_data() {
    const std::vector<Reply> replies = exchange_or_fall_back({{"PBSZ", "0"}, {"PROT", "P"}});
    if (replies[0].code != 200) raise_unexpected(replies[0]);
    if (replies[1].code != 200) raise_unexpected(replies[1]);
    protect_data_ = true;
}

bool Client::drain_replies(Timeout wait) { return control().drain(deadline_after(std::min(timeout_, wait))); }

bool Client::usable() const { return control_ && !control_->out_of_step(); }

void Client::quit() {
    control().quit(deadline_after(std::min(timeout_, kQuitWait)));
    control_.reset();
}

void Client::send(std::initializer_list<Command> commands) {
    early_epsv_.reset();
    control().send(commands);
}

Reply Client::answer() { return answer(deadline_after(timeout_)); }
Reply Client::answer(Deadline deadline) { return control().answer(deadline); }

Reply Client::require_completion(std::string_view verb, std::string_view arg) {
    send(verb, arg);
    Reply reply = answer();
    if (!reply.completed()) raise_unexpected(reply);
    return reply;
}

}  // namespace ftps
