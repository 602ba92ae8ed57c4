// Replies of a broken or hostile server, read by the client's own control
// connection (ftps::ControlConnection over a socketpair), then by the
// reply-specific parser where the client uses one. Each must end in a clear ftps::Error, never in a crash, unbounded
// memory or a wrong port or size.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "ftps/control_connection.hpp"
#include "ftps/error.hpp"
#include "ftps/line_reader.hpp"
#include "ftps/reply.hpp"

namespace {

using ftps::Error;
using ftps::LineReader;
using ftps::ReplyParser;

constexpr std::size_t kClientBlock = 4096;  // what the control connection receives at most at once

// What the client does with the reply it is waiting for.
enum class Answer { greeting, epsv, pasv, size };

// Runs stream through the client's control connection, as the server's
// answer to the command that answer stands for (or as its greeting), then
// the reply-specific parser. The stream ends with the connection.
void handle(const std::string& stream, Answer answer) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    ftps::UniqueFd server(fds[1]);
    // The server answers once the command is in, so that nothing passes
    // for an unasked reply; a client that gives up closes its end, which
    // ends the writes.
    std::thread writer([&server, &stream, answer] {
        if (answer != Answer::greeting) {
            char c = 0;
            while (::recv(server.get(), &c, 1, 0) == 1 && c != '\n') {
            }
        }
        std::string_view rest(stream);
        while (!rest.empty()) {
            const ssize_t n = ::send(server.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::shutdown(server.get(), SHUT_WR);
    });
    struct Join {
        std::thread& t;
        std::optional<ftps::ControlConnection>& ctl;
        ~Join() {
            ctl.reset();
            t.join();
        }
    };
    std::optional<ftps::ControlConnection> ctl;
    ctl.emplace(ftps::UniqueFd(fds[0]), std::chrono::seconds(5));
    const Join join{writer, ctl};
    const ftps::Deadline deadline = ftps::deadline_after(std::chrono::seconds(5));
    if (answer == Answer::greeting) {
        ctl->read_greeting(deadline);
        return;
    }
    const char* verb = answer == Answer::epsv ? "EPSV" : answer == Answer::pasv ? "PASV" : "SIZE";
    ctl->send(verb, answer == Answer::size ? "f" : "");
    const ftps::Reply reply = ctl->answer(deadline);
    switch (answer) {
        case Answer::greeting:
            break;
        case Answer::epsv:
            ftps::parse_epsv_port(reply.lines.back());
            break;
        case Answer::pasv:
            ftps::parse_pasv_port(reply.lines.back());
            break;
        case Answer::size:
            ftps::parse_size_reply(reply.lines.back());
            break;
    }
}

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

struct HostileCase {
    const char* name;
    std::string stream;
    Answer answer;
    const char* error;  // part of the expected error text
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileReply : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileReply, IsRejectedWithAClearError) {
    const HostileCase& c = GetParam();
    try {
        handle(c.stream, c.answer);
        FAIL() << "accepted";
    } catch (const Error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(c.error), std::string::npos) << what;
        // Error texts reach the terminal: no server bytes may control it.
        for (char ch : what) {
            const auto u = static_cast<unsigned char>(ch);
            EXPECT_TRUE(u >= 0x20 && u != 0x7f) << "control character " << int(u) << " in: " << what;
        }
        EXPECT_LE(what.size(), 200u) << what;
    }
}

const std::string kMiB(1024 * 1024, 'x');
const std::string kNul(1, '\0');

INSTANTIATE_TEST_SUITE_P(
    Replies, HostileReply,
    testing::Values(
        // Bounded reading.
        HostileCase{"line_of_1MiB_without_line_end", "220 " + kMiB, Answer::greeting, "too long"},
        HostileCase{"line_of_1MiB_with_line_end", "220 " + kMiB + "\r\n", Answer::greeting, "too long"},
        HostileCase{"line_just_over_the_bound",
                    "220 " + std::string(ftps::kMaxReplyLineLength - 3, 'x') + "\r\n", Answer::greeting,
                    "too long"},
        HostileCase{"long_line_inside_multi_line",
                    "220-Welcome\r\n " + std::string(ftps::kMaxReplyLineLength, 'x') + "\n220 Ready\r\n",
                    Answer::greeting, "too long"},
        HostileCase{"multi_line_never_ends", "220-Welcome\r\n" + repeat("220-more\r\n", 2 * ftps::kMaxReplyLines),
                    Answer::greeting, "multi-line reply from server is too long"},
        HostileCase{"multi_line_of_empty_lines", "220-Welcome\r\n" + repeat("\r\n", 2 * ftps::kMaxReplyLines),
                    Answer::greeting, "multi-line reply from server is too long"},
        HostileCase{"multi_line_only_near_endings",
                    "220-Welcome\r\n220-a\r\n2200 b\r\n220x\r\n 220 c\r\n221 d\r\n220\t\r\n", Answer::greeting,
                    "connection closed"},
        // 227: numbers over 255, missing or malformed fields.
        HostileCase{"pasv_p2_over_255", "227 Entering Passive Mode (127,0,0,1,1,256).\r\n", Answer::pasv,
                    "malformed PASV reply"},
        HostileCase{"pasv_h3_over_255", "227 Entering Passive Mode (127,0,256,1,39,16)\r\n", Answer::pasv,
                    "malformed PASV reply"},
        HostileCase{"pasv_h4_three_digits_over_255", "227 Entering Passive Mode (127,0,0,999,39,16)\r\n",
                    Answer::pasv, "malformed PASV reply"},
        HostileCase{"pasv_four_digits", "227 Entering Passive Mode (127,0,0,1,1000,1)\r\n", Answer::pasv,
                    "malformed PASV reply"},
        HostileCase{"pasv_leading_zero_fourth_digit", "227 Entering Passive Mode (127,0,0,1,0039,16)\r\n",
                    Answer::pasv, "malformed PASV reply"},
        HostileCase{"pasv_overflowing_number", "227 Entering Passive Mode (127,0,0,1,4294967335,16)\r\n",
                    Answer::pasv, "malformed PASV reply"},
        HostileCase{"pasv_negative_port_byte", "227 Entering Passive Mode (127,0,0,1,-1,16)\r\n", Answer::pasv,
                    "malformed PASV reply"},
        HostileCase{"pasv_last_field_missing", "227 Entering Passive Mode (127,0,0,1,39,)\r\n", Answer::pasv,
                    "malformed PASV reply"},
        HostileCase{"pasv_first_field_missing", "227 Entering Passive Mode (,0,0,1,39,16)\r\n", Answer::pasv,
                    "malformed PASV reply"},
        HostileCase{"pasv_empty_parentheses", "227 Entering Passive Mode ()\r\n", Answer::pasv,
                    "malformed PASV reply"},
        HostileCase{"pasv_address_and_port_form", "227 Entering Passive Mode (127.0.0.1:10021)\r\n",
                    Answer::pasv, "malformed PASV reply"},
        // 229: delimiters missing, port 0 or over 65535.
        HostileCase{"epsv_no_delimiters", "229 Entering Extended Passive Mode (6446)\r\n", Answer::epsv,
                    "malformed EPSV reply"},
        HostileCase{"epsv_no_parentheses", "229 Entering Extended Passive Mode |||6446|\r\n", Answer::epsv,
                    "malformed EPSV reply"},
        HostileCase{"epsv_no_closing_parenthesis", "229 Entering Extended Passive Mode (|||6446|\r\n",
                    Answer::epsv, "malformed EPSV reply"},
        HostileCase{"epsv_space_delimiter", "229 Entering Extended Passive Mode (   6446 )\r\n", Answer::epsv,
                    "malformed EPSV reply"},
        HostileCase{"epsv_delete_delimiter", "229 Entering Extended Passive Mode (\x7f\x7f\x7f" "6446\x7f)\r\n",
                    Answer::epsv, "malformed EPSV reply"},
        HostileCase{"epsv_port_zero_padded", "229 Entering Extended Passive Mode (|||00000|)\r\n", Answer::epsv,
                    "malformed EPSV reply"},
        HostileCase{"epsv_port_six_digits", "229 Entering Extended Passive Mode (|||100000|)\r\n", Answer::epsv,
                    "malformed EPSV reply"},
        HostileCase{"epsv_port_wraps_32_bits", "229 Entering Extended Passive Mode (|||4294967297|)\r\n",
                    Answer::epsv, "malformed EPSV reply"},
        HostileCase{"epsv_negative_port", "229 Entering Extended Passive Mode (|||-1|)\r\n", Answer::epsv,
                    "malformed EPSV reply"},
        HostileCase{"epsv_signed_port", "229 Entering Extended Passive Mode (|||+80|)\r\n", Answer::epsv,
                    "malformed EPSV reply"},
        HostileCase{"epsv_empty_port", "229 Entering Extended Passive Mode (||||)\r\n", Answer::epsv,
                    "malformed EPSV reply"},
        // 213: negative, non-numeric, over 64 bits.
        HostileCase{"size_negative_zero", "213 -0\r\n", Answer::size, "malformed SIZE reply"},
        HostileCase{"size_hexadecimal", "213 0x10\r\n", Answer::size, "malformed SIZE reply"},
        HostileCase{"size_exponent", "213 1e3\r\n", Answer::size, "malformed SIZE reply"},
        HostileCase{"size_fraction", "213 1.5\r\n", Answer::size, "malformed SIZE reply"},
        HostileCase{"size_word", "213 unknown\r\n", Answer::size, "malformed SIZE reply"},
        HostileCase{"size_far_over_64_bits", "213 123456789012345678901234567890\r\n", Answer::size,
                    "malformed SIZE reply"},
        HostileCase{"size_trailing_tab", "213 1234\t\r\n", Answer::size, "malformed SIZE reply"},
        // NUL bytes anywhere in a reply.
        HostileCase{"nul_at_line_end", "220 Ready" + kNul + "\r\n", Answer::greeting, "NUL byte"},
        HostileCase{"nul_first", kNul + "220 Ready\r\n", Answer::greeting, "NUL byte"},
        HostileCase{"nul_only", kNul + "\r\n", Answer::greeting, "NUL byte"},
        HostileCase{"nul_in_continuation_line", "220-Welcome\r\n  text" + kNul + "text\r\n220 Ready\r\n",
                    Answer::greeting, "NUL byte"},
        HostileCase{"nul_in_last_line", "220-Welcome\r\n220 Re" + kNul + "ady\r\n", Answer::greeting,
                    "NUL byte"},
        HostileCase{"nul_after_size", "213 1234" + kNul + "\r\n", Answer::size, "NUL byte"},
        HostileCase{"nul_after_epsv_port", "229 Entering Extended Passive Mode (|||6446|)" + kNul + "\r\n",
                    Answer::epsv, "NUL byte"},
        HostileCase{"nul_and_escape_sequence", "220 \x1b[2J" + kNul + "\x1b]0;title\a\r\n", Answer::greeting,
                    "NUL byte"}),
    [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// An endless line must fail after a bounded amount of input, without
// waiting for the rest: the reader keeps at most one line's bound (and its
// CR) plus the last block received.
TEST(LineReader, GivesUpOnAnEndlessLineAfterBoundedInput) {
    LineReader reader;
    const std::string block(kClientBlock, 'x');
    std::size_t appended = 0;
    try {
        while (appended < kMiB.size()) {
            reader.append(block);
            appended += block.size();
            ASSERT_FALSE(reader.next_line().has_value());
            ASSERT_LE(reader.buffered(), ftps::kMaxReplyLineLength + 1);
        }
        FAIL() << "1 MiB without a line end was accepted";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("too long"), std::string::npos) << e.what();
    }
    EXPECT_LE(appended, ftps::kMaxReplyLineLength + 1 + kClientBlock);
}

// How the stream happens to be cut into blocks must not change which lines
// come out or whether a line is too long.
struct SplitCase {
    const char* name;
    std::string stream;
    std::vector<std::string> lines;  // empty: too long
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class LineReaderSplits : public testing::TestWithParam<SplitCase> {};

// Lines from stream delivered in the given blocks (the last one repeated
// until the stream is used up); nothing when a line is too long.
std::optional<std::vector<std::string>> split(std::string_view stream, std::vector<std::size_t> blocks) {
    LineReader reader;
    std::vector<std::string> lines;
    try {
        for (std::size_t i = 0; !stream.empty(); ++i) {
            const std::size_t n = std::min(blocks[std::min(i, blocks.size() - 1)], stream.size());
            reader.append(stream.substr(0, n));
            stream.remove_prefix(n);
            while (auto line = reader.next_line()) lines.push_back(*line);
        }
    } catch (const Error&) {
        return std::nullopt;
    }
    EXPECT_EQ(reader.buffered(), 0u);
    return lines;
}

TEST_P(LineReaderSplits, SameLinesForEveryCut) {
    const SplitCase& c = GetParam();
    const std::optional<std::vector<std::string>> expected =
        c.lines.empty() ? std::nullopt : std::optional(c.lines);
    const std::size_t size = c.stream.size();
    std::vector<std::vector<std::size_t>> cuts = {{size}, {1}, {2}, {3}, {7}, {kClientBlock}};
    // Two blocks, cut around the line bound and the line end.
    for (std::size_t first : {ftps::kMaxReplyLineLength, ftps::kMaxReplyLineLength + 1,
                              ftps::kMaxReplyLineLength + 2, size - 2, size - 1}) {
        if (first > 0 && first < size) cuts.push_back({first, size});
    }
    for (const auto& blocks : cuts) {
        SCOPED_TRACE("first block " + std::to_string(blocks.front()));
        EXPECT_EQ(split(c.stream, blocks), expected);
    }
}

const std::string kLongest(ftps::kMaxReplyLineLength, 'y');

INSTANTIATE_TEST_SUITE_P(
    Streams, LineReaderSplits,
    testing::Values(
        SplitCase{"crlf_and_lf", "220-a\r\nb\n220 c\r\n", {"220-a", "b", "220 c"}},
        SplitCase{"empty_lines", "\r\n\n\r\n", {"", "", ""}},
        // Only a CR right before the LF belongs to the line end.
        SplitCase{"stray_cr_kept", "a\rb\r\r\n\rc\n", {"a\rb\r", "\rc"}},
        SplitCase{"longest_line_crlf", kLongest + "\r\n220 ok\r\n", {kLongest, "220 ok"}},
        SplitCase{"longest_line_lf", kLongest + "\n", {kLongest}},
        SplitCase{"longest_line_after_another", "220-x\r\n" + kLongest + "\r\n", {"220-x", kLongest}},
        SplitCase{"one_over_crlf", kLongest + "z\r\n", {}},
        SplitCase{"one_over_lf", kLongest + "z\n", {}},
        SplitCase{"one_over_ending_in_cr", kLongest + "\r\r\n", {}}),
    [](const testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

// The client refuses to start TLS when the server sent more than its reply
// to AUTH TLS: that is what buffered() reports.
TEST(LineReader, CountsBytesAfterTheLastLine) {
    LineReader reader;
    reader.append("234 AUTH TLS successful.\r\n");
    ASSERT_EQ(reader.next_line(), "234 AUTH TLS successful.");
    EXPECT_EQ(reader.buffered(), 0u);
    reader.append("234 AUTH TLS successful.\r\n230 Logged in\r");
    ASSERT_EQ(reader.next_line(), "234 AUTH TLS successful.");
    EXPECT_EQ(reader.buffered(), 14u);
    EXPECT_FALSE(reader.next_line().has_value());
    EXPECT_EQ(reader.buffered(), 14u);
}

}  // namespace
