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
// '%' and two upper-case hexadecimal digits.
struct PositionRecord {
    std::uint64_t count = 0;
    UploadIdentity identity;
};
std::string format_position_record(const PositionRecord& record);
// The record in text, or nothing unless text is exactly in that form.
std::optional<PositionRecord> parse_position_record(std::string_view text);

// The record in the position file at path; nothing where there is no such
// file, or where it is not a record (an old bare count included). Costs one
// failed open where the file is absent.
std::optional<PositionRecord> read_position_file(const std::string& path);

// The position file of one run. The count it holds never falls below what
// the server may hold: it is written before each write to the network,
// with the bytes that write may hand over added. The identity is written
// with the first count and kept through every update.
class PositionFile {
public:
    explicit PositionFile(std::string path) : path_(std::move(path)) {}

    // What the file records beside the count; set before the first update.
    void identify(UploadIdentity identity) { record_.identity = std::move(identity); }

    // Raises std::system_error unless the file can be written: created
    // (and removed again) where it does not exist, opened where it does.
    void check_writable() const;
    // Records count; raises std::system_error. An update that keeps the
    // count's width is one positioned write of its digits.
    void update(std::uint64_t count);
    // Whether this object has written the file and not removed it since.
    bool written() const { return fd_.valid(); }
    // Closes and deletes the file; a missing file is not an error.
    void remove();

private:
    std::string path_;
    ftps::UniqueFd fd_;
    PositionRecord record_;
    std::size_t digits_ = 0;  // width of the count in the file
    std::size_t length_ = 0;  // of the whole file
};
