// How a store ended and what that means (ftps/transfer_end).
#include "ftps/transfer_end.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ftps/error.hpp"

namespace {

using ftps::DataPhase;
using ftps::Reply;
using ftps::TransferEnd;
using ftps::TransferStage;
using Outcome = ftps::StoreVerdict::Outcome;
using Failure = ftps::StoreVerdict::Failure;

// Builds records of how a store ended and checks what is concluded from them, without any
// connection. ended() and reply() make the inputs; judge_store() turns a record into an outcome, a
// kind of failure and a text, given whether the data connection was protected and whether the
// store was a restart. raise_store_failure() then turns a failed verdict into the matching
// exception. transfer_broke() is asked separately whether the server may still send a second reply
// about the same store.
TransferEnd ended(TransferStage stage, DataPhase phase, std::optional<Reply> reply, bool started = true,
               std::string error = {}) {
    TransferEnd end;
    end.stage = stage;
    end.phase = phase;
    end.reply = std::move(reply);
    // Defaults to true, so a row in which the store never began must pass false. This can decide
    // the verdict: for a protected restart that gets a 451 while the data connection fails, false
    // gives restart_refused and true gives refused.
    end.started = started;
    end.error = std::move(error);
    return end;
}

// Puts the code in front of the text, as a server's line has it, so that the code and the line
// cannot disagree and text() yields, for example, "226 Transfer complete.".
Reply reply(int code, std::string text) { return Reply{code, {std::to_string(code) + " " + text}}; }

TEST(StoreVerdict, EveryWayAnAttemptEnds) {
    struct Case {
        const char* what;
        TransferEnd end;
        // Whether the failed attempt already used TLS for its data. Only an unprotected attempt
        // can lead to retry_protected: the same 522 to STOR is a plain refusal once this is true.
        bool data_protected;
        // Whether REST was part of the attempt. A refusal that asks for TLS takes precedence over
        // it: a 522 to the STOR after REST gives retry_protected, not restart_refused.
        bool restarting;
        Outcome outcome;
        // None for both stored and retry_protected, so the outcome has to be read before this.
        Failure failure;
        // Empty only for a stored file. A retry_protected verdict carries the reason for the retry
        // here, although it names no failure.
        std::string text;
    };
    // A 226 alone does not make a store succeed: it must come at the done stage with all data
    // sent. The other rows with 226 fail because it came too early or because the data connection
    // broke, and their texts quote it after the reason. A reset while the data connection opens
    // leads to a protected retry, but a reset during the transfer does not. When both a reply and
    // a connection error are present, the 426 row reports the reply, whereas trouble with the
    // local file outranks whatever the server says.
    const Case cases[] = {
        {"all sent and confirmed", ended(TransferStage::done, DataPhase::all_sent, reply(226, "Transfer complete.")),
         false, false, Outcome::stored, Failure::none, ""},
        {"confirmed before the data ended",
         ended(TransferStage::transfer, DataPhase::control_spoke, reply(226, "Transfer complete.")), false, false,
         Outcome::failed, Failure::other, "the server ended the transfer early: 226 Transfer complete."},
        {"confirmed, but the data connection broke before the last bytes arrived",
         ended(TransferStage::done, DataPhase::data_failed, reply(226, "Transfer complete."), true,
               "not all of the file reached the server (Connection reset by peer)"),
         false, false, Outcome::failed, Failure::other,
         "not all of the file reached the server (Connection reset by peer), although it answered: 226 Transfer "
         "complete."},
        {"STOR answered 226 at once", ended(TransferStage::command, DataPhase::none, reply(226, "ok"), false), false,
         false, Outcome::failed, Failure::other, "the server ended the transfer early: 226 ok"},
        {"EPSV answered 200", ended(TransferStage::passive, DataPhase::none, reply(200, "ok"), false), false, false,
         Outcome::failed, Failure::unexpected_reply, "unexpected reply from server: 200 ok"},
        {"final reply 350", ended(TransferStage::done, DataPhase::all_sent, reply(350, "go on")), false, false,
         Outcome::failed, Failure::unexpected_reply, "unexpected reply from server: 350 go on"},
        // Refusals of plain data, at each point a server makes them.
        {"EPSV refused for want of TLS",
         ended(TransferStage::passive, DataPhase::none, reply(550, "SSL/TLS required on the data channel."), false),
         false, false, Outcome::retry_protected, Failure::none, "550 SSL/TLS required on the data channel."},
        {"STOR refused with 522",
         ended(TransferStage::command, DataPhase::none, reply(522, "Data connections must be encrypted."), false), false,
         false, Outcome::retry_protected, Failure::none, "522 Data connections must be encrypted."},
        {"425 while sending", ended(TransferStage::transfer, DataPhase::control_spoke, reply(425, "TLS required.")),
         false, false, Outcome::retry_protected, Failure::none, "425 TLS required."},
        {"connection reset as it opened",
         ended(TransferStage::connect, DataPhase::data_failed, std::nullopt, false, "Connection reset by peer"), false,
         false, Outcome::retry_protected, Failure::none, "Connection reset by peer"},
        {"the same once protected",
         ended(TransferStage::command, DataPhase::none, reply(522, "Data connections must be encrypted."), false), true,
         false, Outcome::failed, Failure::refused, "522 Data connections must be encrypted."},
        {"connection refused once protected",
         ended(TransferStage::connect, DataPhase::data_failed, std::nullopt, false, "Connection refused"), true, false,
         Outcome::failed, Failure::other, "Connection refused"},
        // A file name is not the server's word on TLS.
        {"permission denied on ssl-notes.txt",
         ended(TransferStage::command, DataPhase::none, reply(550, "ssl-notes.txt: Permission denied"), false), false,
         false, Outcome::failed, Failure::refused, "550 ssl-notes.txt: Permission denied"},
        // The local file's trouble is never the server's, nor a reason to retry.
        {"local read error, server says 425",
         ended(TransferStage::transfer, DataPhase::local_failed, reply(425, "Cannot open data connection."), true,
               "cannot read the local file: Input/output error"),
         false, false, Outcome::failed, Failure::local_file, "cannot read the local file: Input/output error"},
        {"certificate failure, server explains",
         [] {
             // Built in a lambda called on the spot, because ended() has no parameter for the
             // certificate flag.
             TransferEnd end = ended(TransferStage::transfer, DataPhase::data_failed, reply(522, "SSL handshake failed."),
                                  true, "TLS handshake failed: certificate verify failed: self-signed certificate");
             // With this set the verdict keeps the local handshake error and passes over the
             // server's 522, which says less about the cause.
             end.certificate_failed = true;
             return end;
         }(),
         true, false, Outcome::failed, Failure::certificate,
         "TLS handshake failed: certificate verify failed: self-signed certificate"},
        {"data connection reset, no explanation",
         ended(TransferStage::transfer, DataPhase::data_failed, std::nullopt, true, "Connection reset by peer"), false,
         false, Outcome::failed, Failure::other, "Connection reset by peer"},
        {"data connection reset, server explains",
         ended(TransferStage::transfer, DataPhase::data_failed, reply(426, "Connection closed; transfer aborted."),
               true, "Connection reset by peer"),
         false, false, Outcome::failed, Failure::refused, "426 Connection closed; transfer aborted."},
        {"stalled", ended(TransferStage::transfer, DataPhase::timed_out, std::nullopt, true, "timed out waiting"), false,
         false, Outcome::failed, Failure::timeout, "timed out waiting"},
        // Restarts: refused at REST, or at the STOR after it before it started.
        {"REST refused", ended(TransferStage::rest, DataPhase::none, reply(502, "REST not implemented."), false), false,
         true, Outcome::failed, Failure::restart_refused, "502 REST not implemented."},
        {"STOR after REST refused",
         ended(TransferStage::command, DataPhase::none, reply(451, "f: Append/Restart not permitted, try again"), false),
         false, true, Outcome::failed, Failure::restart_refused, "451 f: Append/Restart not permitted, try again"},
        {"STOR after REST refused for want of TLS",
         ended(TransferStage::command, DataPhase::none, reply(522, "Data connections must be encrypted."), false), false,
         true, Outcome::retry_protected, Failure::none, "522 Data connections must be encrypted."},
        {"protected STOR after REST refused while the data handshake failed",
         ended(TransferStage::transfer, DataPhase::data_failed, reply(451, "f: Append/Restart not permitted, try again"),
               false, "unexpected eof while reading"),
         true, true, Outcome::failed, Failure::restart_refused, "451 f: Append/Restart not permitted, try again"},
        {"a restarted transfer that broke off",
         ended(TransferStage::transfer, DataPhase::data_failed, reply(451, "Failure writing to local file."), true,
               "Connection reset by peer"),
         true, true, Outcome::failed, Failure::refused, "451 Failure writing to local file."},
    };
    for (const auto& c : cases) {
        // Each row is judged with the same file name, though only one reply quotes it. That reply
        // contains "ssl" only through the name, so it must not be taken as a demand for TLS.
        const auto verdict = ftps::judge_store(c.end, "ssl-notes.txt", c.data_protected, c.restarting);
        // These checks do not stop the loop, so one wrong row does not hide the others; the row's
        // description tells them apart.
        EXPECT_EQ(verdict.outcome, c.outcome) << c.what;
        EXPECT_EQ(verdict.failure, c.failure) << c.what;
        EXPECT_EQ(verdict.text, c.text) << c.what;
    }
}

TEST(StoreVerdict, ARestartedStoreRefusedBeforeItsDataIsARefusedRestart) {
    // The code matters only where it says something other than no to the restart: 421 ends the
    // session and 425 concerns the data connection, so both stay refused even with restarting set.
    // The 550 for a denied overwrite appears twice and changes from restart_refused to refused
    // when restarting is false.
    const struct {
        TransferStage stage;
        Reply reply;
        bool restarting;
        Failure failure;
    } cases[] = {
        {TransferStage::rest, reply(500, "Unknown command."), true, Failure::restart_refused},
        // Whatever the code and the words: ProFTPD without AllowOverwrite,
        // with it, and other servers' ways of saying no.
        {TransferStage::command, reply(550, "data.bin: Overwrite permission denied"), true, Failure::restart_refused},
        {TransferStage::command, reply(451, "data.bin: Append/Restart not permitted, try again"), true,
         Failure::restart_refused},
        {TransferStage::command, reply(553, "Could not create file."), true, Failure::restart_refused},
        {TransferStage::command, reply(554, "Invalid REST parameter."), true, Failure::restart_refused},
        {TransferStage::command, reply(501, "Bad sequence."), true, Failure::restart_refused},
        // The session ends, or the data connection failed: no refusal of
        // the restart.
        {TransferStage::command, reply(421, "Service not available, closing control connection."), true,
         Failure::refused},
        {TransferStage::rest, reply(421, "Timeout."), true, Failure::refused},
        {TransferStage::command, reply(425, "Cannot open data connection."), true, Failure::refused},
        // Without REST there is no restart to refuse.
        {TransferStage::command, reply(550, "data.bin: Overwrite permission denied"), false, Failure::refused},
        {TransferStage::rest, reply(501, "REST 0 not understood"), false, Failure::refused},
    };
    for (const auto& c : cases) {
        // Data counts as protected in each row, which rules out a retry with TLS and leaves only
        // the two kinds of refusal to tell apart. The transfer is marked as not started, since a
        // refusal after the start is no longer one of the restart.
        const auto verdict =
            ftps::judge_store(ended(c.stage, DataPhase::none, c.reply, false), "data.bin", true, c.restarting);
        EXPECT_EQ(verdict.failure, c.failure) << c.reply.text();
        // The kind of refusal does not alter the text: it is the server's reply either way.
        EXPECT_EQ(verdict.text, c.reply.text());
    }
}

TEST(StoreVerdict, RaisesTheKindOfErrorItNames) {
    // Returns a word for the first handler that matches. Handlers are tried in order, so a base
    // class must come after the classes derived from it, or it would catch their errors too;
    // ftps::Error therefore stands last.
    const auto raised = [](Failure failure) {
        try {
            // The same text and the code 451 go in for each kind, so only the failure decides
            // which type is thrown.
            ftps::raise_store_failure({Outcome::failed, failure, "text", 451});
        } catch (const ftps::RestartRefused& e) {
            // The server's code has to survive the throw, so that a caller can still act on it.
            EXPECT_EQ(e.code(), 451);
            return std::string("restart");
        } catch (const ftps::ReplyError& e) {
            EXPECT_EQ(e.code(), 451);
            return std::string("reply");
        } catch (const ftps::CertificateError&) {
            return std::string("certificate");
        } catch (const ftps::TimeoutError&) {
            return std::string("timeout");
        } catch (const ftps::LocalFileError&) {
            return std::string("local");
        } catch (const ftps::Error& e) {
            EXPECT_STREQ(e.what(), "text");
            return std::string("error");
        }
        // Reached only if the call returns without throwing, which then fails the comparison.
        return std::string("nothing");
    };
    EXPECT_EQ(raised(Failure::refused), "reply");
    EXPECT_EQ(raised(Failure::restart_refused), "restart");
    EXPECT_EQ(raised(Failure::certificate), "certificate");
    EXPECT_EQ(raised(Failure::timeout), "timeout");
    EXPECT_EQ(raised(Failure::local_file), "local");
    // An unexpected reply raises the general error and not a ReplyError, even though the verdict
    // carries a code.
    EXPECT_EQ(raised(Failure::unexpected_reply), "error");
    EXPECT_EQ(raised(Failure::other), "error");
}

TEST(StoreVerdict, OnlyABrokenTransferMayHaveASecondReply) {
    // Refused outright: one reply, nothing to wait for.
    EXPECT_FALSE(ftps::transfer_broke(
        ended(TransferStage::command, DataPhase::none, reply(522, "Data connections must be encrypted."), false)));
    // At this stage the server has only been asked for a port, so no transfer exists that could
    // break.
    EXPECT_FALSE(ftps::transfer_broke(
        ended(TransferStage::passive, DataPhase::none, reply(550, "SSL/TLS required on the data channel."), false)));
    // Started, failed on the data connection, or told so by the server.
    EXPECT_TRUE(ftps::transfer_broke(ended(TransferStage::transfer, DataPhase::control_spoke, reply(425, "A"))));
    // Started is false here: a failure on the data connection is enough by itself.
    EXPECT_TRUE(ftps::transfer_broke(
        ended(TransferStage::transfer, DataPhase::data_failed, std::nullopt, false, "Connection reset by peer")));
    // The same stage and phase as the 522 above, and not started either; the code makes the
    // difference, since 425 reports a data connection that could not be opened.
    EXPECT_TRUE(ftps::transfer_broke(
        ended(TransferStage::command, DataPhase::none, reply(425, "Cannot open data connection."), false)));
}

}  // namespace
