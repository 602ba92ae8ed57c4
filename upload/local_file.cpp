/*
 * Opens local files read-only and turns a failed open or fstat into std::system_error with the
 * path.
 */
#include "upload/local_file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

namespace {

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
    // The type is asked of the open descriptor, not of the path, so a rename in between cannot
    // make the check and later reads concern different files.
    if (S_ISDIR(file_status(fd.get(), path).st_mode)) raise_file_error(EISDIR, path);
    return fd;
}

struct stat file_status(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) raise_file_error(errno, path);
    return st;
}
