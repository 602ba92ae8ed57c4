// The progress frame, its shortened forms on narrow terminals, and what a redraw leaves on screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "upload/progress.hpp"

namespace {

std::string bar(std::size_t hashes, std::size_t width = 50) {
    return std::string(hashes, '#') + std::string(width > hashes ? width - hashes : 0, ' ');
}

TEST(ProgressLine, Frames) {
    const struct {
        std::uint64_t uploaded, total;
        std::string expected;
    } cases[] = {
        {0, 1000, "\r[" + bar(0) + "] 0.00% (0/1000 bytes)"},
        {333, 1000, "\r[" + bar(16) + "] 33.30% (333/1000 bytes)"},
        {1, 3, "\r[" + bar(16) + "] 33.33% (1/3 bytes)"},
        {999, 1000, "\r[" + bar(49) + "] 99.90% (999/1000 bytes)"},
        {1000, 1000, "\r[" + bar(50) + "] 100.00% (1000/1000 bytes)"},
        // A file that grew while it was sent: the bar is not cut.
        {1500, 1000, "\r[" + bar(75) + "] 150.00% (1500/1000 bytes)"},
        // Sizes past 4 GiB keep their exact counts.
        {5368709120, 5368709120, "\r[" + bar(50) + "] 100.00% (5368709120/5368709120 bytes)"},
        {4294967296 + 262144, 5368709120,
         "\r[" + bar(40) + "] 80.00% (4295229440/5368709120 bytes)"},
        // An empty file is complete, never nan or inf.
        {0, 0, "\r[" + bar(50) + "] 100.00% (0/0 bytes)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(progress_line(c.uploaded, c.total), c.expected) << c.uploaded << "/" << c.total;
    }
}

constexpr std::uint64_t k200MiB = 200ull << 20;

TEST(ProgressLine, FramesFittedToTheTerminal) {
    const std::string half = "] 50.00% (104857600/209715200 bytes)";  // 87 characters with a bar of 50
    const struct {
        unsigned columns;
        std::uint64_t uploaded, total;
        std::string expected;
    } cases[] = {
        // Where the line fits in the width minus one, or the width is
        // unknown, the frame is today's.
        {0, k200MiB / 2, k200MiB, "[" + bar(25) + half},
        {300, k200MiB / 2, k200MiB, "[" + bar(25) + half},
        {88, k200MiB / 2, k200MiB, "[" + bar(25) + half},
        // A shorter bar, "#" scaled to the same percentage.
        {87, k200MiB / 2, k200MiB, "[" + bar(24, 49) + half},
        {80, k200MiB / 2, k200MiB, "[" + bar(21, 42) + half},
        {80, k200MiB, k200MiB, "[" + bar(41, 41) + "] 100.00% (209715200/209715200 bytes)"},
        {40, 1, 3, "[" + bar(6, 18) + "] 33.33% (1/3 bytes)"},
        {48, k200MiB / 2, k200MiB, "[" + bar(5, 10) + half},
        // Past 100% the bar is full, and never wider than 50.
        {80, 1500, 1000, "[" + bar(50) + "] 150.00% (1500/1000 bytes)"},
        {21, 1500, 1000, "[" + bar(10, 10) + "] 150.00%"},
        // No room for the shortest bar beside the counts: no counts, and
        // the bar as wide as fits.
        {47, k200MiB / 2, k200MiB, "[" + bar(18, 37) + "] 50.00%"},
        {20, k200MiB / 2, k200MiB, "[" + bar(5, 10) + "] 50.00%"},
        // Tiny widths: the percentage alone, then nothing.
        {19, k200MiB / 2, k200MiB, "50.00%"},
        {7, k200MiB / 2, k200MiB, "50.00%"},
        {8, 0, 0, "100.00%"},
        {7, 0, 0, ""},
        {6, k200MiB / 2, k200MiB, ""},
        {2, k200MiB / 2, k200MiB, ""},
        {1, k200MiB / 2, k200MiB, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fitted_frame(c.uploaded, c.total, frame_room(c.columns)), c.expected)
            << c.uploaded << "/" << c.total << " at " << c.columns << " columns";
    }
}

// At every width, every frame fits in the width minus one, and it is
// today's frame exactly where that fits.
TEST(ProgressLine, NoFrameReachesTheLastColumn) {
    const std::pair<std::uint64_t, std::uint64_t> counts[] = {
        {0, 0}, {0, 1000}, {999, 1000}, {1500, 1000}, {7, k200MiB}, {k200MiB, k200MiB},
        {~0ull, ~0ull}, {~0ull / 3, ~0ull}};
    for (unsigned columns = 1; columns <= 130; ++columns) {
        for (const auto& [uploaded, total] : counts) {
            const std::string today = progress_line(uploaded, total).substr(1);
            const std::string frame = fitted_frame(uploaded, total, frame_room(columns));
            EXPECT_LT(frame.size(), columns) << uploaded << "/" << total << " at " << columns;
            EXPECT_EQ(frame == today, today.size() < columns) << uploaded << "/" << total << " at " << columns;
        }
    }
}

// One line of a terminal that truncates its lines when it gets narrower
// and does not reflow them (as xterm does): what the bytes written leave
// on it. It notes a character put in the last column, where a terminal
// without a pending wrap moves to the next line.
class TerminalLine {
public:
    explicit TerminalLine(std::size_t columns) : cells_(columns, ' ') {}

    void resize(std::size_t columns) {
        cells_.resize(columns, ' ');
        cursor_ = std::min(cursor_, columns - 1);
    }

    void write(const std::string& bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == '\r') {
                cursor_ = 0;
            } else if (bytes.compare(i, 3, "\x1b[K") == 0) {
                std::fill(cells_.begin() + static_cast<std::ptrdiff_t>(cursor_), cells_.end(), ' ');
                i += 2;
            } else {
                ASSERT_GE(bytes[i], ' ') << "an unexpected control in " << testing::PrintToString(bytes);
                if (cursor_ + 1 >= cells_.size()) last_column_written_ = true;
                if (cursor_ < cells_.size()) cells_[cursor_++] = bytes[i];
            }
        }
    }

    std::string shown() const { return cells_.substr(0, cells_.find_last_not_of(' ') + 1); }
    bool last_column_written() const { return last_column_written_; }

private:
    std::string cells_;
    std::size_t cursor_ = 0;
    bool last_column_written_ = false;
};

struct Resize {
    std::size_t columns;
};
struct Frame {
    std::uint64_t uploaded, total;
};
struct Clear {};
using Step = std::variant<Resize, Frame, Clear>;

// Each frame, drawn over the earlier ones as the terminal changes width,
// leaves exactly itself on the line, and a blanking leaves nothing.
TEST(ProgressLine, RedrawsLeaveNoDebris) {
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        // At 20 columns the bar goes once the percentage has three digits,
        // and the frame gets shorter.
        {"percentage alone", {Resize{20}, Frame{k200MiB / 20, k200MiB}, Frame{k200MiB / 2, k200MiB},
                              Frame{k200MiB, k200MiB}}},
        {"narrower", {Resize{300}, Frame{k200MiB / 3, k200MiB}, Resize{80}, Frame{k200MiB / 2, k200MiB}, Resize{40},
                      Frame{k200MiB / 2 + 1, k200MiB}, Resize{12}, Frame{k200MiB - 1, k200MiB}, Resize{5},
                      Frame{k200MiB, k200MiB}}},
        // The earlier frame reached the new last column exactly.
        {"one column narrower", {Resize{89}, Frame{k200MiB / 2, k200MiB}, Resize{88}, Frame{k200MiB / 2, k200MiB},
                                 Resize{87}, Frame{k200MiB / 2, k200MiB}}},
        {"wider", {Resize{20}, Frame{1, 3}, Resize{60}, Frame{2, 3}, Resize{300}, Frame{3, 3}}},
        {"blanked after narrowing", {Resize{300}, Frame{k200MiB / 2, k200MiB}, Resize{60}, Clear{},
                                     Frame{1, k200MiB}}},
        {"blanked", {Resize{80}, Frame{k200MiB / 2, k200MiB}, Clear{}, Frame{1, k200MiB}, Clear{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalLine terminal(std::get<Resize>(c.steps.front()).columns);
        std::size_t room = 0;
        ScreenLine line;
        for (const Step& step : c.steps) {
            if (const auto* resize = std::get_if<Resize>(&step)) {
                terminal.resize(resize->columns);
                room = frame_room(static_cast<unsigned>(resize->columns));
            } else if (const auto* frame = std::get_if<Frame>(&step)) {
                const std::string text = fitted_frame(frame->uploaded, frame->total, room);
                terminal.write(line.draw(text, room));
                EXPECT_EQ(terminal.shown(), text) << frame->uploaded << " at room " << room;
            } else {
                terminal.write(line.draw("", room) + "\r");
                line.forget();
                EXPECT_EQ(terminal.shown(), "") << "blanked at room " << room;
            }
        }
        EXPECT_FALSE(terminal.last_column_written());
    }
}

// Off a terminal, or where every frame fits, a redraw adds nothing to
// today's frames but the blanking of a line that went back to the start.
TEST(ProgressLine, RedrawsOffATerminalAreTodays) {
    ScreenLine line;
    std::string out;
    for (const std::uint64_t uploaded : {0ull, 100ull, 12345ull, 999999ull, 1000000ull}) {
        out += line.draw(fitted_frame(uploaded, 1000000, kUnlimited), kUnlimited);
    }
    EXPECT_EQ(out, progress_line(0, 1000000) + progress_line(100, 1000000) + progress_line(12345, 1000000) +
                       progress_line(999999, 1000000) + progress_line(1000000, 1000000));
    const std::size_t shown = progress_line(1000000, 1000000).size() - 1;
    EXPECT_EQ(line.draw("", kUnlimited), "\r" + std::string(shown, ' '));
}

}  // namespace
