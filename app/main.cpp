// ftps-upload: uploads one local file to the upload server over FTP with
// explicit TLS, asking for the file name and the credentials; --help and
// --version answer without asking anything.
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>
#include <system_error>

#include "app/command_line.hpp"
#include "app/password_prompt.hpp"
#include "ftps/secret.hpp"
#include "upload/console.hpp"
#include "upload/resume_hint.hpp"
#include "upload/settings.hpp"
#include "upload/uploader.hpp"

#ifndef UPLOAD_SERVER_ADDRESS
#error "UPLOAD_SERVER_ADDRESS must be defined by the build"
#endif
#ifndef UPLOAD_VERSION
#error "UPLOAD_VERSION must be defined by the build"
#endif

namespace {

constexpr int kUploadPort = 10021;
constexpr const char* kUploadDirectory = "/ftp-download/tarnwick/";

// Writes the text of --help or --version; returns the exit status, which
// says whether all of it got out (to a full disk, say, it may not).
int print(const std::string& text) {
    std::cout << text << std::flush;
    if (std::cout) return EXIT_SUCCESS;
    std::cerr << "ftps-upload: cannot write to standard output" << std::endl;
    return EXIT_FAILURE;
}

// The closing prompt; end of input there simply ends the program.
void ask_to_exit() {
    try {
        ask("Press Enter to exit...");
    } catch (const EndOfInput&) {
        std::cout << std::endl;
    }
}

// Keeps the password out of any core dump: the process is made not
// dumpable, which alone still lets a crash dump core where
// fs.suid_dumpable is 2, and its core size limit is 0.
void forbid_core_dumps() {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        throw std::system_error(errno, std::system_category(), "cannot make the process not dumpable");
    }
    const rlimit none {0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0) {
        throw std::system_error(errno, std::system_category(), "cannot turn off core dumps");
    }
}

// The whole dialogue; returns the exit status.
int run() {
    forbid_core_dumps();
    const std::string localPath = trim(ask("Enter the file name to upload: "));
    const std::string login_name = trim(ask("Enter FTP username: "));
    ftps::Secret login_password;  // wiped once the upload is over, on every way out
    ask_password("Enter FTP password: ", login_password);
    login_password.trim();
    // Only now: the password prompt's handlers of these signals are gone.
    install_interrupt_hint();

    MyFTP ftp;
    const UploadOutcome outcome = ftp.upload(UPLOAD_SERVER_ADDRESS, kUploadPort, login_name,
                                             login_password.str(), kUploadDirectory, localPath);
    login_password.wipe();
    if (outcome == UploadOutcome::declined) {
        // Nothing was uploaded, so no "complete" here.
        ask_to_exit();
        return EXIT_SUCCESS;
    }
    try {
        ask("Upload complete. Press Enter to exit...");
    } catch (const EndOfInput& e) {
        // Reported like any failure, but the upload itself is complete.
        std::cout << "\nAn error occurred: " << e.what() << std::endl;
        ask_to_exit();
    }
    return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char* argv[]) {
    const Command command = read_command_line(argc, argv);
    switch (command.action) {
    case Action::help:
        return print(help_text({UPLOAD_SERVER_ADDRESS, kUploadPort, kUploadDirectory, protects_data_always(),
                                server_name(), ca_file()}));
    case Action::version:
        return print(version_text(UPLOAD_VERSION));
    case Action::refuse:
        std::cerr << command.error << std::endl;
        return kUsageErrorStatus;
    case Action::dialogue:
        break;
    }
    try {
        return run();
    } catch (const SessionNotOpened& e) {
        // ConnectFTP has said why; nothing more is asked.
        std::cout << e.what() << std::endl;
        return EXIT_FAILURE;
    } catch (const TransferBroken& e) {
        // The failure, then the hint that refers to it: standard output is
        // flushed before standard error gets a line. Once shown, the hint
        // is not repeated by an interrupt at the closing prompt.
        std::cout << "An error occurred: " << e.what() << std::endl;
        std::cerr << kResumeHint << std::endl;
        drop_interrupt_hint();
        ask_to_exit();
        return EXIT_FAILURE;
    } catch (const std::exception& e) {
        std::cout << "An error occurred: " << e.what() << std::endl;
        ask_to_exit();
        return EXIT_FAILURE;
    }
}
