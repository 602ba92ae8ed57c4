// The position file's record: its format, what the parser refuses, its
// name for very long names, how updates keep the identity whole and the
// count from falling, and what a run leaves of the file.
#include "upload/position_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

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
        // Times before 1970: one spelling each, and within 64 bits.
        replaced(good, "1765843200.000000005", "-0.000000000"),
        replaced(good, "1765843200.000000005", "--1.000000000"),
        replaced(good, "1765843200.000000005", "-+1.000000000"),
        replaced(good, "1765843200.000000005", "-01.000000000"),
        replaced(good, "1765843200.000000005", "-.000000005"),
        replaced(good, "1765843200.000000005", "1-.000000005"),
        replaced(good, "1765843200.000000005", "-9223372036854775809.000000000"),
        replaced(good, "1765843200.000000005", "-9223372036854775808.000000001"),
    };
    for (const auto& text : cases) EXPECT_FALSE(parse_position_record(text)) << '"' << text << '"';
}

TEST(PositionRecord, WritesTimesBefore1970AsTheInstant) {
    struct Case {
        struct timespec time;
        const char* text;
    };
    const Case cases[] = {
        {{-315619200, 500000000}, "-315619199.500000000"},
        {{-315619200, 0}, "-315619200.000000000"},
        {{-1, 999999999}, "-0.000000001"},
        {{-1, 0}, "-1.000000000"},
        {{0, 0}, "0.000000000"},
        {{INT64_MIN, 0}, "-9223372036854775808.000000000"},
        {{INT64_MIN, 1}, "-9223372036854775807.999999999"},
    };
    for (const auto& c : cases) {
        PositionRecord record{7, sample_identity()};
        record.identity.modified = c.time;
        record.identity.changed = c.time;
        const std::string text = format_position_record(record);
        EXPECT_NE(text.find(std::string("\nlocal-mtime ") + c.text + "\nlocal-ctime " + c.text + "\n"),
                  std::string::npos)
            << text;
        const auto parsed = parse_position_record(text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_TRUE(parsed->identity == record.identity) << c.text;
    }
}

TEST(PositionFileName, KeepsEveryNameThatFitsAndShortensTheRest) {
    const std::string accented = "a" + [] {
        std::string s;
        for (int i = 0; i < 120; ++i) s += "\xc3\xa9";  // 'é', two bytes
        return s;
    }();
    struct Case {
        std::string name;
        std::size_t name_max;
        std::string expected;
    };
    const Case cases[] = {
        {"f.bin", 255, "f.bin.upload_position"},
        {std::string(239, 'n'), 255, std::string(239, 'n') + ".upload_position"},  // exactly 255
        {std::string(240, 'n'), 255, std::string(200, 'n') + ".0c441b636731dbd5.upload_position"},
        // Byte 200 is inside a character: the name is cut before it.
        {accented, 255, accented.substr(0, 199) + ".533731b52fb380ff.upload_position"},
        // A file system with shorter names still gets a name that fits.
        {std::string(240, 'n'), 143, std::string(110, 'n') + ".0c441b636731dbd5.upload_position"},
    };
    for (const auto& c : cases) {
        const std::string name = position_file_name(c.name, c.name_max);
        EXPECT_EQ(name, c.expected) << c.name.size() << " bytes, limit " << c.name_max;
        EXPECT_LE(name.size(), c.name_max);
    }
}

TEST(PositionFile, RecordOnlyGrowsAndKeepsTheIdentityWhole) {
    TempDir tmp;
    const auto path = tmp.path() / "f.bin.upload_position";
    // What an earlier run left: longer than the first record of this one.
    tmp.write("f.bin.upload_position", "stale content from an earlier run, longer than any record would be....."
                                       "...................................................................."
                                       "...................................................................."
                                       "....................................................................");
    PositionFile position(path.string());
    EXPECT_FALSE(position.earlier());
    position.identify(sample_identity());
    // Wider and wider, the same width again; then lower counts, as a retry
    // from the start offset reports them, which leave the larger one.
    struct Case {
        std::uint64_t count;
        std::uint64_t recorded;
    };
    const Case cases[] = {{262144, 262144},         {524288, 524288},         {999999, 999999},
                          {1000000, 1000000},       {5368709120, 5368709120}, {5368709121, 5368709121},
                          {0, 5368709121},          {4194304, 5368709121},    {5368709121, 5368709121}};
    for (const auto& c : cases) {
        position.update(c.count);
        EXPECT_EQ(content(path), format_position_record({c.recorded, sample_identity()})) << c.count;
        const auto read = read_position_file(path.string());
        ASSERT_TRUE(read) << c.count;
        EXPECT_EQ(read->count, c.recorded);
    }
    position.remove();
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    EXPECT_NO_THROW(position.remove());  // already gone
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// What a run that ends without removing the file leaves: the file it made
// goes unless it wrote a count; an earlier run's record always stays.
TEST(PositionFile, RunEndsLeavingOnlyRecords) {
    const std::string record = format_position_record({4194304, sample_identity()});
    struct Case {
        const char* what;
        std::optional<std::string> before;  // the file's content, if there is one
        bool writes;
        std::optional<std::uint64_t> left;  // the count left, if any file is
    };
    const Case cases[] = {
        {"none, nothing written", std::nullopt, false, std::nullopt},
        {"none, a count written", std::nullopt, true, 7},
        {"empty, nothing written", "", false, std::nullopt},
        {"a record, nothing written", record, false, 4194304},
        {"a record, a count written", record, true, 7},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const auto path = tmp.path() / "f.bin.upload_position";
        if (c.before) tmp.write("f.bin.upload_position", *c.before);
        {
            PositionFile position(path.string());
            EXPECT_EQ(position.earlier().has_value(), c.before == record) << c.what;
            // Made or opened at once, before any update.
            EXPECT_TRUE(std::filesystem::exists(path)) << c.what;
            position.identify(sample_identity());
            if (c.writes) position.update(7);
        }
        if (!c.left) {
            EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << c.what;
            continue;
        }
        const auto read = read_position_file(path.string());
        ASSERT_TRUE(read) << c.what;
        EXPECT_EQ(read->count, *c.left) << c.what;
        EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"f.bin.upload_position"}) << c.what;
    }
}

// Another file put in the place of the run's own, as someone who may
// write the directory can: neither the end of the run nor the removal
// after a complete upload takes it away.
TEST(PositionFile, NeverRemovesAFilePutInItsPlace) {
    for (const bool writes : {false, true}) {
        TempDir tmp;
        const auto path = tmp.path() / "f.bin.upload_position";
        std::optional<PositionFile> position;
        position.emplace(path.string());
        position->identify(sample_identity());
        if (writes) position->update(7);
        std::filesystem::rename(tmp.write("other", ""), path);
        if (writes) position->remove();
        position.reset();
        EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"f.bin.upload_position"}) << writes;
    }
}

TEST(PositionFile, LinkInItsPlaceIsNotFollowed) {
    TempDir tmp;
    const auto path = tmp.path() / "f.bin.upload_position";
    const auto victim = tmp.write("victim", "keep me");
    std::filesystem::create_symlink(victim, path);
    try {
        PositionFile position(path.string());
        ADD_FAILURE() << "a link was taken for the position file";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), path.string() + ": is a symbolic link");
    }
    EXPECT_EQ(content(victim), "keep me");
    EXPECT_TRUE(std::filesystem::is_symlink(path));
}

TEST(PositionFile, UnwritablePlaceRaisesAtOnce) {
    TempDir tmp;
    EXPECT_THROW(PositionFile((tmp.path() / "no-such-dir" / "f.upload_position").string()), std::system_error);
}

TEST(PositionFile, IdentityTooLongForOnePageIsRefused) {
    TempDir tmp;
    PositionFile position((tmp.path() / "f.bin.upload_position").string());
    UploadIdentity id = sample_identity();
    id.login = std::string(4096, 'a');
    EXPECT_THROW(position.identify(id), std::runtime_error);
    position.identify(sample_identity());
    position.update(1);
    EXPECT_EQ(read_position_file(position.path())->count, 1u);
}

TEST(PositionFile, NoRecordWhereThereIsNoSuchFile) {
    TempDir tmp;
    EXPECT_FALSE(read_position_file((tmp.path() / "absent").string()));
    // A directory by that name is refused, not taken for a missing file.
    EXPECT_THROW(read_position_file(tmp.path().string()), std::runtime_error);
    // A file far larger than a record is not read whole.
    const auto big = tmp.write("big", std::string(kSampleText) + std::string(100000, '.'));
    EXPECT_FALSE(read_position_file(big.string()));
}

}  // namespace
