// The position file's record: its format, what the parser refuses, and how
// updates keep the identity whole.
#include "upload/position_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "temp_dir.hpp"

namespace {

// Each value exercises one formatting rule: a size past 32 bits, 5 ns that needs zero padding to
// nine digits, the largest nanosecond value, and text holding a space, a percent sign, a DEL,
// non-ASCII bytes and a line feed.
UploadIdentity sample_identity() {
    UploadIdentity id;
    id.device = 2049;
    id.inode = 1234567;
    id.size = 5368709120;
    id.modified = {1765843200, 5};
    id.changed = {1765843201, 999999999};
    id.server = "192.0.2.10:10021";
    id.login = "al ice%\x7f";
    id.remote_path = "/ftp-download/tarnwick/r\xc3\xa9sum\xc3\xa9 2026\n.pdf";
    return id;
}

// Must stay byte for byte what sample_identity() with count 4194304 formats to, since the tests
// compare against it and derive their bad records from it. Escapes are upper-case hex per byte, so
// the two bytes of one é become %C3%A9, while '/', ':' and '.' stay as they are.
const char kSampleText[] =
    "4194304\n"
    "ftps-upload-position 1\n"
    "local-device 2049\n"
    "local-inode 1234567\n"
    "local-size 5368709120\n"
    "local-mtime 1765843200.000000005\n"
    "local-ctime 1765843201.999999999\n"
    "server 192.0.2.10:10021\n"
    "login al%20ice%25%7F\n"
    "remote-path /ftp-download/tarnwick/r%C3%A9sum%C3%A9%202026%0A.pdf\n"
    "end\n";

// Binary mode keeps line ends untranslated, so the comparison sees the exact bytes. A file that
// cannot be opened yields an empty string, which no formatted record equals.
std::string content(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(PositionRecord, WritesTheCountFirstAndEncodesEveryValue) {
    const PositionRecord record{4194304, sample_identity()};
    EXPECT_EQ(format_position_record(record), kSampleText);
    const auto parsed = parse_position_record(kSampleText);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->count, 4194304u);
    EXPECT_TRUE(parsed->identity == record.identity);
}

// Changes the first occurrence only. If `from` is not in the text, the expectation fails and
// replace() at npos then throws std::out_of_range, so no case goes on with the unchanged, valid
// record.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// Apart from the bare count and the empty text, each case is the valid record with a single
// change, so a case that parses points at the one rule that was not enforced. The cut-off endings
// stand for a record written only in part: "end" and its line feed are what show that the text is
// complete.
TEST(PositionRecord, RefusesAnythingButThatForm) {
    const std::string good = kSampleText;
    const std::string cases[] = {
        "4194304",                                   // a bare count, as older runs left it
        "",
        good.substr(0, good.size() - 1),             // the last line end missing
        good.substr(0, good.size() - 4),             // "end" missing
        good + "more\n",                             // anything after "end"
        "0" + good,                                  // a leading zero
        "+" + good,
        replaced(good, "4194304\n", "4194304 \n"),
        replaced(good, "4194304\n", "184467440737095516160\n"),  // past 64 bits
        replaced(good, "ftps-upload-position 1", "ftps-upload-position 2"),
        replaced(good, "local-device 2049\nlocal-inode 1234567\n", "local-inode 1234567\nlocal-device 2049\n"),
        replaced(good, "local-inode 1234567\n", ""),
        replaced(good, "local-inode 1234567\n", "local-inode 1234567\nlocal-inode 1234567\n"),
        replaced(good, "local-size 5368709120", "local-size -1"),
        replaced(good, ".000000005", ".00000005"),   // nanoseconds are nine digits
        replaced(good, ".000000005", ".00000000x"),
        replaced(good, "1765843200.", "."),
        replaced(good, "%7F", "%7f"),                // one spelling per value
        replaced(good, "%7F", "%7"),
        replaced(good, "%20", " "),                  // a raw space
        replaced(good, "%20", "%41"),                // an escape that is not needed
        replaced(good, "server 192.0.2.10:10021", "server"),
        replaced(good, "server 192.0.2.10:10021", "server  192.0.2.10:10021"),
    };
    for (const auto& text : cases) EXPECT_FALSE(parse_position_record(text)) << '"' << text << '"';
}

// The count has no padding, so its width moves everything behind it: going from 999999 to 1000000
// shifts the identity by one byte, and going from 5368709121 back to 0 makes the record nine bytes
// shorter. Comparing the whole file catches an overwritten identity as well as a leftover tail of
// the longer record or of the stale content.
TEST(PositionFile, KeepsTheIdentityWholeWhateverTheCountsWidth) {
    TempDir tmp;
    const auto path = tmp.path() / "f.bin.upload_position";
    tmp.write("f.bin.upload_position", "stale content from an earlier run, longer than any record would be....."
                                       "...................................................................."
                                       "...................................................................."
                                       "....................................................................");
    PositionFile position(path.string());
    // The identity is given once, yet it has to be complete in the file after each update below.
    position.identify(sample_identity());
    // Wider and wider, the same width again, then back to the start as a
    // retry from the beginning does.
    for (const std::uint64_t count : {262144ULL, 524288ULL, 999999ULL, 1000000ULL, 5368709120ULL, 5368709121ULL,
                                      0ULL, 7ULL, 4194304ULL}) {
        position.update(count);
        EXPECT_EQ(content(path), format_position_record({count, sample_identity()})) << count;
        // Also read back through the parser, as it refuses a record with anything before, between
        // or after the expected lines.
        const auto read = read_position_file(path.string());
        ASSERT_TRUE(read) << count;
        EXPECT_EQ(read->count, count);
    }
    position.remove();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_NO_THROW(position.remove());  // already gone
}

// Construction and identify() stand outside the expectation, so they must not throw even though
// the parent directory does not exist; the failure belongs to the first write.
TEST(PositionFile, UnwritablePlaceRaisesOnFirstUpdate) {
    TempDir tmp;
    PositionFile position((tmp.path() / "no-such-dir" / "f.upload_position").string());
    position.identify(sample_identity());
    EXPECT_THROW(position.update(1), std::system_error);
}

TEST(PositionFile, NoRecordWhereThereIsNoSuchFile) {
    TempDir tmp;
    EXPECT_FALSE(read_position_file((tmp.path() / "absent").string()));
    // A directory is answered with no record, not with an exception.
    EXPECT_FALSE(read_position_file(tmp.path().string()));
    // A file far larger than a record is not read whole.
    const auto big = tmp.write("big", std::string(kSampleText) + std::string(100000, '.'));
    // The file begins with a complete valid record, so accepting a matching prefix would make this
    // fail.
    EXPECT_FALSE(read_position_file(big.string()));
}

}  // namespace
