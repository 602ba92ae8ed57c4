// The session's start: ConnectFTP (connect, TLS, login), then the remote
// directory entered, created where missing, and the name looked up there;
// and where the file then lies.
#include "upload/session.hpp"

#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include "ftps/error.hpp"
#include "upload/settings.hpp"
#include "upload/uploader.hpp"

namespace {

// Opens the session in two stages with different failure styles. ConnectFTP catches exceptions
// from connecting, TLS and login, prints them and returns status 0 with a short text, while
// enter_remote_directory lets its errors reach the caller. Both work on one ftps::Client, which
// also carries the directory learnt after a walk; remote_file_path reads it there, so it must run
// last.
constexpr std::chrono::seconds kLoginFailurePause{10};

// Empty pieces are dropped: "/a//b/" yields "a" and "b", and "/" or "" yields nothing. Without its
// leading slash a path is walked relative to the current directory.
std::vector<std::string> directory_levels(const std::string& dir) {
    std::vector<std::string> levels;
    std::size_t start = 0;
    while (start <= dir.size()) {
        auto end = dir.find('/', start);
        if (end == std::string::npos) end = dir.size();
        if (end > start) levels.push_back(dir.substr(start, end - start));
        start = end + 1;
    }
    return levels;
}

// Enters dir level by level from the login directory, creating each
// missing one.
void walk_remote_directory(ftps::Client& ftp, const std::string& dir) {
    for (const auto& level : directory_levels(dir)) {
        try {
            ftp.cwd(level);
        } catch (const ftps::ReplyError&) {
            // Any refusal of CWD leads here, not just a missing directory. If MKD or the second
            // CWD is refused too, that error leaves the walk.
            ftp.mkd(level);
            ftp.cwd(level);
        }
    }
}

}  // namespace

MyFTP::MyFTP() { std::cout << "make a object" << std::endl; }

SessionResult MyFTP::ConnectFTP(const std::string& remote_ip, int remote_port, const std::string& login_name,
                                const std::string& login_password) {
    auto session = std::make_unique<ftps::Client>(network_timeout(), trust());
    session->on_one_at_a_time(
        [] { std::cerr << "The server does not take commands sent together; going on one at a time." << std::endl; });

    try {
        // Checked before the cast to 16 bits, which would turn 65537 into port 1. The throw lands
        // in the catch below and counts as a failed connect.
        if (remote_port < 1 || remote_port > 65535) {
            throw ftps::Error("invalid port " + std::to_string(remote_port));
        }
        session->connect(remote_ip, static_cast<std::uint16_t>(remote_port));
    } catch (const std::exception& e) {
        std::cerr << "Connect Failed - " << e.what() << std::endl;
        return {0, nullptr, "Connect Failed"};
    }
    std::cout << "Connect Success" << std::endl;

    try {
        session->secure();
        session->login(login_name, login_password);
    } catch (const std::exception& e) {
        std::cerr << "Login Failed - " << e.what() << std::endl;
        // The pause delays the return after a failed TLS handshake as well, since secure() shares
        // this try block.
        std::this_thread::sleep_for(kLoginFailurePause);
        return {0, nullptr, "Login Failed"};
    }
    std::cout << "Login Success" << std::endl;
    return {1, std::move(session), ""};
}

ftps::Reply enter_remote_directory(ftps::Client& ftp, const std::string& remoteDir, const std::string& name) {
    if (protects_data_always()) ftp.protect_data();
    ftps::LookUp look_up = ftp.look_up(remoteDir, name);
    if (look_up.entered) return std::move(look_up.size);
    walk_remote_directory(ftp, remoteDir);
    ftp.learn_directory();
    return ftp.size_in_binary(name);
}

std::string remote_file_path(const ftps::Client& ftp, const std::string& remotePath, const std::string& name) {
    const std::optional<std::string>& dir = ftp.directory();
    // With PWD "/home/u/up" and name "a.bin" the result is "/home/u/up/a.bin"; a directory of "/"
    // gets no second slash.
    if (!dir || dir->empty()) return remotePath;
    return *dir + (dir->ends_with('/') ? "" : "/") + name;
}
