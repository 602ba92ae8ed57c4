// NLST: the names the server lists for an argument, received over a data
// connection like a store's (passive, protected when data protection is
// on, and retried once with protection when the server refuses plain data).
#include <poll.h>

#include <string>
#include <vector>

#include "ftps/client.hpp"
#include "ftps/data_connection.hpp"
#include "ftps/error.hpp"

namespace ftps {
namespace {

// A listing of one name is short; a server that sends more than this is
// cut off, since only the first lines can matter.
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

}  // namespace

std::vector<std::string> Client::nlst(std::string_view name) {
    check_argument("NLST", name);
    for (bool retried = false;; retried = true) {
        StoreEnd end;
        std::string listing;
        const bool complete = list_once(name, end, listing);
        if (complete) return listing_lines(listing);
        if (transfer_broke(end)) settle_control();
        if (!retried && !protect_data_ && end.reply && refuses_plain_data(*end.reply, name)) {
            protect_data();
            continue;
        }
        if (end.reply && end.reply->refused()) throw ReplyError(*end.reply);
        if (end.reply) throw Error("unexpected reply from server: " + end.reply->text());
        if (end.phase == DataPhase::timed_out) throw TimeoutError(end.error);
        throw Error(end.error);
    }
}

bool Client::list_once(std::string_view name, StoreEnd& end, std::string& listing) {
    auto port = passive_port();
    if (Reply* refusal = std::get_if<Reply>(&port)) {
        end.reply = std::move(*refusal);
        return false;
    }
    end.stage = StoreStage::connect;
    DataConnection data(connect_tcp(peer_, std::get<std::uint16_t>(port), timeout_));
    end.stage = StoreStage::stor;
    send_command("NLST", name);
    std::optional<Reply> final;
    // A server may send the whole listing and its final reply at once.
    if (!start_transfer(data, end, {}, &final)) return false;

    end.stage = StoreStage::transfer;
    Deadline deadline = deadline_after(timeout_);
    char chunk[4096];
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
            listing.append(chunk, *got);
            if (listing.size() >= kMaxListing) {
                // Enough to go on: drop the rest and whatever the server
                // makes of that.
                data.abort();
                settle_control();
                return true;
            }
            deadline = deadline_after(timeout_);
            continue;
        }
        if (end.phase == DataPhase::none && !poll_ready(data.fd(), wait, deadline)) {
            end.phase = DataPhase::timed_out;
            end.error = "timed out waiting for the server's listing";
        }
        if (end.phase != DataPhase::none) {
            data.abort();
            read_explanation(end);
            return false;
        }
    }
    end.phase = DataPhase::all_sent;
    end.stage = StoreStage::done;
    while (!final) {
        Reply reply = read_reply();
        if (!reply.preliminary()) final = std::move(reply);
    }
    end.reply = std::move(final);
    return end.reply->completed();
}

}  // namespace ftps
