// Shared by the fuzz targets: runs a server byte stream through the same
// pieces the client reads replies with (ftps::LineReader, then
// ftps::ReplyParser, as ftps::ControlConnection reads replies),
// delivering the bytes in blocks of sizes chosen by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ftps/error.hpp"
#include "ftps/line_reader.hpp"
#include "ftps/reply.hpp"

// Aborts (a finding for libFuzzer) when an expectation fails.
#define FUZZ_CHECK(cond)                                                             \
    do {                                                                             \
        if (!(cond)) {                                                               \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                            \
        }                                                                            \
    } while (0)

namespace fuzz {

// Everything the client would have seen of one stream: the replies in
// order, then how reading ended (the text of the ftps::Error raised; the
// stream running dry counts as "connection closed by server", the text
// the client uses for that).
struct StreamOutcome {
    std::vector<ftps::Reply> replies;
    std::string error;

    bool operator==(const StreamOutcome& other) const {
        if (error != other.error || replies.size() != other.replies.size()) return false;
        for (std::size_t i = 0; i < replies.size(); ++i) {
            if (replies[i].code != other.replies[i].code || replies[i].lines != other.replies[i].lines) {
                return false;
            }
        }
        return true;
    }
};

// Size of the next block to deliver, given how much has been delivered.
using BlockSizer = std::function<std::size_t(std::size_t delivered)>;

inline StreamOutcome read_stream(std::string_view stream, std::size_t max_line, const BlockSizer& block_size) {
    StreamOutcome out;
    ftps::LineReader reader(max_line);
    ftps::ReplyParser parser;
    std::size_t delivered = 0;
    try {
        for (;;) {
            std::optional<std::string> line = reader.next_line();
            if (!line) {
                // The memory bound the reader promises between blocks.
                FUZZ_CHECK(reader.buffered() <= max_line + 1);
                if (delivered == stream.size()) throw ftps::Error("connection closed by server");
                std::size_t n = block_size(delivered);
                if (n == 0) n = 1;
                if (n > stream.size() - delivered) n = stream.size() - delivered;
                reader.append(stream.substr(delivered, n));
                delivered += n;
                continue;
            }
            if (parser.feed(*line)) out.replies.push_back(parser.take());
        }
    } catch (const ftps::Error& e) {
        out.error = e.what();
    }
    return out;
}

// The whole stream in one block, as when it all arrives at once.
inline StreamOutcome read_stream(std::string_view stream, std::size_t max_line = ftps::kMaxReplyLineLength) {
    return read_stream(stream, max_line, [&](std::size_t) { return stream.size(); });
}

// Every line of every reply in the stream, each as the client would hand
// it to a reply-specific parser (which takes a reply's last line).
inline std::vector<std::string> reply_lines(std::string_view stream) {
    std::vector<std::string> lines;
    for (auto& reply : read_stream(stream).replies) {
        for (auto& line : reply.lines) lines.push_back(std::move(line));
    }
    return lines;
}

// Runs parse on the raw input and on every reply line the client would
// read from it, and requires it to agree with reference on each: the same
// value, or a failure (ftps::Error) where reference has none.
template <typename Parse, typename Reference>
void check_parser(const std::uint8_t* data, std::size_t size, Parse parse, Reference reference) {
    const auto check = [&](std::string_view line) {
        decltype(reference(line)) got;
        try {
            got = parse(line);
        } catch (const ftps::Error&) {
        }
        FUZZ_CHECK(got == reference(line));
    };
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check(input);
    for (const auto& line : reply_lines(input)) check(line);
}

}  // namespace fuzz
