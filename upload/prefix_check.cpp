/*
 * Decides whether the server's copy begins with the same bytes as the local file. range_hashes
 * turns the feature lines into an ordered list of ways to hash a range, and check_remote_prefix
 * tries them until the server answers one; that answer is final and is compared with
 * local_prefix_digest. If none is answered, check_seam compares downloaded bytes instead. Trouble
 * on the local side, such as a read error or a file that is too short, raises an exception and is
 * not reported as a mismatch.
 */
#include "upload/prefix_check.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "upload/hex_digest.hpp"

namespace {

struct MdFree {
    void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
};

constexpr std::size_t kPrefixPieceSize = 256 * 1024;

std::string upper(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

// The first word of a feature line, upper case ("HASH", "XSHA256").
std::string feature_name(std::string_view line) { return upper(line.substr(0, line.find(' '))); }

// The algorithms listed after "HASH ", separated by ";", the selected one
// marked by "*".
std::vector<std::string> hash_algorithms(std::string_view line) {
    // "HASH SHA-256*;SHA-1" gives {"SHA-256", "SHA-1"}; a line without a space gives an empty
    // list.
    std::vector<std::string> out;
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return out;
    std::string_view rest = line.substr(space + 1);
    while (!rest.empty()) {
        const auto semi = rest.find(';');
        // Without a further ";" semi is npos, and substr takes the whole rest as the last item.
        std::string_view item = rest.substr(0, semi);
        if (!item.empty() && item.back() == '*') item.remove_suffix(1);
        if (!item.empty()) out.push_back(upper(item));
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }
    return out;
}

[[noreturn]] void digest_failure() { throw std::runtime_error("digest of the local file failed"); }

}  // namespace

DigestFeatures digest_features(const std::vector<std::string>& features) {
    DigestFeatures out;
    for (const auto& line : features) {
        const std::string name = feature_name(line);
        out.words.push_back(name);
        if (name == "RANG") out.rang = true;
        if (name == "HASH") out.hash_algorithms = hash_algorithms(line);
    }
    return out;
}

bool DigestFeatures::offers(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

std::vector<RangeHash> range_hashes(const std::vector<std::string>& features) {
    const DigestFeatures offered = digest_features(features);
    std::vector<RangeHash> out;
    // Table order sets the preference within each loop, but commands come before HASH: with XMD5,
    // RANG and "HASH SHA-256" offered, XMD5 is tried first.
    for (const auto& known : kKnownDigests) {
        if (offered.offers(offered.words, known.verb)) {
            out.push_back({RangeHash::Kind::command, known.verb, known.local});
        }
    }
    // HASH takes its range from a preceding RANG; without that it would cover more than the
    // prefix.
    if (offered.rang) {
        for (const auto& known : kKnownDigests) {
            if (offered.offers(offered.hash_algorithms, known.algorithm)) {
                out.push_back({RangeHash::Kind::hash, known.algorithm, known.local});
            }
        }
    }
    return out;
}

std::string local_prefix_digest(int fd, const std::string& path, std::string_view algorithm,
                                std::uint64_t length) {
    // The fetch gives null for an algorithm that the loaded providers lack; this ends in
    // digest_failure below.
    const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, std::string(algorithm).c_str(), nullptr));
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!md || !ctx || EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1) digest_failure();

    // On the heap, since 256 KiB is a lot for a thread's stack.
    const auto piece = std::make_unique<std::array<unsigned char, kPrefixPieceSize>>();
    std::uint64_t done = 0;
    while (done < length) {
        // For a length of 300000 the first read asks for 262144 bytes and the next for 37856, so
        // bytes past the prefix stay out of the digest.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece->size(), length - done));
        const ssize_t got = ::pread(fd, piece->data(), want, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::system_error(errno, std::generic_category(), path);
        if (got == 0) throw std::runtime_error(path + ": shorter than " + std::to_string(length) + " bytes");
        if (EVP_DigestUpdate(ctx.get(), piece->data(), static_cast<std::size_t>(got)) != 1) digest_failure();
        // pread may return less than asked, so progress follows got, not want.
        done += static_cast<std::uint64_t>(got);
    }

    return finish_hex_digest(ctx.get(), "digest of the local file failed");
}

// An empty digest matches nothing, not even another empty one.
bool same_digest(std::string_view a, std::string_view b) { return !a.empty() && upper(a) == upper(b); }

PrefixCheck check_remote_prefix(ftps::Client& ftp, const std::string& name, int fd, const std::string& path,
                                std::uint64_t length) {
    for (const RangeHash& way : range_hashes(ftp.features())) {
        const std::optional<std::string> remote = way.kind == RangeHash::Kind::command
                                                      ? ftp.range_digest(way.name, name, 0, length)
                                                      : ftp.hash_range(way.name, name, 0, length);
        // No answer moves on to the next way, whereas a differing digest ends the check as a
        // mismatch.
        if (!remote) continue;  // perhaps another way works
        // The local prefix is read only once the server has answered, so refused ways cost no disk
        // reads.
        return same_digest(*remote, local_prefix_digest(fd, path, way.local_algorithm, length))
                   ? PrefixCheck::match
                   : PrefixCheck::mismatch;
    }
    return check_seam(ftp, name, fd, path, length);
}

PrefixCheck check_seam(ftps::Client& ftp, const std::string& name, int fd, const std::string& path,
                       std::uint64_t length) {
    const std::uint64_t k = std::min<std::uint64_t>(length, kSeamLength);
    // For a length of 3 MiB this reads 1 MiB from offset 2 MiB; for 1000 bytes it reads all 1000
    // from offset 0.
    const std::optional<std::string> remote = ftp.retrieve(name, length - k, static_cast<std::size_t>(k));
    if (!remote) return PrefixCheck::unchecked;
    // A reply of another size means that the server's copy does not hold those k bytes, which is a
    // mismatch and not an unchecked result.
    if (remote->size() != k) return PrefixCheck::mismatch;
    std::string local(static_cast<std::size_t>(k), '\0');
    std::size_t have = 0;
    while (have < local.size()) {
        const ssize_t got = ::pread(fd, local.data() + have, local.size() - have, static_cast<off_t>(length - k + have));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::system_error(errno, std::generic_category(), path);
        if (got == 0) throw std::runtime_error(path + ": shorter than " + std::to_string(length) + " bytes");
        have += static_cast<std::size_t>(got);
    }
    return local == *remote ? PrefixCheck::match : PrefixCheck::mismatch;
}
