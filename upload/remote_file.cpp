// Whether a file of that name exists on the server: SIZE, then MLST,
// MDTM and NLST where SIZE cannot tell.
#include "upload/remote_file.hpp"

#include <string_view>
#include <vector>

#include "ftps/error.hpp"

namespace {

enum class Answer { absent, not_offered, passing };

// What a refusal of a command that asks about name says of it. A passing
// refusal (4xx) does not say: "450 File busy" is RFC 959's own example,
// and some servers answer SIZE of a missing file 450, so the next way is
// asked, as for a command not offered. 421 ends the session.
Answer refusal_answer(const ftps::ReplyError& refusal, const std::string& name) {
    const int code = refusal.code();
    if (code == 550) return Answer::absent;
    if (code == 421) throw refusal;
    if (code == 500 || code == 502 || code == 504) return Answer::not_offered;
    if (code >= 400 && code < 500) return Answer::passing;
    throw ftps::Error("cannot tell whether " + name + " exists on the server: " + refusal.what());
}

bool names_file(const std::string& line, const std::string& name) {
    // A listing may carry a path: "dir/a.txt" matches "a.txt", while "ba.txt" does not, because
    // the slash is required.
    return line == name || (line.size() > name.size() && line.ends_with("/" + name));
}

}  // namespace

RemoteFile find_remote_file(ftps::Client& ftp, const std::string& name, const ftps::Reply& size_reply) {
    bool passing = false;  // a way before the listing refused in passing
    const auto says_absent = [&](const ftps::ReplyError& refusal) {
        const Answer answer = refusal_answer(refusal, name);
        passing = passing || answer == Answer::passing;
        return answer == Answer::absent;
    };
    try {
        return {true, ftps::Client::size_of(size_reply)};
    } catch (const ftps::ReplyError& e) {
        if (says_absent(e)) return {};
    }
    try {
        ftp.mlst(name);
        return {true, {}};
    } catch (const ftps::ReplyError& e) {
        if (says_absent(e)) return {};
    }
    try {
        ftp.mdtm(name);
        return {true, {}};
    } catch (const ftps::ReplyError& e) {
        if (says_absent(e)) return {};
    }
    try {
        for (const auto& line : ftp.nlst(name)) {
            if (names_file(line, name)) return {true, {}};
        }
        return {};
    } catch (const ftps::ReplyError& e) {
        // "450 No files found" is how many servers answer a listing that
        // matches nothing; from a server that has just refused another
        // question in passing it more likely means that the file is busy.
        if (e.code() == 450 && !passing) return {};
        if (refusal_answer(e, name) == Answer::absent) return {};
        throw ftps::Error("cannot tell whether " + name + " exists on the server: " + e.what());
    }
}
