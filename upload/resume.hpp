#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

// What decides whether an interrupted upload may go on where the server's
// copy ends.
struct ResumeFacts {
    // The count in the position file of an earlier, broken transfer.
    std::optional<std::uint64_t> position;
    // The remote file's size in binary mode, where the server told it.
    std::optional<std::uint64_t> remote_size;
    std::uint64_t local_size = 0;
    struct timespec local_modified {};
    struct timespec position_modified {};
};

// A resume is offered only when the server holds a true start of the file
// that the last transfer sent: some of it but not all (0 < r < local
// size), no more than was sent (r <= position), and the local file is
// unchanged since then (modified no later than the position file).
bool resume_offered(const ResumeFacts& facts);

// The position file at path as an earlier transfer left it: its count and
// its modification time. Nothing where there is no such file, or where it
// holds anything but decimal digits (an empty file included). Costs one
// stat where the file is absent.
struct PositionRecord {
    std::uint64_t count = 0;
    struct timespec modified {};
};
std::optional<PositionRecord> read_position_file(const std::string& path);
