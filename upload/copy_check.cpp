#include "upload/copy_check.hpp"

#include "upload/prefix_check.hpp"

std::optional<ftps::DigestCommand> whole_file_digest(const std::vector<std::string>& features) {
    const DigestFeatures offered = digest_features(features);
    for (const auto& known : kKnownDigests) {
        if (offered.offers(offered.words, known.verb)) {
            return ftps::DigestCommand{ftps::DigestCommand::Kind::command, known.verb, known.local};
        }
        if (offered.offers(offered.hash_algorithms, known.algorithm)) {
            return ftps::DigestCommand{ftps::DigestCommand::Kind::hash, known.algorithm, known.local};
        }
    }
    return std::nullopt;
}

std::string digest_display_name(const ftps::DigestCommand& way) {
    const std::string& local = way.local_algorithm;
    if (local.rfind("SHA", 0) == 0 && local.size() > 3) return "SHA-" + local.substr(3);
    return local;
}

CopyVerdict size_verdict(const std::optional<std::uint64_t>& told, std::uint64_t sent) {
    if (!told) return CopyVerdict::unchecked;
    return *told == sent ? CopyVerdict::same : CopyVerdict::differs;
}

CopyVerdict digest_verdict(const std::optional<std::string>& told, const std::string& local) {
    if (!told) return CopyVerdict::unchecked;
    return same_digest(*told, local) ? CopyVerdict::same : CopyVerdict::differs;
}

std::optional<std::string> check_server_copy(ftps::Client& ftp, const std::string& name, int fd,
                                             const std::string& path, std::uint64_t size) {
    const auto way = whole_file_digest(ftp.features());
    // SIZE and the digest go together; the server reads its copy while the
    // local digest is computed here, so the two take the time of one.
    const bool digest_asked = way && ftp.request_size_and_digest(*way, name, size);
    if (!digest_asked) ftp.send_commands({{"SIZE", name}});
    const std::string local = digest_asked ? local_prefix_digest(fd, path, way->local_algorithm, size) : "";

    // A late reply about the store may still come: it is never taken for
    // an answer here, and may hold the checks up for ftps::kQuitWait at most.
    const std::optional<std::uint64_t> told =
        ftps::Client::size_if_told(ftp.answer_fitting([](int code) { return code == 213; }, ftps::kQuitWait));
    if (size_verdict(told, size) == CopyVerdict::differs) {
        throw CopyMismatch("the server's copy of " + name + " holds " + std::to_string(*told) + " bytes, not " +
                           std::to_string(size));
    }
    if (!digest_asked) return std::nullopt;
    switch (digest_verdict(ftp.file_digest_reply(*way, size), local)) {
        case CopyVerdict::same:
            return digest_display_name(*way);
        case CopyVerdict::differs:
            throw CopyMismatch("the server's copy of " + name + " differs from the local file (" +
                               digest_display_name(*way) + ")");
        case CopyVerdict::unchecked:
            break;
    }
    return std::nullopt;
}
