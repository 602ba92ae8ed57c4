#include "upload/progress.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

std::string progress_line(std::uint64_t uploaded, std::uint64_t total) {
    const double percent =
        total == 0 ? 100.0 : static_cast<double>(uploaded) / static_cast<double>(total) * 100.0;
    const auto hashes = static_cast<std::size_t>(std::floor(percent / 2));
    std::string line = "\r[";
    line.append(hashes, '#');
    if (hashes < 50) line.append(50 - hashes, ' ');
    char tail[96];
    std::snprintf(tail, sizeof tail, "] %.2f%% (%llu/%llu bytes)", percent,
                  static_cast<unsigned long long>(uploaded), static_cast<unsigned long long>(total));
    line += tail;
    return line;
}

void PositionFile::check_writable() const {
    ftps::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.valid()) {
        ::unlink(path_.c_str());
        return;
    }
    if (errno == EEXIST) fd = ftps::UniqueFd(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid()) throw std::system_error(errno, std::generic_category(), path_);
}

void PositionFile::update(std::uint64_t uploaded) {
    if (!fd_.valid()) {
        fd_ = ftps::UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd_.valid()) throw std::system_error(errno, std::generic_category(), path_);
        length_ = 0;
    }
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, uploaded).ptr;
    const auto length = static_cast<std::size_t>(end - digits);
    if (::pwrite(fd_.get(), digits, length, 0) != static_cast<ssize_t>(length) ||
        (length < length_ && ::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0)) {
        throw std::system_error(errno ? errno : EIO, std::generic_category(), path_);
    }
    length_ = length;
}

void PositionFile::remove() {
    fd_.reset();
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        throw std::system_error(errno, std::generic_category(), path_);
    }
}
