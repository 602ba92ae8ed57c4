// Fuzz target: the port of a 229 reply, ftps::parse_epsv_port. The input
// is what a server sends; every line of every reply read from it (through
// the client's reply reader) is parsed, and so is the raw input as one
// line. Each result is compared with an independent reading of the
// format "(<d><d><d><port><d>)" after the first '('.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "reply_stream.hpp"

namespace {

std::optional<std::uint16_t> reference(std::string_view line) {
    const auto open = line.find('(');
    if (open == std::string_view::npos) return std::nullopt;
    const std::string_view s = line.substr(open + 1);
    if (s.size() < 3) return std::nullopt;
    const char d = s[0];
    const bool printable = d >= '!' && d <= '~';
    const bool digit = d >= '0' && d <= '9';
    if (!printable || digit || s[1] != d || s[2] != d) return std::nullopt;
    const auto close = s.find(d, 3);
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ')') return std::nullopt;
    const std::string_view digits = s.substr(3, close - 3);
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    std::uint32_t port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::check_parser(data, size, ftps::parse_epsv_port, reference);
    return 0;
}
