// TLS 1.2 for the client: the context and its trusted certificates, the
// identity checked, and sessions that may gather their records.
#include "ftps/tls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "ftps/error.hpp"

namespace ftps {
namespace {

// Clears the error queue and errno before an OpenSSL I/O call, so that
// what they hold afterwards belongs to that call.
void before_io_call() {
    ERR_clear_error();
    errno = 0;
}

// Waits until deadline at most for events on fd, unless events is 0.
void wait_for(int fd, short events, Deadline deadline, const char* what) {
    if (events != 0) wait_ready(fd, events, deadline, what);
}

}  // namespace

// The records of a session that gathers them: bytes_[flushed_, end) are
// not yet taken by the kernel.
class RecordGather {
public:
    RecordGather(int fd, std::size_t capacity) : fd_(fd) { bytes_.reserve(capacity); }

    // What OpenSSL writes, appended; false only short of memory.
    bool append(const char* data, std::size_t len) {
        try {
            bytes_.insert(bytes_.end(), data, data + len);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    short flush() {
        const std::size_t size = bytes_.size();
        if (flushed_ < size) {
            if (const auto n = io_count(::send(fd_, bytes_.data() + flushed_, size - flushed_, MSG_NOSIGNAL))) {
                flushed_ += *n;
            }
            // A socket that took less than all is full: trying again
            // before it has room would only fail.
            if (flushed_ < size) return POLLOUT;
        }
        bytes_.clear();
        flushed_ = 0;
        return 0;
    }

private:
    int fd_;
    std::vector<char> bytes_;
    std::size_t flushed_ = 0;
};

namespace {

struct BioMethodFree {
    void operator()(BIO_METHOD* method) const noexcept { BIO_meth_free(method); }
};

// The write side of a session that gathers its records.
int gather_write(BIO* bio, const char* data, std::size_t len, std::size_t* written) {
    if (!static_cast<RecordGather*>(BIO_get_data(bio))->append(data, len)) return 0;
    *written = len;
    return 1;
}

long gather_ctrl(BIO*, int cmd, long, void*) {
    // TlsSession::flush sends; a flush that OpenSSL asks for has nothing
    // to do here.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* gather_method() {
    static const std::unique_ptr<BIO_METHOD, BioMethodFree> method = [] {
        std::unique_ptr<BIO_METHOD, BioMethodFree> m(
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "gathered TLS records"));
        if (m && (BIO_meth_set_write_ex(m.get(), gather_write) != 1 || BIO_meth_set_ctrl(m.get(), gather_ctrl) != 1)) {
            m.reset();
        }
        return m;
    }();
    return method.get();
}

}  // namespace

namespace {

// Where the manual explains trust, for the line of a failed verification.
constexpr const char* kTrustHelp = "see ftps-upload(1), Certificates and trust";

struct BioFree {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};

struct X509InfosFree {
    void operator()(STACK_OF(X509_INFO) * infos) const noexcept { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
};

// An environment variable as OpenSSL reads it (not in a set-user-ID
// process); nothing when it is not set.
std::optional<std::string> environment(const char* name) {
    const char* value = secure_getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Adds every certificate in pem to the context's store.
void add_certificates(SSL_CTX* ctx, std::string_view pem, const std::string& origin) {
    const std::string cannot = "cannot load the trusted certificates of the build's CA file " + origin;
    if (pem.size() > static_cast<std::size_t>(INT_MAX)) throw Error(cannot + ": too large");
    const std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) throw Error(openssl_error_text(cannot));
    const std::unique_ptr<STACK_OF(X509_INFO), X509InfosFree> infos(
        PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
    if (!infos) throw Error(cannot + ": " + openssl_error_text("not PEM"));
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int added = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
        X509* cert = sk_X509_INFO_value(infos.get(), i)->x509;
        if (cert == nullptr) continue;
        if (X509_STORE_add_cert(store, cert) != 1) throw Error(cannot + ": " + openssl_error_text("not added"));
        ++added;
    }
    if (added == 0) throw Error(cannot + ": it holds no certificate");
}

}  // namespace

TlsContext::TlsContext(const Trust& trust) : ctx_(SSL_CTX_new(TLS_client_method())), server_name_(trust.server_name) {
    if (!ctx_) throw Error(openssl_error_text("cannot create TLS context"));
    if (SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx_.get(), TLS1_2_VERSION) != 1) {
        throw Error(openssl_error_text("cannot select TLS 1.2"));
    }
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);

    // Read now, as OpenSSL reads them for its default locations.
    const auto file = environment(X509_get_default_cert_file_env());
    const auto dir = environment(X509_get_default_cert_dir_env());
    const std::string file_source = file ? std::string(X509_get_default_cert_file_env()) + " " + *file : "";
    const std::string dir_source = dir ? std::string(X509_get_default_cert_dir_env()) + " " + *dir : "";
    if (trust.ca_pem.empty()) {
        if (SSL_CTX_set_default_verify_paths(ctx_.get()) != 1) {
            throw Error(openssl_error_text("cannot load the trusted certificates"));
        }
        const std::string system_file = X509_get_default_cert_file();
        const std::string system_dir = X509_get_default_cert_dir();
        if (!file && !dir) {
            trust_source_ = "the system store " + system_file + " and " + system_dir;
        } else {
            trust_source_ = (file ? file_source : "the system store " + system_file) + " and " +
                            (dir ? dir_source : "the system store " + system_dir);
        }
    } else if (file || dir) {
        // The variables still rule, for tests. What they name is loaded as
        // OpenSSL loads its default locations: what cannot be read adds
        // nothing, and verification then fails.
        if (file) SSL_CTX_load_verify_file(ctx_.get(), file->c_str());
        if (dir) SSL_CTX_load_verify_dir(ctx_.get(), dir->c_str());
        ERR_clear_error();
        trust_source_ = file && dir ? file_source + " and " + dir_source : file ? file_source : dir_source;
    } else {
        add_certificates(ctx_.get(), trust.ca_pem, trust.ca_file);
        trust_source_ = "the build's CA file " + trust.ca_file;
    }
}

std::string openssl_error_text(const std::string& fallback) {
    std::string text;
    // ERR_get_error removes the oldest entry, so causes are joined in the order they were raised,
    // as in "first; second".
    while (const unsigned long e = ERR_get_error()) {
        if (!text.empty()) text += "; ";
        if (const char* reason = ERR_reason_error_string(e)) {
            text += reason;
        } else {
            char buf[256];
            ERR_error_string_n(e, buf, sizeof buf);
            text += buf;
        }
    }
    return text.empty() ? fallback : text;
}

CertificateFingerprint peer_certificate_fingerprint(SSL_SESSION* session) {
    const X509* cert = session != nullptr ? SSL_SESSION_get0_peer(session) : nullptr;
    if (cert == nullptr) throw Error("the server presented no certificate");
    CertificateFingerprint fingerprint{};
    unsigned int len = 0;
    if (X509_digest(cert, EVP_sha256(), fingerprint.data(), &len) != 1 || len != fingerprint.size()) {
        throw Error(openssl_error_text("cannot compute the digest of the server's certificate"));
    }
    return fingerprint;
}

TlsSession::TlsSession(const TlsContext& ctx, int fd, const std::string& peer_ip, SSL_SESSION* resume)
    : ssl_(SSL_new(ctx.get())), fd_(fd), trust_source_(ctx.trust_source()) {
    if (!ssl_) throw Error(openssl_error_text("cannot create TLS session"));
    const std::string& name = ctx.server_name();
    bool identity_set = false;
    if (name.empty()) {
        // No SNI: the server is named by its IP address, which SNI cannot carry.
        identity_set = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), peer_ip.c_str()) == 1;
    } else {
        // The name, not the address connected to, as OpenSSL's host name
        // validation has it; a wildcard stands only for a whole label.
        SSL_set_hostflags(ssl_.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        identity_set = SSL_set_tlsext_host_name(ssl_.get(), name.c_str()) == 1 &&
                       SSL_set1_host(ssl_.get(), name.c_str()) == 1;
    }
    if (SSL_set_fd(ssl_.get(), fd) != 1 || !identity_set ||
        (resume != nullptr && SSL_set_session(ssl_.get(), resume) != 1)) {
        throw Error(openssl_error_text("cannot set up TLS session"));
    }
}

TlsSession::~TlsSession() = default;

void TlsSession::handshake(Deadline deadline) {
    while (const short events = handshake_step()) wait_for(fd_, events, deadline, "the TLS handshake");
}

short TlsSession::handshake_step() {
    before_io_call();
    const int ret = SSL_connect(ssl_.get());
    const int saved_errno = errno;
    const long verify = SSL_get_verify_result(ssl_.get());
    if (verify != X509_V_OK) {
        ERR_clear_error();
        throw CertificateError(std::string("TLS handshake failed: certificate verify failed: ") +
                               X509_verify_cert_error_string(verify) + " (trusted certificates from " +
                               trust_source_ + "; " + kTrustHelp + ")");
    }
    if (ret == 1) {
        // Verification only covers a certificate that was sent: refuse
        // suites that authenticate no one.
        if (SSL_get0_peer_certificate(ssl_.get()) == nullptr) {
            throw CertificateError("TLS handshake failed: the server presented no certificate");
        }
        return 0;
    }
    try {
        return wait_events(ret, saved_errno);
    } catch (const Error& e) {
        throw Error(std::string("TLS handshake failed: ") + e.what());
    }
}

short TlsSession::wait_events(int ret, int saved_errno) const {
    // SSL_get_error also inspects the error queue, so nothing may drain that queue between the I/O
    // call and this point.
    switch (SSL_get_error(ssl_.get(), ret)) {
        case SSL_ERROR_WANT_READ:
            return POLLIN;
        case SSL_ERROR_WANT_WRITE:
            return POLLOUT;
        case SSL_ERROR_ZERO_RETURN:
            throw Error("connection closed by server");
        case SSL_ERROR_SYSCALL: {
            const std::string queued = openssl_error_text("");
            if (!queued.empty()) throw Error(queued);
            // Interrupted, with no direction known: readiness either way leads to another try.
            if (saved_errno == EINTR) return POLLIN | POLLOUT;
            throw Error(saved_errno != 0 ? system_error_text(saved_errno) : "connection closed by server");
        }
        default:
            throw Error(openssl_error_text("TLS error"));
    }
}

std::optional<std::size_t> TlsSession::read_available(char* buf, std::size_t len, short& wait) {
    before_io_call();
    std::size_t got = 0;
    const int ret = SSL_read_ex(ssl_.get(), buf, len, &got);
    const int saved_errno = errno;
    if (ret == 1) return got;
    const int err = SSL_get_error(ssl_.get(), ret);
    if (err == SSL_ERROR_ZERO_RETURN) {
        closed_by_peer_ = true;
        return 0;
    }
    if (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return 0;
    }
    wait = wait_events(ret, saved_errno);
    return std::nullopt;
}

void TlsSession::write_all(const char* data, std::size_t len, Deadline deadline) {
    short wait = 0;
    while (write(data, len, wait) == 0) wait_for(fd_, wait, deadline, "the server to accept a command");
    while (const short events = flush()) wait_for(fd_, events, deadline, "the server to accept a command");
}

std::size_t TlsSession::write(const char* data, std::size_t len, short& wait) {
    before_io_call();
    std::size_t sent = 0;
    // Without partial writes enabled, success means all of len went out. For 40000 bytes, that is
    // records of 16384, 16384 and 7232; if the socket fills after the first, this returns 0 and
    // the repeated call carries on from there.
    const int ret = SSL_write_ex(ssl_.get(), data, len, &sent);
    const int saved_errno = errno;
    wait = ret == 1 ? 0 : wait_events(ret, saved_errno);
    return ret == 1 ? sent : 0;
}

short TlsSession::close_notify_step() {
    if (!notify_written_) {
        before_io_call();
        const int ret = SSL_shutdown(ssl_.get());
        const int saved_errno = errno;
        // Once written, a second SSL_shutdown would wait for the peer's.
        if (ret < 0) return wait_events(ret, saved_errno);
        notify_written_ = true;
    }
    // Gathered, the alert goes after the records before it; the peer's
    // own close_notify is not awaited.
    return flush();
}

void TlsSession::close_notify() noexcept {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
    try {
        flush();
    } catch (...) {
        // Best effort.
    }
}

void TlsSession::gather_records(std::size_t largest_write) {
    if (gather_) return;
    // Each record adds a header and at most the cipher's overhead.
    const std::size_t records = largest_write / SSL3_RT_MAX_PLAIN_LENGTH + 1;
    auto gather = std::make_unique<RecordGather>(
        fd_, largest_write + records * (SSL3_RT_HEADER_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD));
    BIO_METHOD* method = gather_method();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) throw Error(openssl_error_text("cannot set up TLS session"));
    BIO_set_data(bio, gather.get());
    BIO_set_init(bio, 1);
    // The socket's BIO stays the read side.
    SSL_set0_wbio(ssl_.get(), bio);
    gather_ = std::move(gather);
}

short TlsSession::flush() { return gather_ ? gather_->flush() : 0; }

// Bytes already taken off the socket do not make poll report it readable, so this needs asking
// before a wait.
bool TlsSession::has_pending() const { return SSL_has_pending(ssl_.get()) == 1; }

// Borrowed: no reference is added, so the caller must not free it.
SSL_SESSION* TlsSession::session() const { return SSL_get0_session(ssl_.get()); }

}  // namespace ftps
