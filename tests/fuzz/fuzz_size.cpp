// Fuzz target: the size in a 213 reply, ftps::parse_size_reply. The input
// is what a server sends; every line of every reply read from it (through
// the client's reply reader) is parsed, and so is the raw input as one
// line. Each result is compared with an independent reading: "213 ", then
// decimal digits that fit in 64 bits, then nothing but spaces.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "reply_stream.hpp"

namespace {

std::optional<std::uint64_t> reference(std::string_view line) {
    if (line.substr(0, 4) != "213 ") return std::nullopt;
    std::string_view digits = line.substr(4);
    const auto last = digits.find_last_not_of(' ');
    if (last == std::string_view::npos) return std::nullopt;
    digits = digits.substr(0, last + 1);
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::check_parser(data, size, ftps::parse_size_reply, reference);
    return 0;
}
