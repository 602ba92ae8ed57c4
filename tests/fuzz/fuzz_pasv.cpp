// Fuzz target: the port of a 227 reply, ftps::parse_pasv_port. The input
// is what a server sends; every line of every reply read from it (through
// the client's reply reader) is parsed, and so is the raw input as one
// line. Each result is compared with an independent reading: after the
// reply code, from the first digit on, six comma-separated numbers of one
// to three digits, each at most 255, the last two a non-zero port.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "reply_stream.hpp"

namespace {

bool all_digits(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::optional<std::uint16_t> reference(std::string_view line) {
    if (line.size() <= 3) return std::nullopt;
    std::string_view s = line.substr(3);
    const auto first = s.find_first_of("0123456789");
    if (first == std::string_view::npos) return std::nullopt;
    s.remove_prefix(first);
    unsigned fields[6] = {};
    for (int i = 0; i < 6; ++i) {
        std::string_view field;
        if (i < 5) {
            const auto comma = s.find(',');
            if (comma == std::string_view::npos) return std::nullopt;
            field = s.substr(0, comma);
            s.remove_prefix(comma + 1);
        } else {
            std::size_t n = 0;
            while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
            field = s.substr(0, n);
        }
        if (field.empty() || field.size() > 3 || !all_digits(field)) return std::nullopt;
        for (char c : field) fields[i] = fields[i] * 10 + static_cast<unsigned>(c - '0');
        if (fields[i] > 255) return std::nullopt;
    }
    const unsigned port = fields[4] * 256 + fields[5];
    if (port == 0) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::check_parser(data, size, ftps::parse_pasv_port, reference);
    return 0;
}
