// ftps-upload: uploads one local file to the upload server over FTP with
// explicit TLS, asking for the file name and the credentials.
#include <cstdlib>
#include <iostream>
#include <string>

#include "app/password_prompt.hpp"
#include "upload/console.hpp"
#include "upload/uploader.hpp"

#ifndef UPLOAD_SERVER_ADDRESS
#error "UPLOAD_SERVER_ADDRESS must be defined by the build"
#endif

namespace {

constexpr int kUploadPort = 10021;
constexpr const char* kUploadDirectory = "/ftp-download/tarnwick/";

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

int main() {
    try {
        return run();
    } catch (const std::exception& e) {
        std::cout << "An error occurred: " << e.what() << std::endl;
        ask_to_exit();
        return EXIT_FAILURE;
    }
}
