// FTP replies: assembly, shown text, refusals of plain data or restarts,
// and the EPSV, PASV and SIZE parsers.
#include <gtest/gtest.h>

#include <cstdlib>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ftps/client.hpp"
#include "ftps/error.hpp"
#include "ftps/reply.hpp"

namespace {

using ftps::Error;
using ftps::ReplyParser;

// Feeds literal server replies to the parser and to the functions that read finished replies, and
// compares the results with expected values. Lines go in one at a time through feed(), which
// returns true on the line that completes a reply; take() then hands over the code with the lines
// and leaves the parser ready for the next reply. The later tests build ftps::Reply values
// directly or pass single lines to the port and size parsers, so they need no connection. Bad
// input is expected to throw Error, except in directory_of(), which answers with an empty
// optional.
struct ReplyCase {
    const char* name;
    std::vector<std::string> lines;  // fed in order; the last completes the reply
    int code;
};

// GoogleTest finds this overload through the argument's namespace when it prints a parameter.
// Without it a failing case would be shown as a dump of its bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReplyParserCompletes : public testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyParserCompletes, AssemblesWholeReply) {
    const ReplyCase& c = GetParam();
    ReplyParser parser;
    // Every line but the last must leave the reply open. A one-line reply such as "226" skips the
    // loop and goes straight to the assertion below.
    for (std::size_t i = 0; i + 1 < c.lines.size(); ++i) {
        EXPECT_FALSE(parser.feed(c.lines[i])) << "reply ended early at line " << i;
    }
    // Fatal on failure, because take() is meaningful only once a reply is complete.
    ASSERT_TRUE(parser.feed(c.lines.back()));
    const ftps::Reply reply = parser.take();
    EXPECT_EQ(reply.code, c.code);
    // The lines come back exactly as fed, with their codes and separators still in front.
    EXPECT_EQ(reply.lines, c.lines);
}

// In "inner_digits" the reply opened by "211-" runs on past "2110 nor this", whose fourth
// character is a digit and not a space, and closes at "211 End". The row names become parts of
// test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyParserCompletes,
    testing::Values(
        ReplyCase{"single", {"220 Service ready"}, 220},
        ReplyCase{"bare_code", {"226"}, 226},
        ReplyCase{"multi_line", {"220-Welcome", "220-Second line", "220 Ready"}, 220},
        // Inner lines that start with digits, even another code or the same
        // code followed by '-', do not end the reply.
        ReplyCase{"inner_digits",
                  {"211-Features:", "123 not the end", "211-still inside", "2110 nor this", "211 End"},
                  211},
        ReplyCase{"inner_other_code", {"230-Hello", "530 text only", "230 Logged in"}, 230},
        ReplyCase{"bare_code_ends_multi", {"250-Begin", "250"}, 250}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// One parser serves a whole session, so take() has to clear both the code and the collected lines.
TEST(ReplyParser, IsReadyForTheNextReplyAfterTake) {
    ReplyParser parser;
    ASSERT_TRUE(parser.feed("331 Password required"));
    EXPECT_EQ(parser.take().code, 331);
    EXPECT_FALSE(parser.feed("230-Welcome"));
    ASSERT_TRUE(parser.feed("230 Logged in"));
    const ftps::Reply reply = parser.take();
    EXPECT_EQ(reply.code, 230);
    // A count of three would mean that the 331 line was still held.
    EXPECT_EQ(reply.lines.size(), 2u);
}

TEST(ReplyParser, RejectsMalformedFirstLines) {
    // The rows cover too few digits, a non-digit in the code, a missing separator, a first digit
    // of 6 or 0, an embedded NUL and leading spaces. The NUL row gives its length, 7, because a
    // string built from the bare literal would stop at "220 a".
    const std::vector<std::string> bad = {
        "",        "22",           "abc Hello", "2a0 Hello", "220Hello", "620 Out of range",
        "020 Low", std::string("220 a\0b", 7), "  220 Indented",
    };
    for (const auto& line : bad) {
        // A new parser for each line, so that nothing left by one rejected line can affect the
        // next.
        ReplyParser parser;
        EXPECT_THROW(parser.feed(line), Error) << "accepted: " << line;
    }
}

TEST(ReplyParser, BoundsLineLengthAndLineCount) {
    ReplyParser parser;
    // The code and its space add four characters, which puts the line four over the limit.
    EXPECT_THROW(parser.feed("220 " + std::string(ftps::kMaxReplyLineLength, 'x')), Error);

    ReplyParser endless;
    ASSERT_FALSE(endless.feed("220-Start"));
    // With the opening line, up to kMaxReplyLines + 2 lines are offered. The test asks only that
    // one of them throws, not which.
    EXPECT_THROW(
        {
            for (std::size_t i = 0; i < ftps::kMaxReplyLines + 1; ++i) endless.feed("more");
        },
        Error);
}

TEST(Reply, TextIsOneLineWithoutControlCharacters) {
    // The two lines are joined by one space, both codes stay, and the escape character turns into
    // a single '?'.
    ftps::Reply reply{550, {"550-No such file", "550 \x1b[31mend"}};
    EXPECT_EQ(reply.text(), "550-No such file 550 ?[31mend");
    EXPECT_TRUE(reply.refused());
    // The extra parentheses are needed: the preprocessor would otherwise split the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ((ftps::Reply{550, {"550 Failed to change directory."}}).text(),
              "550 Failed to change directory.");
}

TEST(Reply, TextReplacesC1ControlsAndKeepsOtherUtf8) {
    struct Case {
        const char* line;
        const char* shown;
    };
    // Some literals are split because a hex escape takes in every hex digit that follows: "\x9b31"
    // would be one escape, not a byte followed by "31". U+0080 and U+009F are the two ends of the
    // replaced range, and U+00A0 just past it is kept. In the surrogate row only 0x80 is replaced,
    // since 0xED and 0xA0 lie outside 0x80-0x9F.
    const Case cases[] = {
        // CSI and OSC written as U+009B and U+009D in UTF-8: one '?' each.
        {"550 \xc2\x9b" "31mred\xc2\x9d" "0;x\x07", "550 ?31mred?0;x?"},
        {"550 \xc2\x80 \xc2\x9f \xc2\xa0", "550 ? ? \xc2\xa0"},
        // Raw C1 bytes outside any UTF-8 sequence, alone or after a lead
        // byte that they cannot continue.
        {"550 \x9b" "31m \x85 \xe2\x9b", "550 ?31m ? \xe2?"},
        // Well-formed UTF-8, with continuation bytes in 0x80-0x9F.
        {"550 caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", "550 caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80"},
        // Overlong and surrogate forms are not well-formed: their C1-range
        // bytes become '?'.
        {"550 \xc0\x9b \xed\xa0\x80", "550 \xc0? \xed\xa0?"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ((ftps::Reply{550, {c.line}}).text(), c.shown) << c.line;
    }
}

TEST(Reply, LongTextIsCutAtACharacterBoundaryAndMarked) {
    // 1000 lines of 8 KiB: what a hostile server may send within the bounds.
    const ftps::Reply flood{451, std::vector<std::string>(ftps::kMaxReplyLines, "451-" + std::string(8000, 'x'))};
    const std::string shown = flood.text();
    // The marker counts towards the limit, and one-byte characters let the cut fill it exactly.
    EXPECT_EQ(shown.size(), ftps::kMaxShownReplyLength);
    EXPECT_EQ(shown.substr(0, 8), "451-xxxx");
    EXPECT_EQ(shown.substr(shown.size() - 6), " [...]");

    // Two-byte characters straddling the cut: none is split.
    const ftps::Reply utf8{550, {"550 " + [] {
                                      std::string s;
                                      // 400 characters of two bytes each, so 804 bytes with the
                                      // code.
                                      for (int i = 0; i < 400; ++i) s += "\xc3\xa9";
                                      return s;
                                  }()}};
    const std::string cut = utf8.text();
    // Not an equality: a cut that would fall inside a character has to move back and leaves a byte
    // unused.
    EXPECT_LE(cut.size(), ftps::kMaxShownReplyLength);
    EXPECT_EQ(cut.substr(cut.size() - 6), " [...]");
    // Takes off the four bytes of "550 " and the six of the marker. What remains must be whole
    // two-byte characters, hence the even size.
    const std::string body = cut.substr(4, cut.size() - 4 - 6);
    EXPECT_EQ(body.size() % 2, 0u);
    EXPECT_EQ(body.substr(body.size() - 2), "\xc3\xa9");

    // Exactly at the limit nothing is cut.
    const std::string full = "226 " + std::string(ftps::kMaxShownReplyLength - 4, 'y');
    EXPECT_EQ((ftps::Reply{226, {full}}).text(), full);
}

TEST(Reply, RefusalsOfPlainData) {
    struct Case {
        int code;
        const char* line;
        bool refuses_plain;
        // Rows that leave this out pass an empty argument.
        const char* argument = "";
    };
    // The code alone does not settle it: 550 counts when its words speak of TLS, while 522 does
    // not when it lists network protocols. The 534 row counts without naming TLS. In the "tls.txt"
    // row the file name is discounted, but "TLS required" remains.
    const Case cases[] = {
        {522, "522 Data connections must be encrypted.", true},
        {522, "522 SSL/TLS required on the data channel", true},
        {521, "521 Data connection cannot be opened with this PROT setting.", true},
        {550, "550 SSL/TLS required on the data channel.", true},
        {534, "534 Request denied for policy reasons.", true},
        {425, "425 TLS session of data connection not resumed.", true},
        {550, "550 data.bin: Permission denied", false},
        {553, "553 Could not create file.", false},
        {451, "451 Failure writing to local file.", false},
        {500, "500 Unknown protocol command EPSV", false},  // "protocol" is not PROT
        {150, "150 Ok to send data over TLS.", false},      // not a refusal at all
        // Words in the argument the server quotes are not the server's.
        {550, "550 ssl-notes.txt: Permission denied", false, "ssl-notes.txt"},
        {553, "553 Could not create TLS.bin.", false, "TLS.bin"},
        {550, "550 tls.txt: TLS required on the data channel", true, "tls.txt"},
        // RFC 2428: EPSV's network protocol is not supported; PASV is.
        {522, "522 Network protocol not supported, use (1)", false},
        {522, "522 Extended Passive Mode not supported, use (1,2)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ftps::refuses_plain_data(ftps::Reply{c.code, {c.line}}, c.argument), c.refuses_plain)
            << c.line;
    }
}

TEST(Reply, EpsvNamesOtherNetworkProtocols) {
    EXPECT_TRUE(ftps::names_network_protocols({522, {"522 Network protocol not supported, use (1)"}}));
    EXPECT_TRUE(ftps::names_network_protocols({522, {"522 use (1,2)"}}));
    EXPECT_FALSE(ftps::names_network_protocols({522, {"522 Data connections must be encrypted."}}));
    // Parentheses alone are not enough; they must hold protocol numbers.
    EXPECT_FALSE(ftps::names_network_protocols({522, {"522 SSL/TLS required on the data channel (PROT P)"}}));
    // The same words under another code do not count.
    EXPECT_FALSE(ftps::names_network_protocols({500, {"500 Network protocol not supported, use (1)"}}));
}

TEST(PassiveReplies, EpsvPort) {
    EXPECT_EQ(ftps::parse_epsv_port("229 Entering Extended Passive Mode (|||6446|)"), 6446);
    // The delimiter need not be '|', but all four must be the same character.
    EXPECT_EQ(ftps::parse_epsv_port("229 ok (!!!65535!)"), 65535);
    // Ports 0 and 65536 lie just outside the range, and the twenty-digit number overflows even 64
    // bits.
    for (const char* bad : {"229 Entering Extended Passive Mode", "229 (|||0|)", "229 (|||65536|)",
                            "229 (||6446|)", "229 (|||6446)", "229 (|||abc|)", "229 (|!|6446|)",
                            "229 (|||6446!)", "229 (|||99999999999999999999|)", "229 (|||"}) {
        EXPECT_THROW(ftps::parse_epsv_port(bad), Error) << bad;
    }
}

TEST(PassiveReplies, PasvPortIgnoresTheAddress) {
    // The last two numbers are the high and low bytes of the port: 39 * 256 + 16 = 10000.
    EXPECT_EQ(ftps::parse_pasv_port("227 Entering Passive Mode (127,0,0,2,39,16)."), 39 * 256 + 16);
    EXPECT_EQ(ftps::parse_pasv_port("227 =10,1,2,3,4,5"), 4 * 256 + 5);
    // The address is not used, yet its numbers are still checked: 300 is refused. The pair 0,0
    // would give port 0.
    for (const char* bad : {"227 Entering Passive Mode", "227 (127,0,0,1,39)", "227 (127,0,0,1,256,1)",
                            "227 (127,0,0,1,0,0)", "227 (300,0,0,1,1,1)", "227 (127,0,0,1,1;1)",
                            "227 (127,0,0,1,,1)", "227"}) {
        EXPECT_THROW(ftps::parse_pasv_port(bad), Error) << bad;
    }
}

TEST(SizeReply, ParsesSixtyFourBitSizes) {
    EXPECT_EQ(ftps::parse_size_reply("213 0"), 0u);
    EXPECT_EQ(ftps::parse_size_reply("213 1234 "), 1234u);
    // 5 GiB, which does not fit in 32 bits.
    EXPECT_EQ(ftps::parse_size_reply("213 5368709120"), 5368709120u);
    EXPECT_EQ(ftps::parse_size_reply("213 18446744073709551615"), 18446744073709551615u);
    // 18446744073709551616 is one more than the largest 64-bit value. A trailing space is accepted
    // above, but a second number is not.
    for (const char* bad : {"213 ", "213 -1", "213 +5", "213 12ab", "213 18446744073709551616", "213 1 2",
                            "213-12", "550 12"}) {
        EXPECT_THROW(ftps::parse_size_reply(bad), Error) << bad;
    }
}

TEST(PwdReply, NamesTheDirectoryWithDoubledQuotesUndone) {
    // A doubled quote stands for one quote and does not close the name, so "/x" followed by three
    // quotes gives /x and a quote, while "/unclosed" followed by two never ends.
    const struct {
        ftps::Reply reply;
        std::optional<std::string> dir;
    } cases[] = {
        {{257, {"257 \"/home/u/ftp-download/tarnwick\" is the current directory."}}, "/home/u/ftp-download/tarnwick"},
        {{257, {"257 \"/a \"\"b\"\" c\" is current."}}, "/a \"b\" c"},
        {{257, {"257 \"/x\"\"\""}}, "/x\""},
        {{257, {"257-\"/multi\"", "257 end"}}, "/multi"},
        // None named, or none to be shown or sent as it is.
        {{257, {"257 /no/quotes is current."}}, std::nullopt},
        {{257, {"257 \"/unclosed"}}, std::nullopt},
        {{257, {"257 \"/unclosed\"\""}}, std::nullopt},
        {{257, {"257 \"\" is current."}}, std::nullopt},
        {{257, {"257 \"/a\x1b[2Jb\""}}, std::nullopt},
        {{257, {"257 \"/a\xc2\x9b" "b\""}}, std::nullopt},
        {{257, {"257 \"/" + std::string(600, 'd') + "\""}}, std::nullopt},
        {{250, {"250 \"/home/u\""}}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ftps::Client::directory_of(c.reply), c.dir) << c.reply.lines.front();
    }
}

TEST(CommandArgument, RefusesLineBreaksAndNul) {
    for (const std::string& ok : std::vector<std::string>{"", "file name.txt", "ünïcode", "-dash", "tab\there"}) {
        EXPECT_NO_THROW(ftps::check_argument("STOR", ok)) << ok;
    }
    // Commands end at a line break, so "a\r\nDELE x" would reach the server as two commands. The
    // NUL row gives its length to keep the bytes after the NUL.
    for (const std::string& bad : std::vector<std::string>{std::string("a\r\nDELE x"), std::string("a\nb"), std::string("a\rb"),
                                  std::string("a\0b", 3), std::string("end\n")}) {
        EXPECT_THROW(ftps::check_argument("STOR", bad), Error);
    }
}

TEST(CommandArgument, ErrorNeverContainsTheArgument) {
    try {
        // The line break forces the refusal; the message must then name the command but not repeat
        // the password.
        ftps::check_argument("PASS", "secret\r\npw");
        FAIL() << "not refused";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("PASS"), std::string::npos);
    }
}

}  // namespace
