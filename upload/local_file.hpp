// Local files: opening one to read, its status, and reading it at an offset.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ftps/unique_fd.hpp"

// Opens path read-only, symbolic links followed, with extra_flags added
// (O_NONBLOCK keeps a FIFO from blocking the open). Raises
// std::system_error with the system's text and the path.
ftps::UniqueFd open_file(const std::string& path, int extra_flags = 0);

// As open_file, but a directory fails with EISDIR.
ftps::UniqueFd open_for_reading(const std::string& path, int extra_flags = 0);

// The status of the open file fd; raises like open_file.
struct stat file_status(int fd, const std::string& path);

// Reads up to size bytes of fd at offset into buf, as many as the file holds
// there (fewer only at its end), without moving the file offset; raises
// like open_file.
std::size_t read_at(int fd, const std::string& path, char* buf, std::size_t size, std::uint64_t offset);
