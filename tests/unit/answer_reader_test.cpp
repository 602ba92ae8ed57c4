// The reader of the answers: lines read in turn off one pipe, whatever the
// reads bring, and a line dropped at a stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "ftps/unique_fd.hpp"
#include "upload/console.hpp"

namespace {

struct Pipe {
    ftps::UniqueFd read_end, write_end;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read_end = ftps::UniqueFd(fds[0]);
        write_end = ftps::UniqueFd(fds[1]);
    }
    void write(const std::string& text) const {
        ASSERT_EQ(::write(write_end.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
};

// Every line the reader gives until the end of input, then one more try.
std::vector<std::optional<std::string>> lines_until_end(AnswerReader& reader) {
    std::vector<std::optional<std::string>> lines;
    for (;;) {
        ftps::Secret line;
        lines.push_back(reader.read_line(line) ? std::optional<std::string>(line.str()) : std::nullopt);
        if (!lines.back()) break;
    }
    ftps::Secret after;
    lines.push_back(reader.read_line(after) ? std::optional<std::string>(after.str()) : std::nullopt);
    return lines;
}

TEST(AnswerReader, LinesAreReadInTurnWhateverTheReadsBring) {
    const std::string long_line(10000, 'x');  // longer than the buffer: several reads
    const struct {
        std::string input;
        std::vector<std::optional<std::string>> lines;
    } cases[] = {
        {"data.bin\ntester\nsecret\n\ny\n", {"data.bin", "tester", "secret", "", "y", std::nullopt, std::nullopt}},
        {"  a b \n\n\n", {"  a b ", "", "", std::nullopt, std::nullopt}},
        // A last line without its line end counts; nothing comes after it.
        {"one\nlast", {"one", "last", std::nullopt, std::nullopt}},
        {long_line + "\nnext\n", {long_line, "next", std::nullopt, std::nullopt}},
        {std::string(4095, 'y') + "\nz\n", {std::string(4095, 'y'), "z", std::nullopt, std::nullopt}},
        {"", {std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        Pipe pipe;
        pipe.write(c.input);
        pipe.write_end.reset();  // the end of input after it
        AnswerReader reader(pipe.read_end.get());
        EXPECT_EQ(lines_until_end(reader), c.lines) << c.input.substr(0, 40);
    }
}

TEST(AnswerReader, ALineDroppedByTheWaitStartsAgain) {
    for (const bool dropped : {true, false}) {
        Pipe pipe;
        pipe.write("half");
        AnswerReader reader(pipe.read_end.get());
        int waits = 0;
        ftps::Secret line;
        ASSERT_TRUE(reader.read_line(line, [&](int) {
            if (++waits == 2) {  // the first wait finds "half"
                pipe.write("whole\nnext\n");
                pipe.write_end.reset();
            }
            return waits == 2 && dropped;
        }));
        EXPECT_EQ(line.str(), dropped ? "whole" : "halfwhole");
        ftps::Secret next;
        ASSERT_TRUE(reader.read_line(next));
        EXPECT_EQ(next.str(), "next");
    }
}

}  // namespace
