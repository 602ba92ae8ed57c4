// The store: one attempt runs up to STOR's final reply and reports how it
// ended (TransferEnd); judge_store decides what that means, here and only here.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

#include "ftps/client.hpp"
#include "ftps/data_connection.hpp"
#include "ftps/error.hpp"

namespace ftps {
namespace {

// How long the server may take to acknowledge the last bytes of a store
// it has confirmed.
constexpr Timeout kDeliveryWait = std::chrono::seconds(10);

// How often a wait that has seen nothing looks whether file data still
// drains from the send buffer to the server.
constexpr Timeout kDrainCheck = std::chrono::milliseconds(100);

// When the data connection last moved: bytes handed to it, or bytes the
// server acknowledged while the client had to wait (a full send buffer, a
// TLS record, the last bytes before STOR's final reply). A slow link that
// keeps moving never times out; one that stands still for the whole
// time-out does.
class Movement {
public:
    Movement(const DataConnection& data, Timeout timeout) : data_(data), timeout_(timeout) {}

    void moved(Clock::time_point now) {
        last_ = now;
        queued_ = kNotLooked;
    }
    // Until when to wait before looking again.
    Deadline next_look() const { return std::min(last_ + timeout_, deadline_after(kDrainCheck)); }
    // Looks at the send queue; true once nothing has moved for the whole
    // time-out.
    bool stalled() {
        const auto now = Clock::now();
        const std::size_t left = data_.unacknowledged();
        if (queued_ != kNotLooked && left < queued_) last_ = now;
        queued_ = left;
        return now >= last_ + timeout_;
    }

private:
    const DataConnection& data_;
    Timeout timeout_;
    Clock::time_point last_ = Clock::now();
    static constexpr std::size_t kNotLooked = static_cast<std::size_t>(-1);
    std::size_t queued_ = kNotLooked;  // at the last look since bytes were handed over
};

// The blocks of one store: where each ends (see kMaxStoreBlock), and what
// they add up to.
class Blocks {
public:
    Blocks(const std::function<void(std::uint64_t)>& on_block,
           const std::function<void(std::uint64_t)>& before_write)
        : on_block_(on_block), before_write_(before_write) {}

    // Bytes in the blocks that have ended.
    std::uint64_t ended() const { return total_; }
    bool open() const { return open_ > 0; }
    std::size_t room() const { return kMaxStoreBlock - open_; }
    Clock::time_point due() const { return started_ + kStoreBlockInterval; }
    std::uint64_t total() const { return total_ + open_; }

    // Before a write of at most max bytes: reports the bound it may reach,
    // where that is more than the last one reported.
    void reserve(std::size_t max) {
        const std::uint64_t bound = total() + max;
        if (bound <= reported_) return;
        if (before_write_) before_write_(bound);
        reported_ = bound;
    }
    // Counts bytes sent at now; ends the block once it is full or due.
    void add(std::size_t bytes, Clock::time_point now) {
        if (open_ == 0) started_ = now;
        open_ += bytes;
        if (open_ == kMaxStoreBlock || now >= due()) end();
    }
    void end() {
        if (open_ == 0) return;
        const std::size_t bytes = open_;
        total_ += bytes;
        open_ = 0;
        if (on_block_) on_block_(bytes);
    }

private:
    const std::function<void(std::uint64_t)>& on_block_;
    const std::function<void(std::uint64_t)>& before_write_;
    std::uint64_t reported_ = 0;
    std::uint64_t total_ = 0;
    std::size_t open_ = 0;
    Clock::time_point started_;
};

void seek_to(int fd, off_t offset) {
    if (::lseek(fd, offset, SEEK_SET) < 0) throw LocalFileError("cannot read the local file: " + system_error_text(errno));
}

}  // namespace

std::uint64_t Client::stor(std::string_view name, int fd, std::uint64_t start, std::uint64_t length,
                           const StoreEvents& events, std::uint64_t restart_at) {
    check_argument("STOR", name);
    const bool restarting = restart_at > 0;

    seek_to(fd, static_cast<off_t>(start));
    TransferEnd end = store_once(name, fd, length, events, restart_at, {});
    StoreVerdict verdict = judge_store(end, name, protect_data_, restarting);
    if (verdict.outcome == StoreVerdict::Outcome::retry_protected) {
        // The server refused plain data before any of the file could be
        // stored: protect the data and send it all again, once.
        try {
            protect_for_retry(end);
        } catch (const ReplyError&) {
            // The refusal of plain data says more than that of PBSZ or PROT.
            throw ReplyError(verdict.text, verdict.code);
        }
        seek_to(fd, static_cast<off_t>(start));
        end = store_once(name, fd, length, events, restart_at, events.retry);
        verdict = judge_store(end, name, protect_data_, restarting);
    }
    if (verdict.outcome == StoreVerdict::Outcome::stored) return end.sent;
    // The session may go on after a refused restart: nothing must be left
    // of this store on the control connection.
    if (verdict.failure == StoreVerdict::Failure::restart_refused) end_attempt(end);
    raise_store_failure(verdict);
}

TransferEnd Client::store_once(std::string_view name, int fd, std::uint64_t length, const StoreEvents& events,
                               std::uint64_t restart_at, const std::function<void()>& on_started) {
    TransferEnd end;
    TransferRequest request{"STOR", name, std::nullopt, on_started, false};
    if (restart_at > 0 || rest_sent_) request.rest = restart_at;
    std::optional<Reply> final;
    const std::unique_ptr<DataConnection> opened = open_transfer(request, end, final, deadline_after(timeout_));
    // Whatever the attempt leaves unanswered is late from here on.
    struct Abandon {
        ControlConnection& ctl;
        ~Abandon() { ctl.abandon(); }
    } const abandon{control()};
    if (!opened) return end;
    DataConnection& data = *opened;

    end.stage = TransferStage::transfer;
    send_file(data, fd, length, events, end);
    if (end.phase != DataPhase::all_sent) {
        data.abort();
        if (end.phase == DataPhase::data_failed && !end.reply) read_explanation(end);
        return end;
    }

    end.stage = TransferStage::done;
    // The server answers once the last bytes are in, which on a slow link
    // can take a while after they left. Preliminary replies are passed
    // over, and however many come, the stall rule holds.
    Movement movement(data, timeout_);
    ControlConnection& ctl = control();
    for (;;) {
        if (auto reply = ctl.next_final(movement.next_look())) {
            end.reply = std::move(reply);
            break;
        }
        if (movement.stalled()) {
            end.phase = DataPhase::timed_out;
            end.error = "timed out waiting for the server's reply";
            return end;
        }
    }
    // A server may take a data connection that broke for one that ended,
    // and confirm a file that lacks its last bytes: a confirmation counts
    // only once the server has acknowledged every byte.
    if (end.reply->completed()) {
        std::string lost = data.undelivered(deadline_after(std::min(timeout_, kDeliveryWait)));
        if (!lost.empty()) {
            end.phase = DataPhase::data_failed;
            end.error = "not all of the file reached the server (" + lost + ")";
        }
    }
    return end;
}

void Client::send_file(DataConnection& data, int fd, std::uint64_t length, const StoreEvents& events,
                       TransferEnd& end) {
    Blocks blocks(events.block, events.before_write);
    Movement movement(data, timeout_);
    for (;;) {
        // Exactly length bytes: what a file gains meanwhile is not sent.
        const std::uint64_t left = length - blocks.total();
        if (left == 0) {
            blocks.end();
            break;
        }
        const auto max = static_cast<std::size_t>(std::min<std::uint64_t>(blocks.room(), left));
        blocks.reserve(max);
        DataConnection::Sent sent;
        try {
            sent = data.send_file_data(fd, max);
        } catch (const LocalFileError& e) {
            end.phase = DataPhase::local_failed;
            end.error = e.what();
            break;
        } catch (const Error& e) {
            end.phase = DataPhase::data_failed;
            end.error = e.what();
            break;
        }
        if (sent.bytes > 0) {
            const std::uint64_t ended = blocks.ended();
            const auto now = Clock::now();
            movement.moved(now);
            blocks.add(sent.bytes, now);
            // After each block, a cheap look for a reply that ends the
            // transfer while the data connection still takes data.
            if (blocks.ended() != ended && control().has_input() && reply_arrived(end)) {
                end.phase = DataPhase::control_spoke;
                break;
            }
        } else if (sent.end_of_file) {
            blocks.end();
            break;
        } else if (sent.wait != 0) {
            // The connection is full. With a block open, wait for room only
            // until the block is due, so that a slow link still gets its
            // progress shown; otherwise until the data has stood still for
            // the time-out.
            const Deadline until = blocks.open() ? blocks.due() : movement.next_look();
            const Ready ready = wait_data(data, sent.wait, until, end);
            if (ready == Ready::control) {
                end.phase = DataPhase::control_spoke;
                break;
            }
            if (ready == Ready::deadline) {
                if (blocks.open()) {
                    blocks.end();
                } else if (movement.stalled()) {
                    end.phase = DataPhase::timed_out;
                    end.error = "timed out waiting for the server to accept file data";
                    break;
                }
            }
        }
    }
    end.sent = blocks.total();
    if (end.phase != DataPhase::none) return;
    if (end.sent < length) {
        end.phase = DataPhase::local_failed;
        end.error = "the local file ended after " + std::to_string(end.sent) + " of " + std::to_string(length) +
                    " bytes; the upload is incomplete";
        return;
    }
    finish_data(data, end);
}

void Client::finish_data(DataConnection& data, TransferEnd& end) {
    Movement movement(data, timeout_);
    for (;;) {
        short events = 0;
        try {
            events = data.finish_step();
        } catch (const Error& e) {
            end.phase = DataPhase::data_failed;
            end.error = e.what();
            return;
        }
        if (events == 0) {
            end.phase = DataPhase::all_sent;
            return;
        }
        const Ready ready = wait_data(data, events, movement.next_look(), end);
        if (ready == Ready::control) {
            end.phase = DataPhase::control_spoke;
            return;
        }
        if (ready == Ready::deadline && movement.stalled()) {
            end.phase = DataPhase::timed_out;
            end.error = "timed out waiting for the server to accept file data";
            return;
        }
    }
}

Client::Ready Client::wait_data(DataConnection& data, short events, Deadline deadline, TransferEnd& end) {
    // The poll below watches the socket; what is already read waits here.
    if (control().has_buffered_line() && reply_arrived(end)) return Ready::control;
    for (;;) {
        switch (poll_either(data.fd(), events, control().fd(), deadline)) {
            case 1:
                return Ready::data;
            case 2:
                // Part of a reply, or preliminary ones: wait on, for the
                // data too, and never past the deadline, however many come.
                if (reply_arrived(end)) return Ready::control;
                if (poll_ready(data.fd(), events, Clock::now())) return Ready::data;
                if (Clock::now() >= deadline) return Ready::deadline;
                break;
            default:
                return Ready::deadline;
        }
    }
}

bool Client::reply_arrived(TransferEnd& end) {
    ControlConnection& ctl = control();
    if (ctl.in_flight() == 0) return false;
    // What has arrived, in one read: preliminary replies are dropped.
    auto reply = ctl.next_final(Clock::now());
    if (!reply) return false;
    end.reply = std::move(reply);
    return true;
}

}  // namespace ftps
