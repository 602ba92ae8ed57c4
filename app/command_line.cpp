// Command line of ftps-upload: maps its arguments to an action and builds
// the texts of --help and --version.
#include "app/command_line.hpp"

#include <openssl/crypto.h>

#include <cstdio>

namespace {

// Classifies the argument vector into one action and builds the text that goes with it.
// read_command_line picks the action, and on a refusal takes its error line from refusal, which
// passes an option it echoes through quoted and so through escaped. help_text and version_text
// only return strings; printing and exit status are left to the caller. No state is shared, so the
// functions can be called in any order.
bool is_help(std::string_view arg) { return arg == "--help" || arg == "-h"; }
bool is_version(std::string_view arg) { return arg == "--version" || arg == "-V"; }

std::string quoted(std::string_view arg) { return "'" + escaped(arg) + "'"; }

// The line that refuses arg, the first argument the program does not take.
std::string refusal(std::string_view arg) {
    constexpr std::string_view kTryHelp = "; try 'ftps-upload --help'";
    // An empty argument lands here too, since it has no leading dash; a lone "-" goes on to be
    // refused as an unrecognized option.
    if (!arg.starts_with('-'))
        return "ftps-upload takes no file argument; run it without arguments and it asks for the file";
    // Reached only for a second argument: "-V -h" refuses '-h' here, because a help or version
    // option in first place is never itself passed in.
    if (is_help(arg) || is_version(arg))
        return "ftps-upload: option " + quoted(arg) + " must be the only argument" + std::string(kTryHelp);
    return "ftps-upload: unrecognized option " + quoted(arg) + std::string(kTryHelp);
}

}  // namespace

Command read_command_line(int argc, const char* const argv[]) {
    // Also covers an argc of 0, so argv[1] is read only when it exists.
    if (argc <= 1) return {Action::dialogue, {}};
    const std::string_view first = argv[1];
    const bool option = is_help(first) || is_version(first);
    if (option && argc == 2) return {is_help(first) ? Action::help : Action::version, {}};
    // An option that is not alone is fine itself; what follows it is not.
    return {Action::refuse, refusal(option ? argv[2] : first)};
}

std::string help_text(const BuildFacts& build) {
    // Continuation lines are indented 21 columns, the width of the labels in the final text; a
    // longer label means changing both.
    const std::string protection =
        build.protect_data_always
            ? "always (PBSZ 0 and PROT P right after login,\n"
              "                     so no file data ever goes in the clear)"
            : "on-demand (file data is encrypted once the server\n"
              "                     refuses plain data)";
    // The trust lines name the build's server name and CA file where set.
    const std::string name =
        build.server_name.empty()
            ? ""
            : "  Server name:       " + std::string(build.server_name) +
                  " (the certificate must carry it;\n"
                  "                     sent as SNI)\n";
    const std::string trusted =
        build.ca_file.empty() ? "OpenSSL's default trust store; SSL_CERT_FILE and\n"
                                "                     SSL_CERT_DIR override it\n"
                              : "the build's CA file, compiled in from\n"
                                "                     " + std::string(build.ca_file) + ";\n"
                                "                     SSL_CERT_FILE and SSL_CERT_DIR override it\n";
    return "Usage: ftps-upload\n"
           "       ftps-upload --help | --version\n"
           "\n"
           "Uploads one local file to a fixed server over FTP with explicit TLS.\n"
           "It takes no other arguments: it asks for the file, the user name and\n"
           "the password.\n"
           "\n"
           "  Server:            " + std::string(build.server_address) + ", port " + std::to_string(build.port) + "\n" +
           name +
           "  Remote directory:  " + std::string(build.remote_directory) + "\n"
           "  Data protection:   " + protection + "\n"
           "  Trusted CAs:       " + trusted +
           "\n"
           "  -h, --help         show this text and exit\n"
           "  -V, --version      show the version and the OpenSSL version and exit\n"
           "\n"
           "The manual page (man ftps-upload) has the rest.\n";
}

std::string version_text(std::string_view version) {
    return "ftps-upload " + std::string(version) + "\n" + OpenSSL_version(OPENSSL_VERSION) + "\n";
}

std::string escaped(std::string_view s) {
    std::string out;
    for (const char c : s) {
        // Without the cast, a signed char such as 0xe9 would be negative, fail the range test's
        // intent and print as ffffffe9 instead of e9.
        const auto byte = static_cast<unsigned char>(c);
        // Tested before the printable range, which includes both characters. Doubling the
        // backslash keeps a typed \x1b (shown as \\x1b) distinct from a real escape byte (shown as
        // \x1b).
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += c;
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += c;
        } else {
            // Backslash, x, two hex digits and the terminating null.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        }
    }
    return out;
}
