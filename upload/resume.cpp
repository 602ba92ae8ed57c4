#include "upload/resume.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "ftps/unique_fd.hpp"

namespace {

bool later(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

bool resume_offered(const ResumeFacts& facts) {
    if (!facts.position || !facts.remote_size) return false;
    const std::uint64_t r = *facts.remote_size;
    if (r == 0 || r >= facts.local_size || r > *facts.position) return false;
    return !later(facts.local_modified, facts.position_modified);
}

std::optional<PositionRecord> read_position_file(const std::string& path) {
    ftps::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // A count of 20 digits at most fits in 64 bits; anything longer is not ours.
    char digits[24];
    ssize_t got;
    do {
        got = ::pread(fd.get(), digits, sizeof digits, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0 || got > 20) return std::nullopt;
    PositionRecord record;
    const char* end = digits + got;
    const auto [stop, ec] = std::from_chars(digits, end, record.count);
    if (ec != std::errc() || stop != end) return std::nullopt;
    record.modified = st.st_mtim;
    return record;
}
