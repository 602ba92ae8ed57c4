// Whether an interrupted upload may go on where the server's copy ends.
#include "upload/resume.hpp"

bool resume_offered(const ResumeFacts& facts) {
    if (!facts.earlier || !facts.remote_size) return false;
    if (!(facts.earlier->identity == facts.now)) return false;
    const std::uint64_t r = *facts.remote_size;
    return r > 0 && r < facts.now.size && r <= facts.earlier->count;
}
