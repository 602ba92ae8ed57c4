#include "ftps/reply.hpp"

#include <charconv>
#include <limits>

#include "ftps/error.hpp"

namespace ftps {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A short, printable excerpt of server input for error texts.
std::string excerpt(std::string_view s) {
    constexpr std::size_t kMax = 80;
    std::string out;
    for (char c : s.substr(0, kMax)) {
        const auto u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7f) ? '?' : c;
    }
    if (s.size() > kMax) out += "...";
    return out;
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

std::string Reply::text() const {
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty()) out += ' ';
        for (char c : line) {
            const auto u = static_cast<unsigned char>(c);
            out += (u < 0x20 || u == 0x7f) ? '?' : c;
        }
    }
    return out;
}

bool ReplyParser::feed(std::string_view line) {
    if (line.size() > kMaxReplyLineLength) throw Error("reply line from server is too long");
    if (line.find('\0') != std::string_view::npos) malformed("reply (NUL byte)", line);

    if (reply_.lines.empty()) {
        const bool coded = line.size() >= 3 && line[0] >= '1' && line[0] <= '5' &&
                           is_digit(line[1]) && is_digit(line[2]);
        if (!coded || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) malformed("reply", line);
        reply_.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        multiline_ = line.size() > 3 && line[3] == '-';
        reply_.lines.emplace_back(line);
        complete_ = !multiline_;
        return complete_;
    }

    // Inside a multi-line reply only "<same code> " (or the bare code)
    // ends it; other lines, even ones that start with digits, are text.
    if (reply_.lines.size() >= kMaxReplyLines) throw Error("multi-line reply from server is too long");
    reply_.lines.emplace_back(line);
    const std::string_view first = reply_.lines.front();
    complete_ = line.size() >= 3 && line.substr(0, 3) == first.substr(0, 3) &&
                (line.size() == 3 || line[3] == ' ');
    return complete_;
}

Reply ReplyParser::take() {
    Reply out = std::move(reply_);
    reply_ = Reply{};
    multiline_ = false;
    complete_ = false;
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
