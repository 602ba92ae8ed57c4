// The commands that ask the server about its features and a stored file:
// its size, and digests of the whole of it or of a byte range.
#include <charconv>
#include <string>

#include "ftps/client.hpp"
#include "ftps/error.hpp"

namespace ftps {
namespace {

// The next word of s from pos on (words are separated by single or
// repeated spaces); empty at the end.
std::string_view next_word(std::string_view s, std::size_t& pos) {
    while (pos < s.size() && s[pos] == ' ') ++pos;
    const std::size_t start = pos;
    while (pos < s.size() && s[pos] != ' ') ++pos;
    return s.substr(start, pos - start);
}

bool parse_count(std::string_view text, std::uint64_t& value) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

bool is_hex(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// mod_digest's argument for the whole of a file: `"path" 0 size`.
std::string whole_file_range(std::string_view path, std::uint64_t size) {
    return '"' + std::string(path) + "\" 0 " + std::to_string(size);
}

bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

const std::vector<std::string>& Client::features() {
    if (!features_) {
        send("FEAT");
        features_ = features_from(answer());
    }
    return *features_;
}

std::vector<std::string> Client::features_from(const Reply& reply) {
    // 202 (not implemented, RFC 2389), 500-502 (an RFC 959 server) and 530
    // all mean no features; 421 ends the session.
    if (reply.code == 421) throw ReplyError(reply);
    if (reply.code != 211) return {};
    // "211-Features:", one feature per line (with a leading space), "211 End".
    std::vector<std::string> features;
    for (std::size_t i = 1; i + 1 < reply.lines.size(); ++i) {
        std::string_view line = reply.lines[i];
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
        if (!line.empty()) features.emplace_back(line);
    }
    return features;
}

std::optional<std::string> Client::range_digest(std::string_view verb, std::string_view path, std::uint64_t start,
                                                std::uint64_t end) {
    if (path.find('"') != std::string_view::npos) return std::nullopt;  // cannot be quoted
    send(verb, '"' + std::string(path) + "\" " + std::to_string(start) + ' ' + std::to_string(end));
    return command_digest(answer());
}

std::optional<std::string> Client::command_digest(const Reply& reply) {
    // "250-Computing ... digest", then "250 <hex>".
    const std::string_view last = reply.lines.back();
    std::size_t pos = 3;
    const std::string_view digest = next_word(last, pos);
    if (reply.code != 250 || !is_hex(digest) || !next_word(last, pos).empty()) return std::nullopt;
    return std::string(digest);
}

std::optional<std::string> Client::hash_digest(const Reply& reply, std::string_view algorithm, std::uint64_t start,
                                               std::uint64_t end) {
    // "213 <algorithm> <first>-<last> <hex digest> <path>", the range
    // inclusive; a reply for another algorithm or range is no answer.
    const std::string_view last = reply.lines.back();
    std::size_t pos = 3;
    const std::string_view algo = next_word(last, pos);
    const std::string_view range_text = next_word(last, pos);
    const std::string_view hex = next_word(last, pos);
    const auto dash = range_text.find('-');
    std::uint64_t first = 0;
    std::uint64_t final = 0;
    if (reply.code == 213 && dash != std::string_view::npos && parse_count(range_text.substr(0, dash), first) &&
        parse_count(range_text.substr(dash + 1), final) && is_hex(hex) && same_letters(algo, algorithm) &&
        first == start && final == end - 1) {
        return std::string(hex);
    }
    return std::nullopt;
}

bool Client::ask_copy_facts(std::string_view path, std::uint64_t size, const DigestCommand* digest) {
    copy_digest_.reset();
    copy_size_ = size;
    copy_path_ = path;
    if (!digest || (digest->kind == DigestCommand::Kind::command && path.find('"') != std::string_view::npos)) {
        send("SIZE", path);
        return false;
    }
    copy_digest_ = *digest;
    // One at a time, the digest is asked once SIZE has been answered.
    if (one_at_a_time_) {
        send("SIZE", path);
    } else if (digest->kind == DigestCommand::Kind::command) {
        send({{"SIZE", path}, {digest->name, whole_file_range(path, size)}});
    } else {
        const std::string algorithm = "HASH " + digest->name;
        send({{"SIZE", path}, {"OPTS", algorithm}, {"HASH", path}});
    }
    return true;
}

Told<std::uint64_t> Client::copy_size() {
    const Reply reply = answer();
    Told<std::uint64_t> told;
    if (reply.code == 213) {
        try {
            told.value = parse_size_reply(reply.lines.back());
            return told;
        } catch (const Error&) {
            // malformed: no answer
        }
    }
    told.refused = reply.refused();
    told.reply = reply.text();
    return told;
}

Told<std::string> Client::copy_digest() {
    if (!copy_digest_) throw Error("no digest was asked");
    const DigestCommand digest = *copy_digest_;
    copy_digest_.reset();
    Told<std::string> told;
    const auto no_value = [&told](const Reply& reply) {
        told.refused = reply.refused();
        told.reply = reply.text();
    };
    if (digest.kind == DigestCommand::Kind::command) {
        if (one_at_a_time_) send(digest.name, whole_file_range(copy_path_, copy_size_));
        const Reply reply = answer();
        told.value = command_digest(reply);
        if (!told.value) no_value(reply);
        return told;
    }
    // After a refused OPTS HASH, the server hashes by whatever it chose
    // before: that answer is not taken, as with a range.
    if (one_at_a_time_) send("OPTS", "HASH " + digest.name);
    const Reply opts = answer();
    if (one_at_a_time_ && opts.code == 200) send("HASH", copy_path_);
    if (opts.code != 200) {
        if (!one_at_a_time_) answer();  // HASH's, which went with it
        no_value(opts);
        return told;
    }
    const Reply reply = answer();
    told.value = hash_digest(reply, digest.name, 0, copy_size_);
    if (!told.value) no_value(reply);
    return told;
}

std::optional<std::string> Client::hash_range(std::string_view algorithm, std::string_view path,
                                              std::uint64_t start, std::uint64_t end) {
    if (end <= start) throw Error("empty range to hash");
    send("OPTS", "HASH " + std::string(algorithm));
    if (answer().code != 200) return std::nullopt;
    send("RANG", std::to_string(start) + ' ' + std::to_string(end - 1));
    const Reply range = answer();
    // Refused: no range was set. Any other answer but 350 leaves the
    // server's state unknown, so the range is reset all the same.
    if (range.refused()) return std::nullopt;
    std::optional<std::string> digest;
    if (range.code == 350) {
        send("HASH", path);
        // Some servers take RANG and then hash the whole file.
        digest = hash_digest(answer(), algorithm, start, end);
    }
    reset_range();
    return digest;
}

void Client::reset_range() {
    send("RANG", "1 0");
    const Reply reply = answer();
    // A range left over might apply to the next STOR: the session must
    // not go on.
    if (reply.code != 350) throw Error("the server would not reset its byte range: " + reply.text());
}

}  // namespace ftps
