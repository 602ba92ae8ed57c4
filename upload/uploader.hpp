// The uploader MyFTP and the types it shares with the program's entry.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "ftps/client.hpp"

// What ConnectFTP hands back: status 1 with a connected, logged-in session,
// or status 0 with a short failure message.
struct SessionResult {
    int status = 0;
    std::unique_ptr<ftps::Client> session;
    std::string message;  // "Connect Failed" or "Login Failed"
};

// How an upload that did not fail ended.
enum class UploadOutcome {
    uploaded,  // the file is on the server
    declined,  // a file of that name exists and the user kept it
};

// Raised by upload when the session cannot be opened: ConnectFTP has said
// why on standard error, and what() is its short message ("Connect Failed"
// or "Login Failed") for standard output. The process then ends with
// status 1, without the closing prompt.
class SessionNotOpened : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raised by upload when the transfer broke off after this run wrote a count
// to the position file: what() is the failure's own text, and the resume
// hint (upload/resume_hint.hpp) is due after it.
class TransferBroken : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raised when a local name points at nothing.
class PathNotFound : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Absolute, lexically normalised form of path (relative names are taken
// from the working directory; symbolic links are not resolved). Raises
// PathNotFound when nothing exists there.
std::string get_absolute_path(const std::string& path);

// base_path, a "/" if it lacks one at its end, then file_name.
std::string generate_remote_path(const std::string& base_path, const std::string& file_name);

class MyFTP {
public:
    MyFTP();

    // Connects, secures the control connection with TLS 1.2 and logs in.
    // Failures are printed on standard error and returned as status 0.
    SessionResult ConnectFTP(const std::string& remote_ip = "", int remote_port = 21,
                             const std::string& login_name = "", const std::string& login_password = "");

    // Uploads localPath into remoteBasePath on the server, asking before it
    // replaces a file of the same name. Raises on failure, SessionNotOpened
    // when the session cannot be opened, TransferBroken when the transfer
    // broke off with a count to resume from. While the file is sent, the
    // interrupt handler's hint is prepared (see upload/resume_hint.hpp).
    UploadOutcome upload(const std::string& remoteHost, int remotePort, const std::string& login_name,
                         const std::string& login_password, const std::string& remoteBasePath,
                         std::string localPath);

    // Splits at the last "/": (directory with its "/", file name).
    std::pair<std::string, std::string> splitpath(const std::string& remotepath);

    // MD5 digest of a file's content, as 32 lower-case hexadecimal digits.
    std::string md5_calc(const std::string& file);
    // Size in bytes of the file at filename, symbolic links followed.
    std::uint64_t get_filesize(const std::string& filename);
};
