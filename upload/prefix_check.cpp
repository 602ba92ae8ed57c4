// The check before a resume: a range digest where the server offers one,
// else the seam read back.
#include "upload/prefix_check.hpp"

#include <algorithm>
#include <stdexcept>

#include "upload/digests.hpp"
#include "upload/local_file.hpp"

// A digest covers all of [0, length), while the seam covers only its last bytes, so a match from
// the fallback says less about what comes before them.
PrefixCheck check_remote_prefix(ftps::Client& ftp, const std::string& name, int fd, const std::string& path,
                                std::uint64_t length) {
    for (const ftps::DigestCommand& digest : range_digests(ftp.features())) {
        const std::optional<std::string> remote = digest.kind == ftps::DigestCommand::Kind::command
                                                      ? ftp.range_digest(digest.name, name, 0, length)
                                                      : ftp.hash_range(digest.name, name, 0, length);
        if (!remote) continue;  // perhaps another digest works
        // The first digest answered decides, even as a mismatch; the seam is not tried after it.
        // The local prefix is hashed only here, so a digest the server declines costs no local
        // hashing.
        return same_digest(*remote, local_prefix_digest(fd, path, digest.local_algorithm, length))
                   ? PrefixCheck::match
                   : PrefixCheck::mismatch;
    }
    return check_seam(ftp, name, fd, path, length);
}

PrefixCheck check_seam(ftps::Client& ftp, const std::string& name, int fd, const std::string& path,
                       std::uint64_t length) {
    // With length 3 MiB, k is 1 MiB and the read starts at 2 MiB; with length 1000, k is 1000 and
    // it starts at 0, so length - k cannot wrap.
    const std::uint64_t k = std::min<std::uint64_t>(length, kSeamLength);
    const std::optional<std::string> remote = ftp.retrieve(name, length - k, static_cast<std::size_t>(k));
    if (!remote) return PrefixCheck::unchecked;
    if (remote->size() != k) return PrefixCheck::mismatch;
    std::string local(static_cast<std::size_t>(k), '\0');
    // A local file that ends before length is an error, not a mismatch, which would blame the
    // server's copy.
    if (read_at(fd, path, local.data(), local.size(), length - k) != local.size()) {
        throw std::runtime_error(path + ": shorter than " + std::to_string(length) + " bytes");
    }
    return local == *remote ? PrefixCheck::match : PrefixCheck::mismatch;
}
