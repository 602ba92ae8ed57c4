// Local files: opening, status, reading at an offset; MyFTP::get_filesize.
#include "upload/local_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "upload/uploader.hpp"

namespace {

// The code is a parameter, not read from errno, so that EISDIR can be raised where no system call
// failed.
[[noreturn]] void raise_file_error(int err, const std::string& path) {
    throw std::system_error(err, std::generic_category(), path);
}

}  // namespace

ftps::UniqueFd open_file(const std::string& path, int extra_flags) {
    ftps::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags));
    if (!fd.valid()) raise_file_error(errno, path);
    return fd;
}

ftps::UniqueFd open_for_reading(const std::string& path, int extra_flags) {
    ftps::UniqueFd fd = open_file(path, extra_flags);
    // A read-only open of a directory succeeds, so it has to be refused here. The check is made on
    // the descriptor, hence on the very file that was opened.
    if (S_ISDIR(file_status(fd.get(), path).st_mode)) raise_file_error(EISDIR, path);
    return fd;
}

struct stat file_status(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) raise_file_error(errno, path);
    return st;
}

std::size_t read_at(int fd, const std::string& path, char* buf, std::size_t size, std::uint64_t offset) {
    std::size_t have = 0;
    while (have < size) {
        // pread may return less than asked before the end of the file, so each turn continues at
        // offset + have until the buffer is full or a read gives 0.
        const ssize_t got = ::pread(fd, buf + have, size - have, static_cast<off_t>(offset + have));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) raise_file_error(errno, path);
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    return have;
}

std::uint64_t MyFTP::get_filesize(const std::string& filename) {
    // A directory is not refused here, and its own st_size is returned.
    const ftps::UniqueFd fd = open_file(filename, O_NONBLOCK);
    return static_cast<std::uint64_t>(file_status(fd.get(), filename).st_size);
}
