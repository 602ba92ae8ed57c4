// FTP replies (RFC 959 section 4.2): assembly, shown text, what a refusal
// says, and the parsers of EPSV, PASV and SIZE replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ftps {

// Upper bounds on what a server may send, so that a broken or hostile
// peer cannot make the client grow without limit.
inline constexpr std::size_t kMaxReplyLineLength = 8192;
inline constexpr std::size_t kMaxReplyLines = 1000;
// Longest reply text shown to the user; longer ones are cut, and marked.
inline constexpr std::size_t kMaxShownReplyLength = 512;

// Raises Error for a reply line longer than kMaxReplyLineLength.
[[noreturn]] void reply_line_too_long();
inline void check_reply_line_length(std::size_t length) {
    if (length > kMaxReplyLineLength) reply_line_too_long();
}

// One complete server reply (RFC 959 section 4.2).
struct Reply {
    int code = 0;
    std::vector<std::string> lines;  // as received, without CR LF

    bool preliminary() const { return code / 100 == 1; }
    bool completed() const { return code / 100 == 2; }
    bool refused() const { return code / 100 == 4 || code / 100 == 5; }

    // The reply on one line, printable on a terminal: a multi-line reply
    // has its lines joined with a space; control characters become '?'.
    // At most kMaxShownReplyLength bytes, cut at a character boundary and
    // ending in " [...]" where the reply was longer.
    std::string text() const;
};

// Whether a refusal of a command with argument argument says that the
// server does not take plain data connections: decided by the code first
// (RFC 4217's 521, 522, 533 and 534); for other refusals by the server's
// own words (TLS, SSL, encryption, PROT), read with argument, which the
// server may quote, taken out.
bool refuses_plain_data(const Reply& reply, std::string_view argument = {});

// Whether a reply to EPSV is RFC 2428's "522 Network protocol not
// supported, use (1)": EPSV cannot serve, but PASV can.
bool names_network_protocols(const Reply& reply);

// Assembles replies from lines. Feed each line, without its line end;
// feed() returns true once the reply is complete, then take() hands it
// over and the parser is ready for the next reply. Malformed input
// raises ftps::Error.
class ReplyParser {
public:
    bool feed(std::string_view line);
    Reply take();
    // Whether lines of a reply that is not complete yet have been fed.
    bool in_reply() const { return !reply_.lines.empty(); }
    // The code of that reply (0 where none is under way).
    int code_in_progress() const { return in_reply() ? reply_.code : 0; }

private:
    Reply reply_;
};

// Port from a 229 reply: "229 Entering Extended Passive Mode (|||6446|)".
std::uint16_t parse_epsv_port(std::string_view line);

// Port from a 227 reply: "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)".
// The address in the reply is validated but deliberately not returned:
// data connections always go to the control connection's peer.
std::uint16_t parse_pasv_port(std::string_view line);

// Size from a 213 reply: "213 1234".
std::uint64_t parse_size_reply(std::string_view line);

// Raises unless arg can be sent as a command argument: CR, LF or NUL
// would end the command early and let the rest run as another command.
void check_argument(std::string_view verb, std::string_view arg);

}  // namespace ftps
