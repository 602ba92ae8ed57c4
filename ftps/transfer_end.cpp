// What the end of a store means: judge_store, and the rules it uses.
#include "ftps/transfer_end.hpp"

#include "ftps/error.hpp"

namespace ftps {
namespace {

using Outcome = StoreVerdict::Outcome;
using Failure = StoreVerdict::Failure;

StoreVerdict failed(Failure failure, std::string text, int code = 0) {
    return {Outcome::failed, failure, std::move(text), code};
}

}  // namespace

StoreVerdict judge_store(const TransferEnd& end, std::string_view name, bool data_protected, bool restarting) {
    // The local file's own trouble, whatever the server made of it.
    if (end.phase == DataPhase::local_failed) return failed(Failure::local_file, end.error);
    // A certificate that does not verify says more than the server's reply.
    if (end.certificate_failed) return failed(Failure::certificate, end.error);

    if (const auto& reply = end.reply) {
        if (reply->completed()) {
            if (end.phase == DataPhase::all_sent) return {Outcome::stored, Failure::none, {}, reply->code};
            // Every byte left, but the server did not get them all.
            if (end.stage == TransferStage::done && end.phase == DataPhase::data_failed) {
                return failed(Failure::other, end.error + ", although it answered: " + reply->text());
            }
            if (end.stage == TransferStage::passive || end.stage == TransferStage::rest) {
                return failed(Failure::unexpected_reply, "unexpected reply from server: " + reply->text());
            }
            return failed(Failure::other, "the server ended the transfer early: " + reply->text());
        }
        if (!reply->refused()) return failed(Failure::unexpected_reply, "unexpected reply from server: " + reply->text());
        if (wants_protection(end, name, data_protected)) {
            return {Outcome::retry_protected, Failure::none, reply->text(), reply->code};
        }
        // REST refused, or the STOR after it refused before its
        // preliminary reply with nothing sent (a protected data
        // connection's handshake may fail first, when the server has
        // refused the restarted store meanwhile), whatever the code:
        // servers word it in many ways (ProFTPD says "550 name: Overwrite
        // permission denied" where it may not overwrite, 451 where it may
        // overwrite but not restart), and nothing has changed on the
        // server. Not 421, which ends the session, nor 425 or 426, which
        // say that the data connection failed.
        const bool before_start = !end.started && end.sent == 0 &&
                                  (end.stage == TransferStage::command || end.stage == TransferStage::transfer);
        const bool about_the_store = reply->code != 421 && reply->code != 425 && reply->code != 426;
        if (restarting && about_the_store && (end.stage == TransferStage::rest || before_start)) {
            return failed(Failure::restart_refused, reply->text(), reply->code);
        }
        return failed(Failure::refused, reply->text(), reply->code);
    }

    if (end.phase == DataPhase::timed_out) return failed(Failure::timeout, end.error);
    if (wants_protection(end, name, data_protected)) return {Outcome::retry_protected, Failure::none, end.error, 0};
    return failed(Failure::other, end.error.empty() ? "connection closed by server" : end.error);
}

bool wants_protection(const TransferEnd& end, std::string_view name, bool data_protected) {
    if (data_protected) return false;
    // 425: the server could not use the data connection, which is what a
    // server that expects TLS there reports, too.
    if (end.reply) return end.reply->refused() && (refuses_plain_data(*end.reply, name) || end.reply->code == 425);
    // Refused or reset as it opened, before anything was sent: perhaps for
    // want of TLS.
    return end.stage == TransferStage::connect && end.phase == DataPhase::data_failed;
}

bool transfer_broke(const TransferEnd& end) {
    if (end.started || end.phase != DataPhase::none) return true;
    return end.reply && (end.reply->code == 425 || end.reply->code == 426);
}

void raise_store_failure(const StoreVerdict& verdict) {
    switch (verdict.failure) {
        case Failure::refused:
            throw ReplyError(verdict.text, verdict.code);
        case Failure::restart_refused:
            throw RestartRefused(verdict.text, verdict.code);
        case Failure::certificate:
            throw CertificateError(verdict.text);
        case Failure::timeout:
            throw TimeoutError(verdict.text);
        case Failure::local_file:
            throw LocalFileError(verdict.text);
        case Failure::none:
        case Failure::unexpected_reply:
        case Failure::other:
            break;
    }
    throw Error(verdict.text);
}

}  // namespace ftps
