// Whether an interrupted upload may go on where the server's copy ends.
#pragma once

#include <cstdint>
#include <optional>

#include "upload/position_file.hpp"

// What decides whether an interrupted upload may go on where the server's
// copy ends.
struct ResumeFacts {
    // What the position file of an earlier, broken transfer holds.
    std::optional<PositionRecord> earlier;
    // The upload this run would make, identified as the earlier one was.
    UploadIdentity now;
    // The remote file's size in binary mode, where the server told it.
    std::optional<std::uint64_t> remote_size;
};

// A resume is offered only when the server may hold a true start of the
// file that the last transfer sent: the same local file, unchanged, going
// to the same server, account and path; some of it but not all (0 < r <
// local size); and no more than that transfer may have sent (r <= its
// count, an upper bound).
bool resume_offered(const ResumeFacts& facts);
