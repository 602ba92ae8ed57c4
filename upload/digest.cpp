/*
 * Computes the MD5 digest of a whole file in hexadecimal, and reads a file's size from its status.
 * Each method opens the file itself, and its UniqueFd closes it on return or exception.
 */
#include <openssl/evp.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "upload/hex_digest.hpp"
#include "upload/local_file.hpp"
#include "upload/uploader.hpp"

namespace {

// Pieces read from the file, one at a time.
constexpr std::size_t kDigestPieceSize = 8096;

[[noreturn]] void digest_failure() { throw std::runtime_error("MD5 digest failed"); }

}  // namespace

std::string MyFTP::md5_calc(const std::string& file) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) digest_failure();

    const ftps::UniqueFd fd = open_for_reading(file);

    std::array<unsigned char, kDigestPieceSize> piece;
    for (;;) {
        const ssize_t got = ::read(fd.get(), piece.data(), piece.size());
        // A signal interrupted the read before any data arrived, so the same read is repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::system_error(errno, std::generic_category(), file);
        if (got == 0) break;
        if (EVP_DigestUpdate(ctx.get(), piece.data(), static_cast<std::size_t>(got)) != 1) digest_failure();
    }

    return finish_hex_digest(ctx.get(), "MD5 digest failed");
}

std::uint64_t MyFTP::get_filesize(const std::string& filename) {
    // O_NONBLOCK keeps the open from waiting, as it could on a FIFO that has no writer.
    const ftps::UniqueFd fd = open_file(filename, O_NONBLOCK);
    return static_cast<std::uint64_t>(file_status(fd.get(), filename).st_size);
}
