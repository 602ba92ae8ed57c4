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
// file, or where it is not a record (an old bare count, or an empty file,
// included). Costs one failed open where the file is absent. Raises
// std::runtime_error, before reading anything, where the file is not a
// regular file of the effective user's with one link (a symbolic link is
// not followed), and std::system_error where it cannot be opened.
std::optional<PositionRecord> read_position_file(const std::string& path);

// The position file of one run, open from before the session to the end
// of the run, so that no update needs a name that someone else may plant
// meanwhile in a shared directory.
//
// The count it holds never falls below what the server may hold: it is
// written before each write to the network, with the bytes that write may
// hand over added, and it never decreases within a run. The identity is
// written with the first count and kept through every update, so the
// record only grows: each update is one positioned write of the whole
// record at offset 0, less than a page, which a kill does not cut. A
// process killed at any instant leaves on disk the previous record or the
// new one, whole; or, where the run's first record is shorter than what an
// earlier run left, an empty file, which is no record. Nothing is synced:
// a system crash is not covered.
class PositionFile {
public:
    // Opens the position file at path for reading and writing: an existing
    // one where it is the user's own (as read_position_file says), or
    // else a new, empty one, created exclusively (mode 0600). Neither open
    // follows a link or waits for a FIFO. Raises as read_position_file
    // does, and std::system_error where the file can be neither opened nor
    // created.
    explicit PositionFile(std::string path);
    // Removes the file where this run created it, or found it empty, and
    // wrote no count into it; an earlier run's record stays.
    ~PositionFile();
    PositionFile(const PositionFile&) = delete;
    PositionFile& operator=(const PositionFile&) = delete;

    // The record that an earlier run left in the file, if any.
    const std::optional<PositionRecord>& earlier() const { return earlier_; }

    // What the file records beside the count; set before the first update.
    // Raises std::runtime_error where a record of it could be longer than
    // a page.
    void identify(const UploadIdentity& identity);
    // Records count, or keeps the larger count the run recorded before;
    // raises std::system_error.
    void update(std::uint64_t count);
    // Whether this run has written a count and not removed the file since.
    bool written() const { return count_.has_value(); }
    // Closes the file and removes its name where that still names this
    // file; a missing file, or another file put in its place, is not an
    // error. Raises std::system_error.
    void remove();

    const std::string& path() const { return path_; }

private:
    std::string path_;
    ftps::UniqueFd fd_;
    std::optional<PositionRecord> earlier_;
    bool removable_ = false;              // created by this run, or found empty
    std::string identity_text_;           // the record's lines after the count
    std::optional<std::uint64_t> count_;  // the last count written
};
