#include "upload/copy_check.hpp"

#include <algorithm>
#include <cctype>

#include "upload/prefix_check.hpp"

namespace {

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

}  // namespace

std::optional<ftps::DigestCommand> whole_file_digest(const std::vector<std::string>& features) {
    struct Known {
        const char* verb;
        const char* algorithm;  // for HASH
        const char* local;
    };
    static constexpr Known kKnown[] = {
        {"XSHA256", "SHA-256", "SHA256"},
        {"XSHA512", "SHA-512", "SHA512"},
        {"XSHA1", "SHA-1", "SHA1"},
        {"XMD5", "MD5", "MD5"},
    };
    std::vector<std::string> verbs;
    std::vector<std::string> algorithms;
    for (const auto& line : features) {
        const std::string word = upper(line.substr(0, line.find(' ')));
        verbs.push_back(word);
        if (word != "HASH" || line.size() <= 5) continue;
        // "HASH SHA-256*;SHA-1;MD5": the selected one marked by "*".
        std::string rest = line.substr(5);
        std::size_t start = 0;
        while (start <= rest.size()) {
            auto end = rest.find(';', start);
            if (end == std::string::npos) end = rest.size();
            std::string item = upper(rest.substr(start, end - start));
            if (!item.empty() && item.back() == '*') item.pop_back();
            if (!item.empty()) algorithms.push_back(item);
            start = end + 1;
        }
    }
    const auto has = [](const std::vector<std::string>& list, const char* name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    for (const auto& known : kKnown) {
        if (has(verbs, known.verb)) return ftps::DigestCommand{ftps::DigestCommand::Kind::command, known.verb, known.local};
        if (has(algorithms, known.algorithm)) {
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
    const bool digest_asked = way && ftp.request_file_digest(*way, name, size, "SIZE");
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
