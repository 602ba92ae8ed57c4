// Tests of the control connection's engine over a socketpair: the queue of
// commands in flight, the codes that can answer each verb, late replies
// about a transfer, going out of step, and deadlines that nothing extends,
// not even a server that sends lines as fast as they can be read.
#include "ftps/control_connection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "ftps/error.hpp"

namespace {

using ftps::Clock;
using ftps::ControlConnection;
using ftps::OutOfStep;
using ftps::ReplyError;
using ftps::TimeoutError;
using namespace std::chrono_literals;

// A client engine on one end of a socketpair, the test as the server on
// the other.
class Engine : public testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        server_ = ftps::UniqueFd(fds[1]);
        client_.emplace(ftps::UniqueFd(fds[0]), 2s);
    }

    void reply(std::string_view text) {
        ASSERT_EQ(::send(server_.get(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }
    // What the client has sent so far.
    std::string received() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(server_.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
    ControlConnection& ctl() { return *client_; }
    static ftps::Deadline soon() { return ftps::deadline_after(1s); }

    ftps::UniqueFd server_;
    std::optional<ControlConnection> client_;
};

TEST_F(Engine, BatchGoesInOneWriteAndRepliesAnswerInOrder) {
    ctl().send({{"CWD", "/d"}, {"TYPE", "I"}, {"SIZE", "f"}});
    EXPECT_EQ(received(), "CWD /d\r\nTYPE I\r\nSIZE f\r\n");
    EXPECT_EQ(ctl().in_flight(), 3u);
    // Answers split across writes and lines, a multi-line one among them.
    reply("250 ok\r\n200-Type\r\n");
    EXPECT_EQ(ctl().answer(soon()).code, 250);
    reply(" set\r\n200 I\r\n213 ");
    EXPECT_EQ(ctl().answer(soon()).lines.size(), 3u);
    EXPECT_EQ(ctl().awaited(), "SIZE");
    reply("42\r\n");
    const ftps::Reply size = ctl().answer(soon());
    EXPECT_EQ(size.lines.back(), "213 42");
    EXPECT_EQ(ctl().in_flight(), 0u);
}

TEST(ReplyCodes, EachVerbTakesOnlyItsOwnCodes) {
    struct Case {
        const char* verb;
        int code;
        bool fits;
    };
    const Case cases[] = {
        {"SIZE", 213, true},   {"SIZE", 550, true},    {"SIZE", 450, true},   {"SIZE", 452, false},
        {"SIZE", 426, false},  {"SIZE", 552, false},   {"SIZE", 226, false},  {"SIZE", 200, false},
        {"FEAT", 211, true},   {"FEAT", 202, true},    {"FEAT", 530, true},   {"FEAT", 550, false},
        {"CWD", 250, true},    {"CWD", 200, true},     {"CWD", 226, false},   {"TYPE", 250, false},
        {"STOR", 150, true},   {"STOR", 226, true},    {"STOR", 534, true},   {"STOR", 213, false},
        {"RETR", 452, false},  {"NLST", 450, true},    {"REST", 350, true},   {"REST", 226, false},
        {"EPSV", 229, true},   {"EPSV", 227, false},   {"PASV", 227, true},   {"XSHA256", 250, true},
        {"XSHA256", 213, false}, {"HASH", 213, true},  {"RANG", 350, true},   {"OPTS", 200, true},
        {"USER", 331, true},   {"PASS", 331, false},   {"AUTH", 234, true},   {"PBSZ", 200, true},
        {"MKD", 421, true},    {"DELE", 530, true},    {"MDTM", 213, true},   {"MLST", 213, false},
    };
    for (const Case& c : cases) EXPECT_EQ(ftps::can_answer(c.verb, c.code), c.fits) << c.verb << ' ' << c.code;
}

// After a transfer's final reply, a second one about it (a refusal after
// the 226) in front of SIZE's answer is dropped, whatever its code.
class LateReply : public Engine, public testing::WithParamInterface<const char*> {};

TEST_P(LateReply, AfterTheStoreIsDroppedNotTakenForSizesAnswer) {
    ctl().send("STOR", "f");
    reply("150 go\r\n226 done\r\n");
    EXPECT_EQ(ctl().next(soon())->code, 150);
    EXPECT_EQ(ctl().answer(soon()).code, 226);
    ctl().send("SIZE", "f");
    reply(std::string(GetParam()) + " Error writing file\r\n150 again\r\n213 1500000\r\n");
    const ftps::Reply size = ctl().answer(soon());
    EXPECT_EQ(size.code, 213);
    EXPECT_EQ(size.lines.back(), "213 1500000");
}

INSTANTIATE_TEST_SUITE_P(Codes, LateReply, testing::Values("452", "426", "552", "226", "125"));

TEST_F(Engine, AReplyThatFitsNoCommandPutsTheConnectionOutOfStep) {
    struct Case {
        const char* verb;
        const char* line;  // no transfer has ended: nothing is late
    };
    for (const Case& c : {Case{"SIZE", "452 Error writing file"}, Case{"SIZE", "200 NOOP ok"},
                          Case{"CWD", "150 Opening"}, Case{"FEAT", "213 1"}}) {
        SetUp();
        ctl().send(c.verb, "x");
        reply(std::string(c.line) + "\r\n");
        EXPECT_THROW(ctl().answer(soon()), OutOfStep) << c.verb << ": " << c.line;
        EXPECT_TRUE(ctl().out_of_step());
        // Nothing more goes out: no reply could be tied to it.
        received();
        EXPECT_THROW(ctl().send("NOOP"), OutOfStep);
        ctl().quit(soon());
        EXPECT_EQ(received(), "") << "QUIT sent out of step";
    }
}

TEST_F(Engine, A421AnswersAnyCommand) {
    ctl().send("SIZE", "f");
    reply("421 Closing\r\n");
    EXPECT_EQ(ctl().answer(soon()).code, 421);
}

TEST_F(Engine, UnaskedRepliesAreDroppedBeforeTheNextCommand) {
    reply("226 stray\r\n");
    ctl().send("TYPE", "I");
    reply("200 ok\r\n");
    EXPECT_EQ(ctl().answer(soon()).code, 200);

    reply("421 Timeout\r\n");
    EXPECT_THROW(ctl().send("TYPE", "I"), ReplyError);
}

TEST_F(Engine, PreliminaryRepliesAnswerOnlyTransfersAndNeverExtendAWait) {
    // A listing whose final reply came, then 150 lines trickling while the
    // next command waits for an answer that never comes.
    ctl().send("NLST", "f");
    reply("150 here\r\n226 done\r\n");
    EXPECT_EQ(ctl().answer(soon()).code, 226);
    ctl().send("EPSV");
    const auto start = Clock::now();
    const auto deadline = ftps::deadline_after(600ms);
    bool timed_out = false;
    while (!timed_out) {
        reply("150 still here\r\n");
        try {
            if (ctl().next(std::min(deadline, ftps::deadline_after(50ms)))) FAIL() << "a late 150 taken as an answer";
            if (Clock::now() >= deadline) timed_out = true;
        } catch (const TimeoutError&) {
            timed_out = true;
        }
    }
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_THROW(ctl().answer(ftps::deadline_after(100ms)), TimeoutError);
}

TEST_F(Engine, AbandonedTransferLeavesItsLateRepliesDropped) {
    ctl().send("STOR", "f");
    reply("150 go\r\n");
    EXPECT_EQ(ctl().next(soon())->code, 150);
    // The data connection broke: the transfer is given up.
    ctl().abandon();
    EXPECT_EQ(ctl().in_flight(), 0u);
    ctl().send("PBSZ", "0");
    reply("426 aborted\r\n200 PBSZ=0\r\n");
    EXPECT_EQ(ctl().answer(soon()).code, 200);
}

TEST_F(Engine, DrainUntilQuietDropsASecondReplyThatComesLate) {
    ctl().send("RETR", "f");
    reply("150 go\r\n");
    EXPECT_EQ(ctl().next(soon())->code, 150);
    received();
    reply("426 broken\r\n");
    ctl().drain_until_quiet();
    ctl().send("TYPE", "I");
    EXPECT_EQ(received(), "TYPE I\r\n");
    reply("200 ok\r\n");
    EXPECT_EQ(ctl().answer(soon()).code, 200);
}

// The server's side sending one line for ever, as fast as the socket takes
// it, from a thread of its own. It gives up after kFloodCap, so that a wait
// without an end fails the test instead of holding it.
class Flood {
public:
    static constexpr auto kFloodCap = 10s;

    Flood(int fd, std::string line) : fd_(fd), line_(std::move(line)) {
        // Room for far more than the client reads between two sends: the
        // socket is never empty once the flood has begun.
        const int room = 4 * 1024 * 1024;
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        thread_ = std::thread([this] { run(); });
        while (!started_) std::this_thread::sleep_for(1ms);
    }
    ~Flood() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        const auto cap = Clock::now() + kFloodCap;
        // Whole lines, so that a send may start at any line's offset in it.
        std::string lines;
        while (lines.size() < 256 * 1024) lines += line_;
        std::size_t at = 0;  // where in a line the stream stands
        while (!stop_ && Clock::now() < cap) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 10) != 1) continue;
            const ssize_t n = ::send(fd_, lines.data() + at, lines.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) return;
            if (n <= 0) continue;
            at = (at + static_cast<std::size_t>(n)) % line_.size();
            started_ = true;
        }
    }

    int fd_;
    std::string line_;
    std::atomic<bool> started_ = false;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// Each wait ends by its own bound however fast the lines come: unasked or
// late ones put the connection out of step, a transfer's own 1xx run into
// the time-out.
TEST_F(Engine, LinesThatNeverStopHoldNoWaitPastItsEnd) {
    using Step = std::function<void()>;
    const Step none = [] {};
    const Step stored = [this] {
        ctl().send("STOR", "f");
        reply("150 go\r\n226 done\r\n");
        EXPECT_EQ(ctl().answer(soon()).code, 226);
    };
    const auto in_flight = [this](Step first, const char* verb) {
        return [this, first, verb] {
            first();
            ctl().send(verb, "f");
        };
    };
    const auto wait = [] { return ftps::deadline_after(300ms); };
    enum class Ends { out_of_step, timed_out, quietly };
    struct Case {
        const char* what;
        Step before;
        const char* line;        // sent for ever from then on
        std::function<void(ControlConnection&)> call;
        Ends ends;
    };
    const Case cases[] = {
        {"unasked, before a command", none, "200 x\r\n",
         [](ControlConnection& c) { c.send("TYPE", "I"); }, Ends::out_of_step},
        {"unasked, before QUIT", none, "200 x\r\n", [&](ControlConnection& c) { c.quit(wait()); },
         Ends::out_of_step},
        {"late, after the 226", stored, "226 again\r\n",
         [&](ControlConnection& c) {
             EXPECT_FALSE(c.drain(wait()));
             EXPECT_TRUE(c.out_of_step());
         },
         Ends::quietly},
        {"late, while SIZE waits", in_flight(stored, "SIZE"), "226 again\r\n",
         [&](ControlConnection& c) { c.answer(wait()); }, Ends::out_of_step},
        {"a transfer's 1xx", in_flight(none, "STOR"), "150 still\r\n",
         [&](ControlConnection& c) {
             EXPECT_FALSE(c.next_final(wait()));
             c.answer(wait());
         },
         Ends::timed_out},
        {"the greeting's 120", none, "120 soon\r\n", [&](ControlConnection& c) { c.read_greeting(wait()); },
         Ends::timed_out},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        c.before();
        received();
        const Flood flood(server_.get(), c.line);
        const auto start = Clock::now();
        try {
            c.call(ctl());
            EXPECT_EQ(c.ends, Ends::quietly);
        } catch (const OutOfStep& e) {
            EXPECT_EQ(c.ends, Ends::out_of_step) << e.what();
            EXPECT_NE(std::string(e.what()).find(std::string_view(c.line).substr(0, 5)), std::string::npos);
        } catch (const TimeoutError& e) {
            EXPECT_EQ(c.ends, Ends::timed_out) << e.what();
            EXPECT_EQ(std::string(e.what()), "timed out waiting for the server's reply");
        }
        // The longest wait here is the 2 s of the drain before a command.
        EXPECT_LT(Clock::now() - start, 4s);
        // Nothing went out after unasked replies: no answer could be tied to it.
        if (c.ends == Ends::out_of_step) {
            EXPECT_EQ(received(), "");
        }
    }
}

TEST_F(Engine, GreetingAfter120AndQuitAfterWork) {
    reply("120 soon\r\n220-Welcome\r\n220 ready\r\n");
    ctl().read_greeting(soon());
    ctl().quit(soon());
    EXPECT_EQ(received(), "QUIT\r\n");
}

}  // namespace
