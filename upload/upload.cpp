// MyFTP::upload, read as its stages: the names of the upload, the position
// file, the session (session.cpp), whether a file of that name exists
// (remote_file.cpp) and what to do about it (the questions, the check
// before a resume in prefix_check.cpp), the store with its progress line
// and position file, and the check of the server's copy (copy_check.cpp).
#include <fcntl.h>

#include <iostream>
#include <system_error>
#include <tuple>

#include "ftps/error.hpp"
#include "upload/console.hpp"
#include "upload/copy_check.hpp"
#include "upload/local_file.hpp"
#include "upload/position_file.hpp"
#include "upload/prefix_check.hpp"
#include "upload/progress.hpp"
#include "upload/remote_file.hpp"
#include "upload/resume.hpp"
#include "upload/resume_hint.hpp"
#include "upload/session.hpp"
#include "upload/uploader.hpp"

namespace {

// The names of one upload.
struct Target {
    std::string localPath;       // absolute, normalised
    std::string localFileName;   // also the remote name and the position file's stem
    std::string remotePath;
    std::string remoteDir;
    std::string remoteFileName;
};

// The local file as this upload sends it: its size, and what identifies
// the upload in the position file. Any change to the file from here on
// makes a later run's identity differ, so no resume builds on this one.
struct LocalFile {
    ftps::UniqueFd fd;
    std::uint64_t size = 0;
    UploadIdentity identity;
};

// Opens the file to send and makes sure it is a readable regular file, so
// that a directory or an unreadable file fails before anything happens on
// the server.
ftps::UniqueFd open_local_file(const std::string& path) {
    ftps::UniqueFd fd = open_for_reading(path, O_NONBLOCK);
    if (!S_ISREG(file_status(fd.get(), path).st_mode)) throw std::runtime_error(path + ": not a regular file");
    return fd;
}

LocalFile take_local_file(ftps::UniqueFd fd, const Target& target, const std::string& server,
                          const std::string& login) {
    const struct stat st = file_status(fd.get(), target.localPath);
    LocalFile local;
    local.size = static_cast<std::uint64_t>(st.st_size);
    local.identity = upload_identity(st, server, login, target.remotePath);
    local.fd = std::move(fd);
    return local;
}

// QUIT once the work is done: a session that does not close cleanly
// changes nothing about the outcome, and earns one line on stderr.
void end_session(ftps::Client& ftp) {
    try {
        ftp.quit();
    } catch (const std::exception& e) {
        std::cerr << "The session did not close cleanly: " << e.what() << std::endl;
    }
}

// "Do you want to delete it and re-upload?": true once the user agreed and
// DELE was tried; false once the user declined and the session ended.
bool replace_remote_file(ftps::Client& ftp, const std::string& name) {
    if (!ask_yes_no("Do you want to delete it and re-upload? (y/n): ")) {
        std::cout << "Aborting upload. Please delete the file manually if necessary." << std::endl;
        end_session(ftp);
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
    return ask_yes_no("Resume the interrupted upload from byte " + std::to_string(r) + "? (y/n): ");
}

// Where the store starts: 0, or the server's size r where an interrupted
// upload of this file goes on; nothing once the user kept the server's
// file of that name and the session has ended.
std::optional<std::uint64_t> choose_start(ftps::Client& ftp, const Target& target, const LocalFile& local,
                                          const std::optional<PositionRecord>& earlier,
                                          const ftps::Reply& size_reply) {
    const RemoteFile remote = find_remote_file(ftp, target.remoteFileName, size_reply);
    if (!remote.exists) return 0;
    std::cout << "File " << target.remoteFileName << " already exists on the server." << std::endl;
    if (resume_offered({earlier, local.identity, remote.size}) &&
        user_resumes(ftp, target.remoteFileName, local.fd.get(), target.localPath, *remote.size)) {
        return *remote.size;
    }
    if (!replace_remote_file(ftp, target.remoteFileName)) return std::nullopt;
    return 0;
}

// Sends the file from rsize on, with the progress line and the position
// file; after a refused restart, asks the delete question and sends it
// whole. False once the user kept the server's file instead.
bool send_local_file(ftps::Client& ftp, const Target& target, const LocalFile& local, PositionFile& position,
                     ProgressLine& progress, std::uint64_t rsize) {
    const std::uint64_t lsize = local.size;
    std::uint64_t uploaded = 0;
    // From the first count on, an interrupt leaves something to resume: its
    // handler prints the hint, on a line of its own. line_open says whether
    // a frame may be on the line by the time the handler runs, so it is
    // set before a frame is drawn and cleared only once the line is blank.
    const auto prepare_hint = [&](bool line_open) {
        if (position.written()) prepare_interrupt_hint(line_open);
    };
    const auto progress_callback = [&](std::uint64_t data) {
        uploaded += data;
        prepare_hint(true);
        progress.show(uploaded, lsize);
    };
    // Before every write to the network the position file gets the most
    // the server may hold once it returns, so that even a process killed
    // in the middle of a write leaves a count the server never exceeds.
    const auto record_position = [&](std::uint64_t bound) {
        position.update(rsize + bound);
        prepare_hint(progress.shown());
    };
    // The server refused plain data and the file goes again, encrypted:
    // blank the progress line and count from the start offset again. The
    // position file keeps its count: the server may hold plain bytes past
    // rsize that it kept before its refusal.
    const auto start_again = [&] {
        progress.clear();
        prepare_hint(false);
        uploaded = rsize;
    };
    for (;;) {
        std::cout << "Local file size: " << lsize << " bytes, Remote file size: " << rsize << " bytes"
                  << std::endl;
        uploaded = rsize;
        try {
            ftp.stor(target.remoteFileName, local.fd.get(), rsize, lsize - rsize,
                     {progress_callback, start_again, record_position}, rsize);
            drop_interrupt_hint();  // the file is sent: nothing is left to resume
            return true;
        } catch (const ftps::RestartRefused& e) {
            // Nothing was stored or deleted: the user may still replace the file.
            drop_interrupt_hint();
            progress.end();
            std::cout << "The server refused to resume the upload: " << e.what() << std::endl;
            if (!replace_remote_file(ftp, target.remoteFileName)) return false;
            rsize = 0;
        } catch (const std::exception& e) {
            progress.end();  // the failure gets a line of its own
            if (!position.written()) throw;
            prepare_interrupt_hint(false);   // till main has printed it
            throw TransferBroken(e.what());  // main prints the hint after the failure's line
        }
    }
}

// After the server confirmed the store: its copy checked where it can be,
// the position file removed, "Uploaded", and the session ended. A copy
// that is not what was sent fails the upload (the position file stays, so
// that the next run's checks decide what to make of it); a check that
// cannot be completed leaves the confirmed file unchecked, and says so.
void finish_upload(ftps::Client& ftp, const Target& target, LocalFile& local, PositionFile& position,
                   ProgressLine& progress) {
    const auto size_now = static_cast<std::uint64_t>(file_status(local.fd.get(), target.localPath).st_size);
    CopyCheck check;
    // A reply nobody asked for that does not end leaves the control
    // connection out of step: no check can be trusted, nor a QUIT sent.
    bool usable = ftp.drain_replies(ftps::kQuitWait);
    if (!usable) {
        check.not_checked = "an earlier reply from the server did not end";
    } else {
        try {
            check = check_server_copy(ftp, target.remoteFileName, local.fd.get(), target.localPath, local.size);
        } catch (const CopyMismatch&) {
            progress.finish();
            std::cout << std::flush;
            throw;
        } catch (const std::exception& e) {
            check.not_checked = e.what();
            usable = false;
        }
    }
    local.fd.reset();
    // The file is stored and checked: a position file that stays behind
    // only earns a line, after the others.
    std::string not_removed;
    try {
        position.remove();
    } catch (const std::system_error& e) {
        not_removed = e.what();
    }

    progress.finish();
    std::cout << "Uploaded " << target.localPath << " to "
              << remote_file_path(ftp, target.remotePath, target.remoteFileName) << std::endl;
    if (check.digest) {
        std::cout << "The server's copy has the same " << *check.digest << " digest as the local file." << std::endl;
    }
    if (!check.not_checked.empty()) {
        std::cerr << "The server's copy of " << target.remoteFileName << " was not checked: " << check.not_checked
                  << std::endl;
    } else if (!check.size_only.empty()) {
        std::cerr << "The server's copy of " << target.remoteFileName << " was checked by size only: "
                  << check.size_only << std::endl;
    }
    if (size_now > local.size) {
        std::cerr << target.localPath << " grew during the upload; its first " << local.size << " bytes were sent."
                  << std::endl;
    }
    if (!not_removed.empty()) std::cerr << "The position file could not be removed: " << not_removed << std::endl;
    if (usable && ftp.usable()) end_session(ftp);
}

}  // namespace

UploadOutcome MyFTP::upload(const std::string& remoteHost, int remotePort, const std::string& login_name,
                            const std::string& login_password, const std::string& remoteBasePath,
                            std::string localPath) {
    Target target;
    target.localPath = get_absolute_path(localPath);
    target.localFileName = target.localPath.substr(target.localPath.rfind('/') + 1);
    target.remotePath = generate_remote_path(remoteBasePath, target.localFileName);
    std::tie(target.remoteDir, target.remoteFileName) = splitpath(target.remotePath);
    ftps::UniqueFd file = open_local_file(target.localPath);
    // The position file, with what an earlier, broken transfer of this file
    // left in it, is opened (or made) before the session and kept open for
    // the run: a failure at the first block would come after a replaced
    // remote file is already gone, and the name may be planted meanwhile
    // in a shared directory.
    PositionFile position(position_file_name(target.localFileName));
    const std::optional<PositionRecord>& earlier = position.earlier();

    SessionResult result = ConnectFTP(remoteHost, remotePort, login_name, login_password);
    if (result.status != 1) throw SessionNotOpened(result.message);
    ftps::Client& ftp = *result.session;
    const ftps::Reply size_reply = enter_remote_directory(ftp, target.remoteDir, target.remoteFileName);

    LocalFile local =
        take_local_file(std::move(file), target, remoteHost + ':' + std::to_string(remotePort), login_name);
    position.identify(local.identity);
    const std::optional<std::uint64_t> start = choose_start(ftp, target, local, earlier, size_reply);
    ProgressLine progress;
    if (!start || !send_local_file(ftp, target, local, position, progress, *start)) return UploadOutcome::declined;
    finish_upload(ftp, target, local, position, progress);
    return UploadOutcome::uploaded;
}
