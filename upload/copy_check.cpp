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

namespace {

// Why an answer told nothing, for the user: "SIZE was refused (<reply>)",
// or "the answer to SIZE was <reply>" for one in another form.
template <typename T>
std::string why_not(const ftps::Told<T>& told, const std::string& asked, const std::string& answer_to) {
    if (told.refused) return asked + " was refused (" + told.reply + ")";
    return "the answer " + answer_to + " was " + told.reply;
}

}  // namespace

CopyCheck check_server_copy(ftps::Client& ftp, const std::string& name, int fd, const std::string& path,
                            std::uint64_t size) {
    CopyCheck check;
    // An empty file has nothing to hash: its size says it all.
    const auto way = size > 0 ? whole_file_digest(ftp.features()) : std::nullopt;
    // SIZE and the digest go together; the server reads its copy while the
    // local digest is computed here, so the two take the time of one.
    const bool digest_asked = ftp.ask_copy_facts(name, size, way ? &*way : nullptr);
    const std::string local = digest_asked ? local_prefix_digest(fd, path, way->local_algorithm, size) : "";

    const ftps::Told<std::uint64_t> told = ftp.copy_size();
    if (size_verdict(told.value, size) == CopyVerdict::differs) {
        throw CopyMismatch("the server's copy of " + name + " holds " + std::to_string(*told.value) + " bytes, not " +
                           std::to_string(size));
    }
    if (!told.value) check.not_checked = why_not(told, "SIZE", "to SIZE");
    if (!way) return check;
    const std::string digest_name = "its " + digest_display_name(*way) + " digest";
    if (!digest_asked) {
        check.size_only = digest_name + " cannot be asked for a name that holds a double quote";
        return check;
    }
    const ftps::Told<std::string> digest = ftp.copy_digest();
    switch (digest_verdict(digest.value, local)) {
        case CopyVerdict::same:
            check.digest = digest_display_name(*way);
            check.not_checked.clear();
            break;
        case CopyVerdict::differs:
            throw CopyMismatch("the server's copy of " + name + " differs from the local file (" +
                               digest_display_name(*way) + ")");
        case CopyVerdict::unchecked:
            if (check.not_checked.empty()) check.size_only = why_not(digest, digest_name, "for " + digest_name);
            break;
    }
    return check;
}
