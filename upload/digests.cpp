// The digest catalogue (see digests.hpp), and MyFTP::md5_calc.
#include "upload/digests.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <stdexcept>

#include "upload/local_file.hpp"
#include "upload/uploader.hpp"

namespace {

// Gives back the reference that EVP_MD_fetch hands out, so a fetched algorithm is released on
// every path, exceptions included.
struct MdFree {
    void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

// Pieces read from a file, one at a time.
constexpr std::size_t kPieceSize = 256 * 1024;

std::string upper(std::string_view s) {
    std::string out(s);
    // The lambda takes unsigned char because toupper is undefined for the negative values a plain
    // char can hold.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

// The first word of a feature line, upper case ("HASH", "XSHA256").
std::string feature_name(std::string_view line) { return upper(line.substr(0, line.find(' '))); }

// The algorithms listed after "HASH ", separated by ";", the selected one
// marked by "*".
std::vector<std::string> hash_algorithms(std::string_view line) {
    // "HASH SHA-1;SHA-256*;MD5" gives SHA-1, SHA-256 and MD5. A line without a space gives an
    // empty list, and empty items, as between two semicolons, are dropped.
    std::vector<std::string> out;
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return out;
    std::string_view rest = line.substr(space + 1);
    while (!rest.empty()) {
        const auto semi = rest.find(';');
        std::string_view item = rest.substr(0, semi);
        // The mark has to go, or the selected algorithm would never equal its name in the
        // catalogue.
        if (!item.empty() && item.back() == '*') item.remove_suffix(1);
        if (!item.empty()) out.push_back(upper(item));
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }
    return out;
}

// An incremental digest by an OpenSSL algorithm name.
class Digest {
public:
    explicit Digest(std::string_view algorithm)
        : algorithm_(algorithm),
          md_(EVP_MD_fetch(nullptr, algorithm_.c_str(), nullptr)),
          ctx_(EVP_MD_CTX_new()) {
        // A throw from here leaks nothing: the members are already built, so their deleters free
        // whatever was obtained.
        if (!md_ || !ctx_ || EVP_DigestInit_ex(ctx_.get(), md_.get(), nullptr) != 1) fail();
    }
    void update(const void* data, std::size_t size) {
        if (EVP_DigestUpdate(ctx_.get(), data, size) != 1) fail();
    }
    // The digest in lower-case hexadecimal.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // Finalising ends the context, so hex() can be called once per object and no update may
        // follow it.
        if (EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) fail();
        static constexpr char kHex[] = "0123456789abcdef";
        std::string out;
        out.reserve(2 * length);
        for (unsigned int i = 0; i < length; ++i) {
            // High half first: the byte 0xAF becomes "af".
            out += kHex[digest[i] >> 4];
            out += kHex[digest[i] & 0xf];
        }
        return out;
    }

private:
    [[noreturn]] void fail() const { throw std::runtime_error(algorithm_ + " digest failed"); }

    // Must stay declared before md_, whose initialiser reads it: members are built in declaration
    // order.
    std::string algorithm_;
    std::unique_ptr<EVP_MD, MdFree> md_;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
};

// The digest of the file's bytes [0, length), or of all of it where length
// is nothing.
std::string file_digest(int fd, const std::string& path, std::string_view algorithm,
                        std::optional<std::uint64_t> length) {
    Digest digest(algorithm);
    // Kept on the heap, since 256 KiB is a lot to ask of a thread's stack.
    const auto piece = std::make_unique<std::array<char, kPieceSize>>();
    std::uint64_t done = 0;
    for (;;) {
        std::size_t want = piece->size();
        // The minimum is taken in 64 bits before the cast, so a large length is not cut off. A
        // length of 300000 is read as 262144 and then 37856 bytes, after which want is 0. As done
        // never passes the length, the subtraction cannot wrap.
        if (length) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *length - done));
        if (want == 0) break;
        const std::size_t got = read_at(fd, path, piece->data(), want, done);
        // A file that ends early is an error, since a digest of fewer bytes would look like a
        // valid one for the prefix.
        if (got == 0 && length) throw std::runtime_error(path + ": shorter than " + std::to_string(*length) + " bytes");
        if (got == 0) break;
        digest.update(piece->data(), got);
        done += got;
    }
    return digest.hex();
}

}  // namespace

DigestFeatures digest_features(const std::vector<std::string>& features) {
    DigestFeatures out;
    for (const auto& line : features) {
        const std::string name = feature_name(line);
        // Words and algorithms are stored in upper case because the catalogue's names are, and
        // offers() compares exactly.
        out.words.push_back(name);
        if (name == "RANG") out.rang = true;
        // A later HASH line replaces the list of an earlier one.
        if (name == "HASH") out.hash_algorithms = hash_algorithms(line);
    }
    return out;
}

bool DigestFeatures::offers(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

std::vector<ftps::DigestCommand> range_digests(const std::vector<std::string>& features) {
    using Kind = ftps::DigestCommand::Kind;
    const DigestFeatures offered = digest_features(features);
    std::vector<ftps::DigestCommand> out;
    // Two passes over the catalogue put all commands ahead of HASH, even a weaker one: with XMD5,
    // HASH SHA-256 and RANG offered, the result is XMD5, then SHA-256.
    for (const auto& known : kKnownDigests) {
        if (offered.offers(offered.words, known.verb)) out.push_back({Kind::command, known.verb, known.local});
    }
    if (offered.rang) {
        for (const auto& known : kKnownDigests) {
            if (offered.offers(offered.hash_algorithms, known.algorithm)) {
                out.push_back({Kind::hash, known.algorithm, known.local});
            }
        }
    }
    return out;
}

std::optional<ftps::DigestCommand> whole_file_digest(const std::vector<std::string>& features) {
    using Kind = ftps::DigestCommand::Kind;
    const DigestFeatures offered = digest_features(features);
    // One pass tries both forms of each digest, so strength outweighs form: a server with XMD5 and
    // HASH SHA-256 gets SHA-256 here, though range_digests would list XMD5 first. RANG plays no
    // part, as no range is asked for.
    for (const auto& known : kKnownDigests) {
        if (offered.offers(offered.words, known.verb)) return ftps::DigestCommand{Kind::command, known.verb, known.local};
        if (offered.offers(offered.hash_algorithms, known.algorithm)) {
            return ftps::DigestCommand{Kind::hash, known.algorithm, known.local};
        }
    }
    return std::nullopt;
}

std::string digest_display_name(const ftps::DigestCommand& digest) {
    const std::string& local = digest.local_algorithm;
    // "SHA256" becomes "SHA-256" and "SHA1" becomes "SHA-1". The size test keeps a bare "SHA" from
    // gaining a dangling hyphen.
    if (local.rfind("SHA", 0) == 0 && local.size() > 3) return "SHA-" + local.substr(3);
    return local;
}

std::string local_prefix_digest(int fd, const std::string& path, std::string_view algorithm,
                                std::uint64_t length) {
    return file_digest(fd, path, algorithm, length);
}

std::string hex_digest(std::string_view algorithm, std::string_view bytes) {
    Digest digest(algorithm);
    digest.update(bytes.data(), bytes.size());
    return digest.hex();
}

// An empty digest matches nothing, not even another empty one, so an absent value cannot pass for
// agreement.
bool same_digest(std::string_view a, std::string_view b) { return !a.empty() && upper(a) == upper(b); }

std::string MyFTP::md5_calc(const std::string& file) {
    const ftps::UniqueFd fd = open_for_reading(file);
    // Without a length the reading goes on to wherever the file ends, so a size that changes
    // meanwhile raises no error.
    return file_digest(fd.get(), file, "MD5", std::nullopt);
}
