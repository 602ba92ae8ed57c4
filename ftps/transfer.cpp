// The prelude that every transfer shares (passive port, the data
// connection to the verified peer, REST, the command and its preliminary
// reply, the data connection's TLS handshake), and the retry with data
// protection.
#include <poll.h>

#include <algorithm>

#include "ftps/client.hpp"
#include "ftps/data_connection.hpp"
#include "ftps/error.hpp"

namespace ftps {
namespace {

// How long to wait for the server to explain a broken-off transfer: some
// servers drop the connection in silence.
constexpr Timeout kExplanationWait = std::chrono::seconds(10);

}  // namespace

std::variant<std::uint16_t, Reply> Client::passive_port(Deadline deadline) {
    std::optional<Reply> early = std::move(early_epsv_);
    early_epsv_.reset();
    // A listener left waiting too long may be gone: ask again.
    if (early && Clock::now() - early_epsv_at_ > kEarlyEpsvLife) early.reset();
    if (!epsv_refused_) {
        if (!early) send("EPSV");
        Reply reply = early ? std::move(*early) : answer(deadline);
        if (reply.code == 229) return parse_epsv_port(reply.lines.back());
        // Not offered, or not for this network protocol: PASV instead,
        // unless the refusal is one of plain data.
        const bool plain_refused = !protect_data_ && refuses_plain_data(reply);
        if (!reply.refused() || plain_refused) return reply;
        epsv_refused_ = true;
    }
    send("PASV");
    Reply reply = answer(deadline);
    if (reply.code != 227) return reply;
    return parse_pasv_port(reply.lines.back());
}

std::unique_ptr<DataConnection> Client::open_transfer(const TransferRequest& request, TransferEnd& end,
                                                      std::optional<Reply>& final, Deadline deadline) {
    auto port = passive_port(deadline);
    if (Reply* refusal = std::get_if<Reply>(&port)) {
        end.reply = std::move(*refusal);
        return nullptr;
    }

    end.stage = TransferStage::connect;
    UniqueFd sock;
    try {
        // Whatever address a reply names, data goes to the server we verified.
        const auto left = std::chrono::duration_cast<Timeout>(deadline - Clock::now());
        sock = connect_tcp(peer_, std::get<std::uint16_t>(port), std::max(left, Timeout(1)));
    } catch (const TimeoutError& e) {
        end.phase = DataPhase::timed_out;
        end.error = e.what();
        return nullptr;
    } catch (const Error& e) {
        end.phase = DataPhase::data_failed;
        end.error = e.what();
        return nullptr;
    }
    auto data = std::make_unique<DataConnection>(std::move(sock));

    if (request.rest) {
        end.stage = TransferStage::rest;
        send("REST", std::to_string(*request.rest));
        rest_sent_ = true;
        Reply reply = answer(deadline);
        if (reply.code != 350) {
            end.reply = std::move(reply);
            return nullptr;
        }
    }

    end.stage = TransferStage::command;
    send(request.verb, request.arg);
    if (!start_transfer(*data, end, request, final, deadline)) return nullptr;
    return data;
}

bool Client::start_transfer(DataConnection& data, TransferEnd& end, const TransferRequest& request,
                            std::optional<Reply>& final, Deadline deadline) {
    ControlConnection& ctl = control();
    bool secured = !protect_data_;
    if (protect_data_) data.start_tls(*ctx_, peer_, ctl.tls_session());
    for (;;) {
        // What the server has said so far, in one read.
        if (ctl.in_flight() > 0) {
            const bool started = end.started;
            auto reply = ctl.next_final(Clock::now(), &end.started);
            if (!started && end.started && request.on_started) request.on_started();
            if (reply && request.final_may_come_first && reply->completed()) {
                final = std::move(reply);
            } else if (reply) {
                end.reply = std::move(reply);
                data.abort();
                return false;
            }
        }
        if (secured && (end.started || final)) return true;

        short events = 0;
        if (!secured) {
            try {
                events = data.handshake_step();
            } catch (const CertificateError& e) {
                end.certificate_failed = true;
                end.phase = DataPhase::data_failed;
                end.error = e.what();
            } catch (const Error& e) {
                end.phase = DataPhase::data_failed;
                end.error = e.what();
            }
            if (end.phase == DataPhase::data_failed) {
                end.stage = TransferStage::transfer;
                data.abort();
                if (!final) read_explanation(end);
                return false;
            }
            if (events == 0) {
                secured = true;
                continue;
            }
        }
        // Everything the control connection had is read: wait for more, and
        // for the handshake's next step until it is done; replies that keep
        // coming do not hold off the deadline.
        const bool timed_out = Clock::now() >= deadline;
        if (timed_out || poll_either(secured ? -1 : data.fd(), events, ctl.fd(), deadline) == 0) {
            end.phase = DataPhase::timed_out;
            end.error = secured ? "timed out waiting for the server's reply"
                                : "timed out waiting for the data connection's TLS handshake";
            data.abort();
            return false;
        }
    }
}

void Client::read_explanation(TransferEnd& end) {
    const Deadline deadline = deadline_after(std::min(timeout_, kExplanationWait));
    ControlConnection& ctl = control();
    try {
        if (ctl.in_flight() == 0) return;
        if (auto reply = ctl.next_final(deadline, &end.started)) end.reply = std::move(reply);
    } catch (const OutOfStep&) {
        throw;
    } catch (const Error& e) {
        if (end.error.empty()) end.error = e.what();
    }
}

void Client::end_attempt(const TransferEnd& end) {
    // A second reply about a transfer that broke, or the final reply to one
    // cut off, must not pass for the next command's answer.
    if (transfer_broke(end)) {
        control().drain_until_quiet();
    } else {
        control().abandon();
    }
}

void Client::protect_for_retry(const TransferEnd& end) {
    end_attempt(end);
    protect_data();
}

}  // namespace ftps
