#include "ftps/tls.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <poll.h>

#include <cerrno>

#include "ftps/error.hpp"

namespace ftps {

SslCtxPtr make_client_context() {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) throw Error(openssl_error_text("cannot create TLS context"));
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
        throw Error(openssl_error_text("cannot select TLS 1.2"));
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        throw Error(openssl_error_text("cannot load the trusted certificates"));
    }
    return ctx;
}

std::string openssl_error_text(const std::string& fallback) {
    std::string text;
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

TlsSession::TlsSession(SSL_CTX* ctx, int fd, const std::string& peer_ip, Timeout timeout)
    : ssl_(SSL_new(ctx)), fd_(fd) {
    if (!ssl_) throw Error(openssl_error_text("cannot create TLS session"));
    if (SSL_set_fd(ssl_.get(), fd) != 1 ||
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), peer_ip.c_str()) != 1) {
        throw Error(openssl_error_text("cannot set up TLS session"));
    }
    for (;;) {
        ERR_clear_error();
        const int ret = SSL_connect(ssl_.get());
        if (ret == 1) break;
        const long verify = SSL_get_verify_result(ssl_.get());
        if (verify != X509_V_OK) {
            ERR_clear_error();
            throw Error(std::string("TLS handshake failed: certificate verify failed: ") +
                        X509_verify_cert_error_string(verify));
        }
        try {
            await(ret, timeout, "the TLS handshake");
        } catch (const TimeoutError&) {
            throw;
        } catch (const Error& e) {
            throw Error(std::string("TLS handshake failed: ") + e.what());
        }
    }
}

void TlsSession::await(int ret, Timeout timeout, const char* what) {
    const int err = SSL_get_error(ssl_.get(), ret);
    switch (err) {
        case SSL_ERROR_WANT_READ:
            wait_ready(fd_, POLLIN, timeout, what);
            return;
        case SSL_ERROR_WANT_WRITE:
            wait_ready(fd_, POLLOUT, timeout, what);
            return;
        case SSL_ERROR_ZERO_RETURN:
            throw Error("connection closed by server");
        case SSL_ERROR_SYSCALL: {
            const int saved = errno;
            const std::string queued = openssl_error_text("");
            if (!queued.empty()) throw Error(queued);
            throw Error(saved != 0 && ret < 0 ? system_error_text(saved) : "connection closed by server");
        }
        default:
            throw Error(openssl_error_text("TLS error"));
    }
}

std::size_t TlsSession::read_some(char* buf, std::size_t len, Timeout timeout) {
    for (;;) {
        ERR_clear_error();
        std::size_t got = 0;
        const int ret = SSL_read_ex(ssl_.get(), buf, len, &got);
        if (ret == 1) return got;
        const int err = SSL_get_error(ssl_.get(), ret);
        if (err == SSL_ERROR_ZERO_RETURN) return 0;
        if (err == SSL_ERROR_SSL &&
            ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            ERR_clear_error();
            return 0;
        }
        await(ret, timeout, "the server's reply");
    }
}

void TlsSession::write_all(const char* data, std::size_t len, Timeout timeout) {
    while (len > 0) {
        ERR_clear_error();
        std::size_t sent = 0;
        const int ret = SSL_write_ex(ssl_.get(), data, len, &sent);
        if (ret == 1) {
            data += sent;
            len -= sent;
            continue;
        }
        await(ret, timeout, "the server to accept a command");
    }
}

void TlsSession::close_notify() noexcept {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
}

}  // namespace ftps
