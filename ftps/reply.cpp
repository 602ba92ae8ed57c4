// FTP replies: their assembly from lines, their text as shown, and the
// parsers of the replies the client reads values from.
#include "ftps/reply.hpp"

#include <charconv>
#include <initializer_list>
#include <limits>

#include "ftps/error.hpp"

namespace ftps {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence at the front of s (RFC 3629:
// no overlong forms, no surrogates, nothing past U+10FFFF); 0 if none.
std::size_t utf8_sequence(std::string_view s) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = at(0);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;  // the second byte's range
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (s.size() < length || at(1) < low || at(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if ((at(i) & 0xc0) != 0x80) return 0;
    }
    return length;
}

// Appends s to out with control characters replaced by '?', so that server
// text cannot move the cursor or change the terminal: C0 controls and DEL,
// C1 controls written in UTF-8 (U+0080-U+009F), and bytes 0x80-0x9F that
// are not part of a UTF-8 sequence (which a terminal may take for C1
// controls). Other UTF-8 stays as it is.
void append_printable(std::string& out, std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto u = static_cast<unsigned char>(s[i]);
        if (u < 0x80) {
            out += (u < 0x20 || u == 0x7f) ? '?' : s[i];
            ++i;
            continue;
        }
        const std::size_t length = utf8_sequence(s.substr(i));
        if (length == 0) {
            out += (u <= 0x9f) ? '?' : s[i];
            ++i;
        } else if (length == 2 && u == 0xc2 && static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
            out += '?';
            i += 2;
        } else {
            out.append(s.substr(i, length));
            i += length;
        }
    }
}

// A short, printable excerpt of server input for error texts.
std::string excerpt(std::string_view s) {
    constexpr std::size_t kMax = 80;
    std::string out;
    append_printable(out, s.substr(0, kMax));
    if (s.size() > kMax) out += "...";
    return out;
}

// Whether text holds word as a whole word, ignoring case.
bool has_word(std::string_view text, std::string_view word) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    const auto is_letter = [&](char c) { return lower(c) >= 'a' && lower(c) <= 'z'; };
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        bool match = true;
        for (std::size_t k = 0; k < word.size() && match; ++k) match = lower(text[i + k]) == word[k];
        if (!match) continue;
        const bool starts = i == 0 || !is_letter(text[i - 1]);
        const bool ends = i + word.size() == text.size() || !is_letter(text[i + word.size()]);
        if (starts && ends) return true;
    }
    return false;
}

// Whether the server's own words in reply hold any of words: the lines
// are read with argument, which the server may quote, taken out, since a
// file name such as "ssl-notes.txt" says nothing about what the server
// wants.
bool says_any(const Reply& reply, std::string_view argument, std::initializer_list<std::string_view> words) {
    for (const auto& line : reply.lines) {
        std::string own;
        std::string_view rest(line);
        if (!argument.empty()) {
            for (auto at = rest.find(argument); at != std::string_view::npos; at = rest.find(argument)) {
                own.append(rest.substr(0, at));
                own += ' ';
                rest.remove_prefix(at + argument.size());
            }
        }
        own.append(rest);
        for (const std::string_view word : words) {
            if (has_word(own, word)) return true;
        }
    }
    return false;
}

[[noreturn]] void malformed(std::string_view what, std::string_view line) {
    throw Error("malformed " + std::string(what) + " from server: " + excerpt(line));
}

// Parses a run of decimal digits at the front of s into value; returns the
// number of characters used, 0 when there is no number or it overflows.
template <typename T>
std::size_t parse_number(std::string_view s, T& value) {
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || ptr == s.data()) return 0;
    return static_cast<std::size_t>(ptr - s.data());
}

}  // namespace

void reply_line_too_long() { throw Error("reply line from server is too long"); }

std::string Reply::text() const {
    constexpr std::string_view kCut = " [...]";
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty()) out += ' ';
        append_printable(out, std::string_view(line).substr(0, kMaxShownReplyLength + 1));
        if (out.size() > kMaxShownReplyLength) break;
    }
    if (out.size() <= kMaxShownReplyLength) return out;
    std::size_t keep = kMaxShownReplyLength - kCut.size();
    // Never split a UTF-8 sequence: back up over its continuation bytes.
    while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xc0) == 0x80) --keep;
    out.resize(keep);
    out += kCut;
    return out;
}

bool refuses_plain_data(const Reply& reply, std::string_view argument) {
    if (!reply.refused()) return false;
    if (reply.code == 521 || reply.code == 533 || reply.code == 534) return true;
    if (reply.code == 522) return !names_network_protocols(reply);
    return says_any(reply, argument, {"tls", "ssl", "prot", "protection", "encrypt", "encrypted", "encryption"});
}

bool names_network_protocols(const Reply& reply) {
    if (reply.code != 522) return false;
    // "522 Network protocol not supported, use (1,2)": a list of protocol
    // numbers in parentheses, or the words themselves.
    for (const auto& line : reply.lines) {
        if (has_word(line, "network") && has_word(line, "protocol")) return true;
        const auto open = line.find('(');
        const auto close = open == std::string::npos ? open : line.find(')', open);
        if (close == std::string::npos || close == open + 1) continue;
        const std::string_view inside = std::string_view(line).substr(open + 1, close - open - 1);
        if (inside.find_first_not_of("0123456789,") == std::string_view::npos) return true;
    }
    return false;
}

bool ReplyParser::feed(std::string_view line) {
    check_reply_line_length(line.size());
    if (line.find('\0') != std::string_view::npos) malformed("reply (NUL byte)", line);

    if (reply_.lines.empty()) {
        const bool coded = line.size() >= 3 && line[0] >= '1' && line[0] <= '5' &&
                           is_digit(line[1]) && is_digit(line[2]);
        if (!coded || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) malformed("reply", line);
        reply_.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        reply_.lines.emplace_back(line);
        return line.size() == 3 || line[3] == ' ';
    }

    // Inside a multi-line reply only "<same code> " (or the bare code)
    // ends it; other lines, even ones that start with digits, are text.
    if (reply_.lines.size() >= kMaxReplyLines) throw Error("multi-line reply from server is too long");
    reply_.lines.emplace_back(line);
    const std::string_view first = reply_.lines.front();
    return line.size() >= 3 && line.substr(0, 3) == first.substr(0, 3) && (line.size() == 3 || line[3] == ' ');
}

Reply ReplyParser::take() {
    Reply out = std::move(reply_);
    reply_ = Reply{};
    return out;
}

std::uint16_t parse_epsv_port(std::string_view line) {
    // "(<d><d><d><port><d>)" where <d> is one printable delimiter character.
    const auto open = line.find('(');
    if (open == std::string_view::npos) malformed("EPSV reply", line);
    std::string_view s = line.substr(open + 1);
    if (s.size() < 6) malformed("EPSV reply", line);
    const char d = s[0];
    if (d < 33 || d > 126 || is_digit(d) || s[1] != d || s[2] != d) malformed("EPSV reply", line);
    s.remove_prefix(3);
    unsigned port = 0;
    const std::size_t used = parse_number(s, port);
    if (used == 0 || used > 5 || port == 0 || port > 65535) malformed("EPSV reply", line);
    s.remove_prefix(used);
    if (s.size() < 2 || s[0] != d || s[1] != ')') malformed("EPSV reply", line);
    return static_cast<std::uint16_t>(port);
}

std::uint16_t parse_pasv_port(std::string_view line) {
    // Servers differ on the text around the numbers, so look for the first
    // digit after the reply code and read six comma-separated bytes there.
    std::string_view s = line.size() > 3 ? line.substr(3) : std::string_view{};
    std::size_t start = 0;
    while (start < s.size() && !is_digit(s[start])) ++start;
    s.remove_prefix(start);
    unsigned fields[6] = {};
    for (int i = 0; i < 6; ++i) {
        const std::size_t used = parse_number(s, fields[i]);
        if (used == 0 || used > 3 || fields[i] > 255) malformed("PASV reply", line);
        s.remove_prefix(used);
        if (i < 5) {
            if (s.empty() || s[0] != ',') malformed("PASV reply", line);
            s.remove_prefix(1);
        }
    }
    const unsigned port = fields[4] * 256 + fields[5];
    if (port == 0) malformed("PASV reply", line);
    return static_cast<std::uint16_t>(port);
}

std::uint64_t parse_size_reply(std::string_view line) {
    if (line.size() < 5 || line.substr(0, 4) != "213 ") malformed("SIZE reply", line);
    std::string_view s = line.substr(4);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    std::uint64_t size = 0;
    if (s.empty() || !is_digit(s[0]) || parse_number(s, size) != s.size()) malformed("SIZE reply", line);
    return size;
}

void check_argument(std::string_view verb, std::string_view arg) {
    if (arg.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        throw Error("refusing to send " + std::string(verb) +
                    ": its argument contains a line break or NUL character");
    }
}

}  // namespace ftps
