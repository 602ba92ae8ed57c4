#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ftps/unique_fd.hpp"

// The progress frame for uploaded of total bytes: a carriage return, a bar
// of one "#" per two percent padded to 50 characters (longer past 100%),
// the percentage with two decimals and the counts. An empty total counts
// as complete, so the frame never shows nan or inf.
std::string progress_line(std::uint64_t uploaded, std::uint64_t total);

// The file that holds the number of bytes sent so far, as decimal digits
// and nothing else. It is created on the first update and kept open, so
// that each update is one positioned write: no reopening, and no emptying
// that would make the file system flush it on every close.
class PositionFile {
public:
    explicit PositionFile(std::string path) : path_(std::move(path)) {}

    // Raises std::system_error unless the file can be written: created
    // (and removed again) where it does not exist, opened where it does.
    void check_writable() const;
    // Replaces the content with uploaded; raises std::system_error.
    void update(std::uint64_t uploaded);
    // Whether this object has written the file and not removed it since.
    bool written() const { return fd_.valid(); }
    // Closes and deletes the file; a missing file is not an error.
    void remove();

private:
    std::string path_;
    ftps::UniqueFd fd_;
    std::size_t length_ = 0;
};
