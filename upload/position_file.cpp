/*
 * Writes the resume record of an upload as text and reads it back strictly: text that departs from
 * the expected form yields nothing instead of an exception. format_position_record and
 * parse_position_record share one fixed order of lines, so a change to one needs the same change
 * in the other. PositionFile holds the record and the open descriptor between updates. Its first
 * update opens and truncates the file and writes the whole record; later ones overwrite just the
 * count while its width stays the same. remove closes the descriptor, so an update after it starts
 * afresh.
 */
#include "upload/position_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <vector>

namespace {

constexpr std::string_view kFormatLine = "ftps-upload-position 1";
// A record is a few hundred bytes; a file much larger is not one.
constexpr std::size_t kMaxRecord = 64 * 1024;

[[noreturn]] void raise_errno(const std::string& path) {
    // A short write sets no errno, so EIO stands in where errno is zero.
    throw std::system_error(errno ? errno : EIO, std::generic_category(), path);
}

std::string encode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : value) {
        // Plain char may be signed; without the cast a byte such as 0xE4 would be negative and
        // index kHex out of bounds.
        const auto c = static_cast<unsigned char>(ch);
        // Escaping blanks and control bytes keeps a newline in a value from splitting its line; "a
        // b%" becomes "a%20b%25".
        if (c > ' ' && c < 0x7F && c != '%') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

// Lower-case digits are refused because encode writes upper-case ones.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The inverse of encode; nothing for text that encode cannot have made.
std::optional<std::string> decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c != '%') {
            if (c <= ' ' || c >= 0x7F) return std::nullopt;
            out += text[i];
            continue;
        }
        // Two digits must follow the "%": for "%2", i + 2 equals the size and the text is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // "%20" gives 2 * 16 + 0 = 32, a space, and is accepted; "%2F" gives 47, a "/" that encode
        // leaves as it is, and is refused below.
        const auto byte = static_cast<unsigned char>(high * 16 + low);
        // Only what encode escapes may be escaped: one spelling per value.
        if (byte > ' ' && byte < 0x7F && byte != '%') return std::nullopt;
        out += static_cast<char>(byte);
        i += 2;
    }
    return out;
}

// A decimal count without sign, leading zeros (but "0") or anything else.
bool parse_count(std::string_view text, std::uint64_t& value) {
    // The largest 64-bit value has 20 digits; a 20-digit number above it passes here and fails in
    // from_chars as out of range.
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

std::string format_time(const struct timespec& t) {
    std::string nanos = std::to_string(t.tv_nsec);
    // Padding to nine digits keeps the fraction's value: 5000 ns is written ".000005000", where
    // ".5000" would read as half a second.
    return std::to_string(t.tv_sec) + '.' + std::string(9 - nanos.size(), '0') + nanos;
}

bool parse_time(std::string_view text, struct timespec& t) {
    const auto dot = text.find('.');
    if (dot == std::string_view::npos || text.size() - dot - 1 != 9) return false;
    std::uint64_t seconds = 0;
    // The bound keeps the cast to a 64-bit time_t from turning a large count negative.
    if (!parse_count(text.substr(0, dot), seconds) || seconds > static_cast<std::uint64_t>(INT64_MAX)) return false;
    const std::string_view fraction = text.substr(dot + 1);
    long nanos = 0;
    for (const char c : fraction) {
        if (c < '0' || c > '9') return false;
        nanos = nanos * 10 + (c - '0');
    }
    // Assigned after the last check, so a refused text leaves t as it was.
    t.tv_sec = static_cast<time_t>(seconds);
    t.tv_nsec = nanos;
    return true;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Splits text into lines, each ended by "\n"; nothing if the last lacks it.
std::optional<std::vector<std::string_view>> split_lines(std::string_view text) {
    // The views point into the caller's text, which must outlive them. Empty text gives an empty
    // list, not nothing; the parser refuses that by its line count.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The value of line "key value", or nothing where the key differs.
std::optional<std::string_view> value_of(std::string_view line, std::string_view key) {
    // The length test comes first because it guards line[key.size()]; it also asks for at least
    // one character of value, so a bare "key " yields nothing.
    if (line.size() <= key.size() + 1 || line.substr(0, key.size()) != key || line[key.size()] != ' ') {
        return std::nullopt;
    }
    return line.substr(key.size() + 1);
}

}  // namespace

// The change time counts too, so even a chmod of the local file makes the identities differ.
bool UploadIdentity::operator==(const UploadIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           same_time(modified, other.modified) && same_time(changed, other.changed) && server == other.server &&
           login == other.login && remote_path == other.remote_path;
}

UploadIdentity upload_identity(const struct stat& st, std::string server, std::string login,
                               std::string remote_path) {
    UploadIdentity id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.modified = st.st_mtim;
    id.changed = st.st_ctim;
    id.server = std::move(server);
    id.login = std::move(login);
    id.remote_path = std::move(remote_path);
    return id;
}

std::string format_position_record(const PositionRecord& record) {
    const UploadIdentity& id = record.identity;
    // The count must stay at offset 0: update overwrites its digits there without touching the
    // rest.
    std::string text = std::to_string(record.count) + '\n';
    text += std::string(kFormatLine) + '\n';
    text += "local-device " + std::to_string(id.device) + '\n';
    text += "local-inode " + std::to_string(id.inode) + '\n';
    text += "local-size " + std::to_string(id.size) + '\n';
    text += "local-mtime " + format_time(id.modified) + '\n';
    text += "local-ctime " + format_time(id.changed) + '\n';
    text += "server " + encode(id.server) + '\n';
    text += "login " + encode(id.login) + '\n';
    text += "remote-path " + encode(id.remote_path) + '\n';
    text += "end\n";
    return text;
}

std::optional<PositionRecord> parse_position_record(std::string_view text) {
    const auto lines = split_lines(text);
    // One line for the count, one for the format, eight of identity and "end" make 11; checking
    // this first makes the fixed indexes below valid.
    if (!lines || lines->size() != 11) return std::nullopt;
    const auto& l = *lines;
    PositionRecord record;
    UploadIdentity& id = record.identity;
    if (!parse_count(l[0], record.count) || l[1] != kFormatLine || l[10] != "end") return std::nullopt;
    const auto number = [&](std::size_t i, std::string_view key, std::uint64_t& out) {
        const auto v = value_of(l[i], key);
        return v && parse_count(*v, out);
    };
    const auto time = [&](std::size_t i, std::string_view key, struct timespec& out) {
        const auto v = value_of(l[i], key);
        return v && parse_time(*v, out);
    };
    const auto text_value = [&](std::size_t i, std::string_view key, std::string& out) {
        const auto v = value_of(l[i], key);
        if (!v) return false;
        auto decoded = decode(*v);
        if (!decoded) return false;
        out = std::move(*decoded);
        return true;
    };
    if (!number(2, "local-device", id.device) || !number(3, "local-inode", id.inode) ||
        !number(4, "local-size", id.size) || !time(5, "local-mtime", id.modified) ||
        !time(6, "local-ctime", id.changed) || !text_value(7, "server", id.server) ||
        !text_value(8, "login", id.login) || !text_value(9, "remote-path", id.remote_path)) {
        return std::nullopt;
    }
    return record;
}

std::optional<PositionRecord> read_position_file(const std::string& path) {
    // O_NONBLOCK keeps a FIFO at this path from blocking the open; fstat then refuses whatever is
    // not a regular file.
    ftps::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxRecord)) {
        return std::nullopt;
    }
    // The spare byte reveals a file that grew past the limit after fstat. With a buffer of exactly
    // kMaxRecord, a full one would make pread return 0, which looks like the end of the file.
    std::string text(kMaxRecord + 1, '\0');
    std::size_t have = 0;
    for (;;) {
        const ssize_t got = ::pread(fd.get(), text.data() + have, text.size() - have, static_cast<off_t>(have));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
        if (have > kMaxRecord) return std::nullopt;
    }
    text.resize(have);
    return parse_position_record(text);
}

void PositionFile::check_writable() const {
    // O_EXCL tells a file made by this probe from one already there, so the unlink below cannot
    // delete an earlier run's record.
    ftps::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.valid()) {
        ::unlink(path_.c_str());
        return;
    }
    // Opened without O_TRUNC, as an existing record must survive the probe. For other errors fd
    // stays invalid and errno still tells why.
    if (errno == EEXIST) fd = ftps::UniqueFd(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid()) raise_errno(path_);
}

void PositionFile::update(std::uint64_t count) {
    record_.count = count;
    char digits[24];
    const auto width = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, count).ptr - digits);
    // From 1000 to 2000 the width stays 4 and four bytes are written; from 999 to 1000 it grows,
    // the following lines shift by one byte, and the whole record is needed.
    if (fd_.valid() && width == digits_) {
        // The hot path: the digits alone, in place.
        if (::pwrite(fd_.get(), digits, width, 0) != static_cast<ssize_t>(width)) raise_errno(path_);
        return;
    }
    if (!fd_.valid()) {
        fd_ = ftps::UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd_.valid()) raise_errno(path_);
        length_ = 0;
    }
    // The whole record in one write, so that it is never seen half
    // updated; a record that got shorter loses its old end after that (a
    // process killed in between leaves a file that parses as no record).
    const std::string text = format_position_record(record_);
    if (::pwrite(fd_.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) raise_errno(path_);
    // Needed when the count loses a digit, as from 1000 to 999: the new text is one byte shorter,
    // and the old final newline would remain as an extra line that the parser refuses.
    if (text.size() < length_ && ::ftruncate(fd_.get(), static_cast<off_t>(text.size())) != 0) raise_errno(path_);
    length_ = text.size();
    digits_ = width;
}

void PositionFile::remove() {
    // With the descriptor gone, written() turns false and a later update takes the full-record
    // path, whatever width digits_ still holds.
    fd_.reset();
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) raise_errno(path_);
}
