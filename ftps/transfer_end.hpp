// How a transfer ended (a store, a listing, a download), and what the end
// of a store means.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ftps/reply.hpp"

namespace ftps {

// How far one attempt at a transfer got.
enum class TransferStage {
    passive,   // EPSV or PASV
    connect,   // opening the data connection
    rest,      // REST before the transfer command
    command,   // the transfer command (STOR, RETR, NLST) sent, its
               // preliminary reply awaited
    transfer,  // the data connection's handshake, the data, its orderly end
    done,      // the transfer command's final reply awaited
};

// How the data connection's part of the attempt ended.
enum class DataPhase {
    none,           // not reached, or the attempt is still on
    all_sent,       // every byte sent and the connection ended in order
                    // (and, with a reply that confirms, acknowledged)
    data_failed,    // the data connection failed (error says how)
    control_spoke,  // the server replied while the data was still going
    timed_out,      // nothing moved within the time-out (error says what)
    local_failed,   // the local file could not be read or ended early
};

// Everything known when an attempt at a transfer has ended: where it got,
// how its data phase ended, and the reply that ended it, if any.
struct TransferEnd {
    TransferStage stage = TransferStage::passive;
    DataPhase phase = DataPhase::none;
    bool started = false;  // the transfer command's preliminary reply arrived
    std::optional<Reply> reply;
    std::string error;  // the failure's own text, where there is one
    bool certificate_failed = false;
    std::uint64_t sent = 0;  // file bytes a store handed to the network
};

// What an ended attempt means.
struct StoreVerdict {
    enum class Outcome { stored, retry_protected, failed };
    enum class Failure { none, refused, restart_refused, unexpected_reply, certificate, timeout, local_file, other };
    Outcome outcome = Outcome::failed;
    Failure failure = Failure::none;
    std::string text;  // what the user reads for a failure
    int code = 0;      // the reply's, for a refusal
};

// Judges an attempt at storing name: success only when every byte was sent,
// the data connection ended in order and the server confirmed with 2xx; a
// retry with data protection when a server that may get plain data refused
// it; otherwise the failure, told in the words that say most: the local
// file's error, the certificate's, the server's refusal, or the error of
// the connection. restarting says that REST preceded STOR: a refusal of
// REST, or of that STOR before any data moved, is a refused restart
// (Failure::restart_refused), whatever its code, but for 421 (the session
// ends) and 425 or 426 (the data connection failed).
StoreVerdict judge_store(const TransferEnd& end, std::string_view name, bool data_protected, bool restarting);

// Whether a transfer of name that ended so should go again with data
// protection: the server, which may get plain data, refused it (in its
// words or by RFC 4217's codes), could not use the data connection (425),
// or refused or reset the data connection as it opened.
bool wants_protection(const TransferEnd& end, std::string_view name, bool data_protected);

// Whether the attempt ended in a transfer that broke (its preliminary
// reply came, its data connection failed, or the server said it could not
// use it: 425, 426), after which a server may send a second reply about
// it. A command refused outright has its one reply.
bool transfer_broke(const TransferEnd& end);

// Raises the exception a failed verdict stands for.
[[noreturn]] void raise_store_failure(const StoreVerdict& verdict);

}  // namespace ftps
