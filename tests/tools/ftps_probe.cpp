// Drives the FTPS client through a scripted session, for the integration
// tests: ftps-probe HOST PORT TIMEOUT_SECONDS USER PASSWORD [STEP ...]
// Steps: cwd:DIR mkd:DIR size:NAME dele:NAME type-i store:LOCAL:REMOTE quit
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "ftps/client.hpp"
#include "ftps/error.hpp"
#include "ftps/socket.hpp"
#include "ftps/unique_fd.hpp"

namespace {

// Runs one FTPS session from the command line and reports each finished stage on standard output,
// so the last line tells how far it got. main connects, secures and logs in, then hands the
// remaining arguments in order to run_step, which turns each into calls on the one shared client.
// A step that throws skips the rest and ends the program with status 1.
void run_step(ftps::Client& client, std::string_view step) {
    const auto colon = step.find(':');
    // Without a colon, as in quit, the whole step is the verb and arg stays empty. Only the first
    // colon splits here: store:a.bin:b.bin leaves a.bin:b.bin in arg.
    const std::string_view verb = step.substr(0, colon);
    const std::string arg(colon == std::string_view::npos ? "" : step.substr(colon + 1));
    if (verb == "cwd") {
        client.cwd(arg);
        std::cout << "cwd ok\n";
    } else if (verb == "mkd") {
        client.mkd(arg);
        std::cout << "mkd ok\n";
    } else if (verb == "size") {
        const auto size = client.size(arg);
        std::cout << "size " << size << '\n';
    } else if (verb == "dele") {
        client.dele(arg);
        std::cout << "dele ok\n";
    } else if (verb == "type-i") {
        client.type_binary();
        std::cout << "type ok\n";
    } else if (verb == "store") {
        const auto sep = arg.find(':');
        const std::string local = arg.substr(0, sep);
        // With no second colon the remote name is the local path as given, directories included.
        // The remote name may itself hold colons, the local path may not.
        const std::string remote = sep == std::string::npos ? local : arg.substr(sep + 1);
        ftps::UniqueFd file(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.valid()) throw ftps::Error(ftps::system_error_text(errno));
        struct stat st {};
        // Taken from the open descriptor, not the path, so the size belongs to the very file being
        // sent.
        if (::fstat(file.get(), &st) != 0) throw ftps::Error(ftps::system_error_text(errno));
        const ftps::StoreEvents events{
            [](std::uint64_t n) { std::cout << "block " << n << '\n'; },
            [] { std::cout << "restart\n"; },
            {},
        };
        const auto sent = client.stor(remote, file.get(), 0, static_cast<std::uint64_t>(st.st_size), events);
        std::cout << "store ok bytes=" << sent << '\n';
    } else if (verb == "quit") {
        // Does not end the loop in main: steps listed after quit still run.
        client.quit();
        std::cout << "quit ok\n";
    } else {
        throw ftps::Error("unknown step: " + std::string(step));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The program name and five fixed arguments make six; steps start at argv[6] and may be
    // absent.
    if (argc < 6) {
        std::cerr << "usage: ftps-probe HOST PORT TIMEOUT_SECONDS USER PASSWORD [STEP ...]\n";
        return 2;
    }
    try {
        ftps::Client client(std::chrono::seconds(std::atoi(argv[3])));
        client.connect(argv[1], static_cast<std::uint16_t>(std::atoi(argv[2])));
        std::cout << "connected" << std::endl;
        client.secure();
        std::cout << "secured" << std::endl;
        client.login(argv[4], argv[5]);
        std::cout << "logged in" << std::endl;
        for (int i = 6; i < argc; ++i) run_step(client, argv[i]);
    } catch (const std::exception& e) {
        // Goes to standard output to stay in order after the steps' lines, which the flush here
        // pushes out too.
        std::cout << "error: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
