// The position file: its record, its name, and how it is read and written
// where others may plant names.
#include "upload/position_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "upload/digests.hpp"
#include "upload/local_file.hpp"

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

constexpr long kNanosPerSecond = 1000000000;

// The instant t in seconds, in decimal with nine digits of nanoseconds:
// "-0.500000000" for half a second before 1970 (tv_sec -1, tv_nsec
// 500000000).
std::string format_time(const struct timespec& t) {
    std::uint64_t seconds = 0;
    long nanos = t.tv_nsec;
    std::string text;
    if (t.tv_sec >= 0) {
        seconds = static_cast<std::uint64_t>(t.tv_sec);
    } else {
        text = "-";
        // -(tv_sec + 1) cannot overflow; the whole second is added back
        // where there is no fraction.
        seconds = static_cast<std::uint64_t>(-(t.tv_sec + 1));
        if (nanos == 0) {
            ++seconds;
        } else {
            nanos = kNanosPerSecond - nanos;
        }
    }
    const std::string fraction = std::to_string(nanos);
    return text + std::to_string(seconds) + '.' + std::string(9 - fraction.size(), '0') + fraction;
}

bool parse_time(std::string_view text, struct timespec& t) {
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) text.remove_prefix(1);
    const auto dot = text.find('.');
    if (dot == std::string_view::npos || text.size() - dot - 1 != 9) return false;
    std::uint64_t seconds = 0;
    if (!parse_count(text.substr(0, dot), seconds)) return false;
    const std::string_view fraction = text.substr(dot + 1);
    long nanos = 0;
    for (const char c : fraction) {
        if (c < '0' || c > '9') return false;
        nanos = nanos * 10 + (c - '0');
    }
    constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
    if (!negative) {
        if (seconds > kMax) return false;
        t.tv_sec = static_cast<time_t>(seconds);
        t.tv_nsec = nanos;
    } else if (nanos == 0) {
        // Down to INT64_MIN; "-0.000000000" is not how 0 is written.
        if (seconds == 0 || seconds - 1 > kMax) return false;
        t.tv_sec = -static_cast<time_t>(seconds - 1) - 1;
        t.tv_nsec = 0;
    } else {
        if (seconds > kMax) return false;
        t.tv_sec = -static_cast<time_t>(seconds) - 1;
        t.tv_nsec = kNanosPerSecond - nanos;
    }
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

// Why the file with status st is not used as a position file, or nothing
// where it may be: only a regular file of the effective user's with one
// link is. Another user's file may be a colleague's record, and a link may
// lead to any file the user can write; either is left as it is.
const char* refusal(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    if (st.st_uid != ::geteuid()) return "is owned by another user";
    if (st.st_nlink != 1) return "has more than one link";
    return nullptr;
}

void refuse_unless_own(const std::string& path, const struct stat& st) {
    if (const char* reason = refusal(st)) throw std::runtime_error(path + ": " + reason);
}

// Opens path with flags (O_RDONLY or O_RDWR) where it is the user's own
// file (see refusal); nothing where there is no such file. The open neither
// follows a link nor waits for a FIFO's writer, and the checks are made on
// the file that is open.
ftps::UniqueFd open_own_file(const std::string& path, int flags) {
    struct stat st {};
    ftps::UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) return fd;
        // ELOOP for a link, ENXIO for a socket: say what is there.
        const int error = errno;
        if (::lstat(path.c_str(), &st) == 0) refuse_unless_own(path, st);
        errno = error;
        raise_errno(path);
    }
    if (::fstat(fd.get(), &st) != 0) raise_errno(path);
    refuse_unless_own(path, st);
    return fd;
}

// The bytes of the position file open at fd, where it is small enough to
// be a record.
std::optional<std::string> read_text(int fd, const std::string& path) {
    std::string text(kMaxRecord + 1, '\0');
    const std::size_t have = read_at(fd, path, text.data(), text.size(), 0);
    if (have > kMaxRecord) return std::nullopt;
    text.resize(have);
    return text;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether path still names the file with status ours: in a directory that
// others may write, someone may have put another file in its place.
bool still_named(const std::string& path, const struct stat& ours) {
    struct stat named {};
    if (::lstat(path.c_str(), &named) == 0) return same_file(named, ours);
    if (errno == ENOENT) return false;
    raise_errno(path);
}

std::size_t page_size() {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

// The limit on a name's length in directory dir.
std::size_t longest_name_in(const std::string& dir) {
    errno = 0;
    const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    if (limit > 0) return static_cast<std::size_t>(limit);
    return errno == 0 ? SIZE_MAX : NAME_MAX;  // no limit; or unknown
}

std::string sha256_hex(std::string_view data) { return hex_digest("SHA256", data); }

// Writes all of text at the start of fd.
bool write_whole(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

std::string fitting_name(std::string_view name, std::string_view suffix, std::size_t name_max) {
    if (name.size() + suffix.size() <= name_max) return std::string(name) + std::string(suffix);
    constexpr std::size_t kKept = 200;
    constexpr std::size_t kHashDigits = 16;
    const std::size_t fixed = 1 + kHashDigits + suffix.size();
    std::size_t cut = std::min({name.size(), kKept, name_max > fixed ? name_max - fixed : 0});
    // Back to the first byte of a character: never a UTF-8 continuation byte.
    while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut)) + '.' + sha256_hex(name).substr(0, kHashDigits) + std::string(suffix);
}

std::string position_file_name(std::string_view local_name, std::size_t name_max) {
    return fitting_name(local_name, ".upload_position", name_max);
}

std::string position_file_name(std::string_view local_name) {
    return position_file_name(local_name, longest_name_in("."));
}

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
    const ftps::UniqueFd fd = open_own_file(path, O_RDONLY);
    if (!fd.valid()) return std::nullopt;
    const auto text = read_text(fd.get(), path);
    if (!text) return std::nullopt;
    return parse_position_record(*text);
}

PositionFile::PositionFile(std::string path) : path_(std::move(path)) {
    fd_ = open_own_file(path_, O_RDWR);
    if (!fd_.valid()) {
        // Nothing there: a file of this run's own, made where no other is.
        fd_ = ftps::UniqueFd(::open(path_.c_str(),
                                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
        if (fd_.valid()) {
            removable_ = true;
            return;
        }
        if (errno != EEXIST) raise_errno(path_);
        // Someone made the name meanwhile: it is taken as if found there.
        fd_ = open_own_file(path_, O_RDWR);
        if (!fd_.valid()) {
            errno = EEXIST;
            raise_errno(path_);
        }
    }
    const auto text = read_text(fd_.get(), path_);
    if (!text) return;  // too large to be a record; the first update empties it
    // An empty file holds nothing, as one a run killed before its first
    // update leaves.
    removable_ = text->empty();
    earlier_ = parse_position_record(*text);
}

PositionFile::~PositionFile() {
    if (!fd_.valid() || !removable_ || count_) return;
    // Only while it is still empty and still has its name.
    struct stat ours {};
    if (::fstat(fd_.get(), &ours) != 0 || ours.st_size != 0) return;
    fd_.reset();
    try {
        if (still_named(path_, ours)) ::unlink(path_.c_str());
    } catch (const std::system_error&) {
        // An empty file left behind is no record: nothing to report.
    }
}

void PositionFile::identify(const UploadIdentity& identity) {
    std::string text = format_position_record({0, identity});
    text.erase(0, text.find('\n') + 1);
    // A write within the first page is never cut by a kill: the record
    // must fit there with the longest count, of 20 digits.
    if (20 + 1 + text.size() > page_size()) {
        throw std::runtime_error(path_ + ": the record of this upload would be longer than a page (" +
                                 std::to_string(page_size()) + " bytes)");
    }
    identity_text_ = std::move(text);
}

void PositionFile::update(std::uint64_t count) {
    if (identity_text_.empty()) throw std::logic_error("PositionFile::update before identify");
    // A count once written may already be passed by what the server holds
    // (a retry with data protection sends again from the same start): it
    // never falls, so that neither the bound nor the record ever shrinks.
    if (count_ && count <= *count_) return;
    const std::string text = std::to_string(count) + '\n' + identity_text_;
    if (!count_) {
        // The run's first record: an earlier run's may be longer, and no
        // tail of it may stay. A kill between leaves an empty file.
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) raise_errno(path_);
        if (st.st_size > static_cast<off_t>(text.size()) && ::ftruncate(fd_.get(), 0) != 0) raise_errno(path_);
    }
    // One write of the whole record at offset 0: no longer than the one
    // before, within the first page, so a kill leaves one or the other.
    if (!write_whole(fd_.get(), text)) raise_errno(path_);
    count_ = count;
}

void PositionFile::remove() {
    if (!fd_.valid()) return;
    struct stat ours {};
    const bool known = ::fstat(fd_.get(), &ours) == 0;
    const int error = errno;
    fd_.reset();
    count_.reset();
    if (!known) {
        errno = error;
        raise_errno(path_);
    }
    // Never a file that someone else put in its place.
    if (!still_named(path_, ours)) return;
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) raise_errno(path_);
}
