// Small downloads into memory: the names NLST lists, and a stored file's
// bytes from an offset (REST, RETR). Each goes over a data connection like
// a store's (passive, protected when data protection is on, and retried
// once with protection when the server refuses plain data).
#include <poll.h>

#include <string>
#include <vector>

#include "ftps/client.hpp"
#include "ftps/data_connection.hpp"
#include "ftps/error.hpp"

namespace ftps {
namespace {

// A listing of one name is short: one longer than this cannot be read
// whole, and a part of it does not tell whether a name is missing.
constexpr std::size_t kMaxListing = 64 * 1024;

std::vector<std::string> listing_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// Raises what an attempt that did not complete ended in.
[[noreturn]] void raise_transfer_failure(const TransferEnd& end) {
    if (end.reply && end.reply->refused()) throw ReplyError(*end.reply);
    if (end.reply) throw Error("unexpected reply from server: " + end.reply->text());
    if (end.phase == DataPhase::timed_out) throw TimeoutError(end.error);
    throw Error(end.error.empty() ? "connection closed by server" : end.error);
}

}  // namespace

void Client::take_final(TransferEnd& end, std::optional<Reply>& final) {
    if (final) {
        end.reply = std::move(final);
    } else {
        read_explanation(end);
    }
}

std::vector<std::string> Client::nlst(std::string_view name) {
    check_argument("NLST", name);
    for (bool retried = false;; retried = true) {
        TransferEnd end;
        std::string listing;
        const Received got = receive_once("NLST", name, std::nullopt, kMaxListing, end, listing);
        if (got == Received::complete) return listing_lines(listing);
        if (got == Received::over_limit) {
            throw Error("cannot tell whether " + std::string(name) + " exists on the server: its listing is longer than " +
                        std::to_string(kMaxListing / 1024) + " KiB");
        }
        if (!retried && wants_protection(end, name, protect_data_)) {
            protect_data();
            continue;
        }
        raise_transfer_failure(end);
    }
}

std::optional<std::string> Client::retrieve(std::string_view name, std::uint64_t offset, std::size_t limit) {
    check_argument("RETR", name);
    for (bool retried = false;; retried = true) {
        TransferEnd end;
        std::string data;
        const Received got = receive_once("RETR", name, offset, limit, end, data);
        if (got != Received::ended) return data;
        if (!retried && wants_protection(end, name, protect_data_)) {
            protect_data();
            continue;
        }
        // Refused before any data: the server will not let this account
        // read the file (or restart a download).
        if (end.reply && end.reply->refused() && !end.started &&
            (end.stage == TransferStage::rest || end.stage == TransferStage::command)) {
            return std::nullopt;
        }
        raise_transfer_failure(end);
    }
}

Client::Received Client::receive_once(std::string_view verb, std::string_view arg, std::optional<std::uint64_t> rest,
                                      std::size_t limit, TransferEnd& end, std::string& out) {
    const ForgetInFlight forget{in_flight_};
    const Received got = receive_data(verb, arg, rest, limit, end, out);
    // A second reply about a transfer that broke, or the final reply to
    // one cut off, must not pass for the next command's answer.
    if (got == Received::over_limit || (got == Received::ended && transfer_broke(end))) settle_control();
    return got;
}

Client::Received Client::receive_data(std::string_view verb, std::string_view arg, std::optional<std::uint64_t> rest,
                                      std::size_t limit, TransferEnd& end, std::string& out) {
    auto port = passive_port();
    if (Reply* refusal = std::get_if<Reply>(&port)) {
        end.reply = std::move(*refusal);
        return Received::ended;
    }
    end.stage = TransferStage::connect;
    UniqueFd sock;
    try {
        // Whatever address a reply names, data goes to the server we verified.
        sock = connect_tcp(peer_, std::get<std::uint16_t>(port), timeout_);
    } catch (const Error& e) {
        end.phase = dynamic_cast<const TimeoutError*>(&e) ? DataPhase::timed_out : DataPhase::data_failed;
        end.error = e.what();
        return Received::ended;
    }
    DataConnection data(std::move(sock));

    if (rest) {
        end.stage = TransferStage::rest;
        send_command("REST", std::to_string(*rest));
        rest_sent_ = true;
        Reply reply = read_reply();
        if (reply.code != 350) {
            end.reply = std::move(reply);
            return Received::ended;
        }
    }

    end.stage = TransferStage::command;
    send_command(verb, arg);
    std::optional<Reply> final;
    // A server may send all the data and its final reply at once.
    if (!start_transfer(data, end, {}, &final)) return Received::ended;

    end.stage = TransferStage::transfer;
    Deadline deadline = deadline_after(timeout_);
    char chunk[16384];
    for (;;) {
        short wait = POLLIN;
        std::optional<std::size_t> got;
        try {
            got = data.receive(chunk, sizeof chunk, wait);
        } catch (const Error& e) {
            end.phase = DataPhase::data_failed;
            end.error = e.what();
        }
        if (end.phase == DataPhase::none && got) {
            if (*got == 0) break;
            out.append(chunk, std::min(*got, limit + 1 - out.size()));
            if (out.size() > limit) {
                // More than asked for: the rest is of no use. Whatever the
                // server makes of the reset is read before anything else.
                data.abort();
                take_final(end, final);
                return Received::over_limit;
            }
            deadline = deadline_after(timeout_);
            continue;
        }
        if (end.phase == DataPhase::none && !poll_ready(data.fd(), wait, deadline)) {
            end.phase = DataPhase::timed_out;
            end.error = "timed out waiting for the server's data";
        }
        if (end.phase != DataPhase::none) {
            data.abort();
            take_final(end, final);
            return Received::ended;
        }
    }
    // All the data is here. Some servers send the final reply only once the
    // client has closed the data connection: end it in order now.
    try {
        for (short events = data.finish_step(); events != 0; events = data.finish_step()) {
            if (!poll_ready(data.fd(), events, deadline)) break;
        }
    } catch (const Error&) {
        // Nothing is lost: the data is in, and the connection goes anyway.
    }
    data.close();
    end.phase = DataPhase::all_sent;
    end.stage = TransferStage::done;
    while (!final) {
        Reply reply = read_reply();
        if (!reply.preliminary()) final = std::move(reply);
    }
    end.reply = std::move(final);
    return end.reply->completed() ? Received::complete : Received::ended;
}

}  // namespace ftps
