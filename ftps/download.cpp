// Small downloads into memory: the names NLST lists, and a stored file's
// bytes from an offset (REST, RETR). Each goes over a data connection like
// a store's (passive, protected when data protection is on, and retried
// once with protection when the server refuses plain data).
#include <poll.h>

#include <algorithm>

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
    if (end.reply) raise_unexpected(*end.reply);
    if (end.phase == DataPhase::timed_out) throw TimeoutError(end.error);
    throw Error(end.error.empty() ? "connection closed by server" : end.error);
}

}  // namespace

std::vector<std::string> Client::nlst(std::string_view name) {
    check_argument("NLST", name);
    for (bool retried = false;; retried = true) {
        TransferEnd end;
        std::string listing;
        bool cut_short = false;
        const Received got = receive_once("NLST", name, std::nullopt, kMaxListing, end, listing, cut_short);
        if (got == Received::complete) {
            // Over TLS, only close_notify shows that the listing is whole: a
            // listing cut short could leave a name out.
            if (cut_short) {
                throw Error("cannot tell whether " + std::string(name) +
                            " exists on the server: its listing ended without TLS close_notify");
            }
            return listing_lines(listing);
        }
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
        bool cut_short = false;  // the read-back needs exactly its bytes: a cut shows
        const Received got = receive_once("RETR", name, offset, limit, end, data, cut_short);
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
                                      std::size_t limit, TransferEnd& end, std::string& out, bool& cut_short) {
    // One deadline from the command to its final reply, the data included:
    // neither preliminary replies nor a trickle of data extend it.
    const Deadline deadline = deadline_after(timeout_);
    std::optional<Reply> final;
    const Received got = [&] {
        const TransferRequest request{verb, arg, rest, {}, true};
        const std::unique_ptr<DataConnection> data = open_transfer(request, end, final, deadline);
        if (!data) return Received::ended;
        end.stage = TransferStage::transfer;
        return receive_data(*data, limit, end, out, final, cut_short, deadline);
    }();
    // A transfer that timed out ends the session's use: no point in waiting
    // for the server to fall quiet.
    if (end.phase != DataPhase::timed_out &&
        (got == Received::over_limit || (got == Received::ended && transfer_broke(end)))) {
        end_attempt(end);
    } else {
        control().abandon();
    }
    return got;
}

Client::Received Client::receive_data(DataConnection& data, std::size_t limit, TransferEnd& end, std::string& out,
                                      std::optional<Reply>& final, bool& cut_short, Deadline deadline) {
    // A final reply that came early is the end's reply; otherwise the one
    // that explains a transfer that broke off is waited for.
    const auto take_final = [&] {
        if (final) {
            end.reply = std::move(final);
        } else {
            read_explanation(end);
        }
    };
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
                take_final();
                return Received::over_limit;
            }
            continue;
        }
        if (end.phase == DataPhase::none && !poll_ready(data.fd(), wait, deadline)) {
            end.phase = DataPhase::timed_out;
            end.error = "timed out waiting for the server's data";
        }
        if (end.phase != DataPhase::none) {
            data.abort();
            take_final();
            return Received::ended;
        }
    }
    cut_short = !data.closed_in_order();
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
    if (!final) {
        try {
            final = answer(deadline);
        } catch (const TimeoutError& e) {
            end.phase = DataPhase::timed_out;
            end.error = e.what();
            return Received::ended;
        }
    }
    end.reply = std::move(final);
    return end.reply->completed() ? Received::complete : Received::ended;
}

}  // namespace ftps
