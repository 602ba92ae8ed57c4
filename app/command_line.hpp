// Command line of ftps-upload: what its arguments ask for, and the texts
// that --help and --version print.
#pragma once

#include <string>
#include <string_view>

// Exit status after arguments the program does not take.
constexpr int kUsageErrorStatus = 2;

enum class Action {
    dialogue,  // no arguments: ask for the file and the credentials, upload
    help,      // --help or -h, alone
    version,   // --version or -V, alone
    refuse,    // anything else
};

struct Command {
    Action action = Action::dialogue;
    std::string error;  // Action::refuse: the line for standard error, without its end
};

// What argv asks for; argv[0] is the program's name and is not looked at.
Command read_command_line(int argc, const char* const argv[]);

// What a build was made with, as the usage text states it.
struct BuildFacts {
    std::string_view server_address;
    int port = 0;
    std::string_view remote_directory;
    bool protect_data_always = false;
    std::string_view server_name;  // empty: the certificate names the address
    std::string_view ca_file;      // empty: OpenSSL's default trust store
};

std::string help_text(const BuildFacts& build);

// "ftps-upload <version>", then the version of the OpenSSL library this
// process runs with (which may differ from the one it was built against).
std::string version_text(std::string_view version);

// s with every byte outside printable ASCII, the backslash and the single
// quote written as escapes, so that an argument shown in quotes cannot
// move the cursor, change colours or retitle a terminal.
std::string escaped(std::string_view s);
