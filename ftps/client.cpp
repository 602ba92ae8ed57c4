// The session: connection, TLS, login, the look-up after login, the single
// commands and QUIT.
#include "ftps/client.hpp"

#include <algorithm>
#include <csignal>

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

}  // namespace

Client::Client(Timeout timeout) : timeout_(timeout) { ignore_sigpipe(); }
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

ControlConnection& Client::control() {
    if (!control_) throw Error("not connected");
    return *control_;
}

void Client::connect(const std::string& ipv4, std::uint16_t port) {
    control_ = std::make_unique<ControlConnection>(connect_tcp(ipv4, port, timeout_), timeout_);
    peer_ = ipv4;
    // The TLS context (the trust store read from disk) is made while the
    // greeting is on its way; a failure to make it fails secure().
    try {
        if (!ctx_) ctx_ = make_client_context();
    } catch (const Error& e) {
        context_error_ = e.what();
    }
    control_->read_greeting(deadline_after(timeout_));
}

void Client::secure() {
    send("AUTH", "TLS");
    const Reply reply = answer();
    if (reply.code != 234) raise_unexpected(reply);
    if (!ctx_) {
        if (!context_error_.empty()) throw Error(context_error_);
        ctx_ = make_client_context();
    }
    control().start_tls(ctx_.get(), peer_, deadline_after(timeout_));
}

void Client::login(std::string_view user, std::string_view password) {
    check_argument("USER", user);
    check_argument("PASS", password);
    if (!control().secured()) throw Error("refusing to log in over an unencrypted connection");
    // The password goes only once USER has asked for it: a server that
    // reads one command per read would otherwise take it as part of USER.
    send("USER", user);
    const Reply reply = answer();
    if (reply.code == 230) return;  // no password needed
    if (reply.code != 331) raise_unexpected(reply);
    send("PASS", password);
    const Reply pass = answer();
    if (pass.code != 230 && pass.code != 202) raise_unexpected(pass);
}

LookUp Client::look_up(std::string_view dir, std::string_view name) {
    send({{"CWD", dir}, {"TYPE", "I"}, {"SIZE", name}, {"FEAT", {}}, {"EPSV", {}}});
    const Reply cwd = answer();
    raise_if_closing(cwd);
    const Reply type = answer();
    raise_if_closing(type);
    Reply size = answer();
    raise_if_closing(size);
    features_ = features_from(answer());
    Reply epsv = answer();
    raise_if_closing(epsv);
    if (!cwd.completed()) return {false, {}};
    if (type.code != 200) raise_unexpected(type);
    early_epsv_ = std::move(epsv);
    early_epsv_at_ = Clock::now();
    return {true, std::move(size)};
}

Reply Client::size_in_binary(std::string_view name) {
    send({{"TYPE", "I"}, {"SIZE", name}});
    const Reply type = answer();
    raise_if_closing(type);
    Reply size = answer();
    if (type.code != 200) raise_unexpected(type);
    return size;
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
    send({{"PBSZ", "0"}, {"PROT", "P"}});
    const Reply pbsz = answer();
    raise_if_closing(pbsz);
    const Reply prot = answer();
    if (pbsz.code != 200) raise_unexpected(pbsz);
    if (prot.code != 200) raise_unexpected(prot);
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
