// The position file: the count of bytes an upload may have handed to the
// server, and what identifies that upload, so that a later run can resume it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ftps/unique_fd.hpp"

// What identifies an upload: the local file as it was when its transfer
// started (any change to its content moves its status-change time, even
// where the modification time is put back), and where it went.
struct UploadIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    struct timespec modified {};
    struct timespec changed {};
    std::string server;       // "address:port"
    std::string login;
    std::string remote_path;

    bool operator==(const UploadIdentity& other) const;
};

// The identity of an upload of the local file with status st.
UploadIdentity upload_identity(const struct stat& st, std::string server, std::string login,
                               std::string remote_path);

// What a position file holds: on its first line the count, in decimal and
// alone (scripts may read it), then the identity, one "key value" per
// line, and "end":
//
//   1048576
//   ftps-upload-position 1
//   local-device 2049
//   local-inode 1234567
//   local-size 4194304
//   local-mtime 1765843200.123456789
//   local-ctime 1765843200.123456789
//   server 192.0.2.10:10021
//   login alice
//   remote-path /ftp-download/tarnwick/report.pdf
//   end
//
// Values are percent-encoded: every byte outside '!'..'~', and '%', is
// '%' and two upper-case hexadecimal digits. A time is the instant in
// seconds since 1970, in decimal with nine digits of nanoseconds, and '-'
// before one: tv_sec -315619200 with tv_nsec 500000000 is
// "-315619199.500000000" ("-0.000000000" is no time).
struct PositionRecord {
    std::uint64_t count = 0;
    UploadIdentity identity;
};
std::string format_position_record(const PositionRecord& record);
// The record in text, or nothing unless text is exactly in that form.
std::optional<PositionRecord> parse_position_record(std::string_view text);

// The name of the position file of a local file whose base name is
// local_name: local_name followed by ".upload_position" where that fits in
// a name of name_max bytes; otherwise the first 200 bytes of local_name at
// most (fewer where name_max asks, cut back to the start of a UTF-8
// character), ".", the first 16 hexadecimal digits of the SHA-256 of the
// whole local_name, and ".upload_position". The one-argument form takes
// the working directory's limit.
std::string position_file_name(std::string_view local_name, std::size_t name_max);
std::string position_file_name(std::string_view local_name);

// name followed by suffix, shortened as above where that does not fit in
// name_max bytes.
std::string fitting_name(std::string_view name, std::string_view suffix, std::size_t name_max);

// The record in the position file at path; nothing where there is no such
// file, or where it is not a record (an old bare count included). Costs one
// failed open where the file is absent. Raises std::runtime_error, before
// reading anything, where the file is not a regular file of the effective
// user's with one link (a symbolic link is not followed), and
// std::system_error where it cannot be opened.
std::optional<PositionRecord> read_position_file(const std::string& path);

// The position file of one run. The count it holds never falls below what
// the server may hold: it is written before each write to the network,
// with the bytes that write may hand over added. The identity is written
// with the first count and kept through every update.
//
// A process killed at any instant leaves on disk either the previous
// record or the new one, whole: a record of another length is written to
// a temporary file beside it (its name followed by ".tmp", shortened as
// position_file_name does where that is too long), which is then renamed
// over it; an update of the same width is one positioned write of the
// digits, within the first page. Nothing is synced: a system crash is not
// covered.
class PositionFile {
public:
    explicit PositionFile(std::string path);

    // What the file records beside the count; set before the first update.
    void identify(UploadIdentity identity) { record_.identity = std::move(identity); }

    // Raises unless the updates can be made: removes a temporary file that
    // a killed run left, creates one, and where there is a position file
    // renames it over that with the same bytes, so that what is there stays
    // as it was. Refuses, as read_position_file does, a position file or a
    // temporary file that is not the user's own.
    void check_writable() const;
    // Records count; raises std::system_error.
    void update(std::uint64_t count);
    // Whether this object has written the file and not removed it since.
    bool written() const { return fd_.valid(); }
    // Closes and deletes the file; a missing file is not an error. Raises
    // std::system_error.
    void remove();

    const std::string& path() const { return path_; }
    const std::string& temporary_path() const { return temporary_path_; }

private:
    // A new temporary file, open for writing; raises std::system_error.
    ftps::UniqueFd create_temporary() const;
    // Writes text to a new temporary file and renames it over the position
    // file; returns the descriptor, now the position file's.
    ftps::UniqueFd replace_with(std::string_view text) const;

    std::string path_;
    std::string temporary_path_;
    ftps::UniqueFd fd_;
    PositionRecord record_;
    std::size_t digits_ = 0;  // width of the count in the file
};
