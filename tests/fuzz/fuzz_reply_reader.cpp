// Fuzz target: the client's reply reader. The input is what a server sends
// on the control connection; it is split into lines by ftps::LineReader
// and assembled into replies by ftps::ReplyParser, the way the client
// reads replies.
//
// Besides crashes and sanitizer reports it checks that
//  - every reply handed out is well formed and within the bounds;
//  - the outcome does not depend on how the stream is cut into blocks:
//    all at once, byte by byte and in pseudo-random blocks must give the
//    same replies and the same error (with the client's line bound and
//    with a small one, so that short inputs reach the bound).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "reply_stream.hpp"

namespace {

constexpr std::size_t kSmallLineBound = 24;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void check_reply(const ftps::Reply& reply, std::size_t max_line) {
    FUZZ_CHECK(reply.code >= 100 && reply.code <= 599);
    FUZZ_CHECK(!reply.lines.empty());
    FUZZ_CHECK(reply.lines.size() <= ftps::kMaxReplyLines);
    for (const auto& line : reply.lines) {
        FUZZ_CHECK(line.size() <= max_line);
        FUZZ_CHECK(line.find('\0') == std::string::npos);
        FUZZ_CHECK(line.find('\n') == std::string::npos);
    }
    const std::string& first = reply.lines.front();
    const std::string& last = reply.lines.back();
    FUZZ_CHECK(first.size() >= 3 && is_digit(first[0]) && is_digit(first[1]) && is_digit(first[2]));
    FUZZ_CHECK((first[0] - '0') * 100 + (first[1] - '0') * 10 + (first[2] - '0') == reply.code);
    if (reply.lines.size() == 1) {
        FUZZ_CHECK(first.size() == 3 || first[3] == ' ');
    } else {
        FUZZ_CHECK(first[3] == '-');
        FUZZ_CHECK(last.compare(0, 3, first, 0, 3) == 0 && (last.size() == 3 || last[3] == ' '));
    }
    for (char c : reply.text()) {
        const auto u = static_cast<unsigned char>(c);
        FUZZ_CHECK(u >= 0x20 && u != 0x7f);
    }
}

// Block sizes from a small generator seeded with the input, so that each
// input also tests one arbitrary cutting of itself.
struct PseudoRandomBlocks {
    std::uint64_t state;
    std::size_t operator()(std::size_t) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return 1 + static_cast<std::size_t>((state >> 33) % 64);
    }
};

std::uint64_t hash(std::string_view s) {
    std::uint64_t h = 1469598103934665603ULL;
    for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view stream(reinterpret_cast<const char*>(data), size);
    for (const std::size_t max_line : {ftps::kMaxReplyLineLength, kSmallLineBound}) {
        const fuzz::StreamOutcome whole = fuzz::read_stream(stream, max_line);
        FUZZ_CHECK(!whole.error.empty());  // every stream ends somehow
        for (const auto& reply : whole.replies) check_reply(reply, max_line);

        const fuzz::StreamOutcome bytewise = fuzz::read_stream(stream, max_line, [](std::size_t) { return 1; });
        FUZZ_CHECK(bytewise == whole);
        const fuzz::StreamOutcome blocks = fuzz::read_stream(stream, max_line, PseudoRandomBlocks{hash(stream)});
        FUZZ_CHECK(blocks == whole);
    }
    return 0;
}
