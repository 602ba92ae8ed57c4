// The check of the server's copy after the store: its size, and its digest
// where the server offers one.
#include "upload/copy_check.hpp"

#include "upload/digests.hpp"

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
    const auto offered = size > 0 ? whole_file_digest(ftp.features()) : std::nullopt;
    // SIZE and the digest go together; the server reads its copy while the
    // local digest is computed here, so the two take the time of one.
    const bool digest_asked = ftp.ask_copy_facts(name, size, offered ? &*offered : nullptr);
    const std::string local = digest_asked ? local_prefix_digest(fd, path, offered->local_algorithm, size) : "";

    const ftps::Told<std::uint64_t> told = ftp.copy_size();
    if (size_verdict(told.value, size) == CopyVerdict::differs) {
        throw CopyMismatch("the server's copy of " + name + " holds " + std::to_string(*told.value) + " bytes, not " +
                           std::to_string(size));
    }
    if (!told.value) check.not_checked = why_not(told, "SIZE", "to SIZE");
    if (!offered) return check;
    const std::string digest_name = "its " + digest_display_name(*offered) + " digest";
    if (!digest_asked) {
        check.size_only = digest_name + " cannot be asked for a name that holds a double quote";
        return check;
    }
    const ftps::Told<std::string> digest = ftp.copy_digest();
    switch (digest_verdict(digest.value, local)) {
        case CopyVerdict::same:
            check.digest = digest_display_name(*offered);
            check.not_checked.clear();
            break;
        case CopyVerdict::differs:
            throw CopyMismatch("the server's copy of " + name + " differs from the local file (" +
                               digest_display_name(*offered) + ")");
        case CopyVerdict::unchecked:
            if (check.not_checked.empty()) check.size_only = why_not(digest, digest_name, "for " + digest_name);
            break;
    }
    return check;
}
