// ftps-upload: uploads one local file to the upload server over FTP with
// explicit TLS, asking for the file name and the credentials; --help and
// --version answer without asking anything.
#include <cstdlib>
#include <iostream>
#include <string>

#include "app/command_line.hpp"
#include "app/password_prompt.hpp"
#include "upload/console.hpp"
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

// The whole dialogue; returns the exit status.
int run() {
    const std::string localPath = trim(ask("Enter the file name to upload: "));
    const std::string login_name = trim(ask("Enter FTP username: "));
    const std::string login_password = trim(ask_password("Enter FTP password: "));

    MyFTP ftp;
    const UploadOutcome outcome = ftp.upload(UPLOAD_SERVER_ADDRESS, kUploadPort, login_name, login_password,
                                             kUploadDirectory, localPath);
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
    } catch (const std::exception& e) {
        std::cout << "An error occurred: " << e.what() << std::endl;
        ask_to_exit();
        return EXIT_FAILURE;
    }
}
