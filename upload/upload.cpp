#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <vector>

#include "ftps/error.hpp"
#include "upload/console.hpp"
#include "upload/local_file.hpp"
#include "upload/prefix_check.hpp"
#include "upload/position_file.hpp"
#include "upload/progress.hpp"
#include "upload/remote_file.hpp"
#include "upload/resume.hpp"
#include "upload/uploader.hpp"

#ifndef UPLOAD_PROTECT_DATA_ALWAYS
#error "UPLOAD_PROTECT_DATA_ALWAYS must be defined by the build"
#endif

namespace {

// Built with data protection always on: PBSZ 0 and PROT P right after
// login, so that no file data ever goes in the clear; a server that
// refuses them fails the upload.
constexpr bool kProtectDataAlways = UPLOAD_PROTECT_DATA_ALWAYS != 0;

// Opens the file to send and makes sure it is a readable regular file, so
// that a directory or an unreadable file fails before anything happens on
// the server.
ftps::UniqueFd open_local_file(const std::string& path) {
    ftps::UniqueFd fd = open_for_reading(path, O_NONBLOCK);
    if (!S_ISREG(file_status(fd.get(), path).st_mode)) throw std::runtime_error(path + ": not a regular file");
    return fd;
}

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

// Enters dir, creating each missing level below the login directory.
void enter_remote_directory(ftps::Client& ftp, const std::string& dir) {
    try {
        ftp.cwd(dir);
        return;
    } catch (const ftps::ReplyError&) {
    }
    for (const auto& level : directory_levels(dir)) {
        try {
            ftp.cwd(level);
        } catch (const ftps::ReplyError&) {
            ftp.mkd(level);
            ftp.cwd(level);
        }
    }
}

bool user_confirms_replace() {
    std::string answer;
    try {
        answer = trim(ask("Do you want to delete it and re-upload? (y/n): "));
    } catch (const EndOfInput&) {
        std::cout << std::endl;
        return false;
    }
    std::transform(answer.begin(), answer.end(), answer.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return answer == "y";
}

// "Do you want to delete it and re-upload?": true once the user agreed and
// DELE was tried; false once the user declined and the session ended.
bool replace_remote_file(ftps::Client& ftp, const std::string& name) {
    if (!user_confirms_replace()) {
        std::cout << "Aborting upload. Please delete the file manually if necessary." << std::endl;
        ftp.quit();
        return false;
    }
    try {
        ftp.dele(name);
        std::cout << "Deleted " << name << " from the server." << std::endl;
    } catch (const ftps::ReplyError&) {
        // Not fatal: the store below replaces the file where it may.
    }
    return true;
}

// Whether to go on from byte r of a file that an earlier transfer left on
// the server: not where the server shows that its copy is not the start of
// the local file; otherwise as the user says.
bool user_resumes(ftps::Client& ftp, const std::string& name, int fd, const std::string& path,
                  std::uint64_t r) {
    if (check_remote_prefix(ftp, name, fd, path, r) == PrefixCheck::mismatch) {
        std::cout << "The server's copy of " << name << " does not match the start of the local file."
                  << std::endl;
        return false;
    }
    std::string answer;
    try {
        answer = trim(ask("Resume the interrupted upload from byte " + std::to_string(r) + "? (y/n): "));
    } catch (const EndOfInput&) {
        std::cout << std::endl;
        return false;
    }
    return answer == "y" || answer == "Y";
}

}  // namespace

UploadOutcome MyFTP::upload(const std::string& remoteHost, int remotePort, const std::string& login_name,
                            const std::string& login_password, const std::string& remoteBasePath,
                            std::string localPath) {
    // Local and remote names; no network activity yet.
    localPath = get_absolute_path(localPath);
    const std::string localFileName = localPath.substr(localPath.rfind('/') + 1);
    const std::string remotePath = generate_remote_path(remoteBasePath, localFileName);
    const auto [remoteDir, remoteFileName] = splitpath(remotePath);
    ftps::UniqueFd file = open_local_file(localPath);
    // A position file that cannot be written would stop the transfer at its
    // first block, after a replaced remote file is already gone.
    const std::string position_path = localFileName + ".upload_position";
    // What an earlier, broken transfer of this file left, read before this
    // run touches the position file.
    const std::optional<PositionRecord> earlier = read_position_file(position_path);
    PositionFile position(position_path);
    position.check_writable();

    SessionResult result = ConnectFTP(remoteHost, remotePort, login_name, login_password);
    if (result.status != 1) {
        std::cout << result.message << std::endl;
        std::exit(EXIT_FAILURE);
    }
    ftps::Client& ftp = *result.session;
    if (kProtectDataAlways) ftp.protect_data();

    enter_remote_directory(ftp, remoteDir);

    // SIZE is only meaningful in binary mode, and many servers refuse it in
    // ASCII mode; a refusal there would hide an existing file.
    ftp.type_binary();
    // The file as this upload sends it: its size, and what identifies it
    // in the position file. Any change to it from here on makes a later
    // run's identity differ, so that no resume builds on this transfer.
    const struct stat local = file_status(file.get(), localPath);
    const auto lsize = static_cast<std::uint64_t>(local.st_size);
    const UploadIdentity identity =
        upload_identity(local, remoteHost + ':' + std::to_string(remotePort), login_name, remotePath);
    position.identify(identity);
    std::uint64_t rsize = 0;
    const RemoteFile remote = find_remote_file(ftp, remoteFileName);
    if (remote.exists) {
        std::cout << "File " << remoteFileName << " already exists on the server." << std::endl;
        const bool resume = resume_offered({earlier, identity, remote.size}) &&
                            user_resumes(ftp, remoteFileName, file.get(), localPath, *remote.size);
        if (resume) {
            rsize = *remote.size;
        } else if (!replace_remote_file(ftp, remoteFileName)) {
            return UploadOutcome::declined;
        }
    }

    std::uint64_t uploaded = 0;
    std::size_t frame_width = 0;  // of the progress line on screen, if any
    const auto progress_callback = [&](std::uint64_t data) {
        uploaded += data;
        const std::string frame = progress_line(uploaded, lsize);
        frame_width = frame.size() - 1;  // without its carriage return
        std::cout << frame << std::flush;
    };
    // Before every write to the network the position file gets the most
    // the server may hold once it returns, so that even a process killed
    // in the middle of a write leaves a count the server never exceeds.
    const auto record_position = [&](std::uint64_t bound) { position.update(rsize + bound); };
    // The server refused plain data and the file goes again, encrypted:
    // blank the progress line and count from the start offset again.
    const auto restart = [&] {
        if (frame_width != 0) std::cout << '\r' << std::string(frame_width, ' ') << '\r' << std::flush;
        frame_width = 0;
        uploaded = rsize;
        if (position.written()) position.update(rsize);
    };
    for (;;) {
        std::cout << "Local file size: " << lsize << " bytes, Remote file size: " << rsize << " bytes"
                  << std::endl;
        if (::lseek(file.get(), static_cast<off_t>(rsize), SEEK_SET) < 0) {
            throw std::system_error(errno, std::generic_category(), localPath);
        }
        uploaded = rsize;
        try {
            ftp.stor(remoteFileName, file.get(), lsize - rsize, {progress_callback, restart, record_position}, rsize);
            break;
        } catch (const ftps::RestartRefused& e) {
            // Nothing was stored or deleted: the user may still replace the file.
            if (frame_width != 0) std::cout << std::endl;
            frame_width = 0;
            std::cout << "The server refused to resume the upload: " << e.what() << std::endl;
            if (!replace_remote_file(ftp, remoteFileName)) return UploadOutcome::declined;
            rsize = 0;
        } catch (...) {
            // End the progress line, so that the failure gets a line of its own.
            if (frame_width != 0) std::cout << std::endl;
            if (position.written()) {
                std::cerr << "Run ftps-upload again with the same file, from this directory, "
                             "to resume the upload where it stopped."
                          << std::endl;
            }
            throw;
        }
    }
    const auto now_size = static_cast<std::uint64_t>(file_status(file.get(), localPath).st_size);
    file.reset();
    // The server has confirmed the file: nothing is left to resume.
    position.remove();

    std::cout << '\n' << "Uploaded " << localPath << " to " << remotePath << std::endl;
    if (now_size > lsize) {
        std::cerr << localPath << " grew during the upload; its first " << lsize << " bytes were sent." << std::endl;
    }
    try {
        ftp.quit();
    } catch (const std::exception& e) {
        // The file is stored all the same; only the goodbye went wrong.
        std::cerr << "The session did not close cleanly: " << e.what() << std::endl;
    }
    return UploadOutcome::uploaded;
}
