// Reads the password at the terminal without echo (or as a plain line
// where standard input is not a terminal).
#include "app/password_prompt.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

#include "upload/console.hpp"

namespace {

// The signals that would otherwise end the program with echo still off.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};
constexpr std::size_t kEndingSignalCount = std::size(kEndingSignals);

// What the signal handler puts back. Both are written only while the
// handler is not installed for the signals concerned, so it never sees a
// half-written value.
termios g_saved_terminal;
struct sigaction g_previous_actions[kEndingSignalCount];

// Puts the terminal back, then gives the signal its previous action and
// raises it again, so it does what it would have done (as a rule, end the
// program). Makes only async-signal-safe calls.
extern "C" void restore_and_reraise(int sig) {
    const int saved_errno = errno;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
    for (std::size_t i = 0; i < kEndingSignalCount; ++i) {
        if (kEndingSignals[i] == sig) ::sigaction(sig, &g_previous_actions[i], nullptr);
    }
    ::raise(sig);  // delivered once this handler returns
    errno = saved_errno;
}

// Installs restore_and_reraise for its lifetime. A signal that is ignored
// (nohup, a background job) is left ignored: the user asked for it not to
// end the program.
class RestoreOnSignal {
public:
    RestoreOnSignal() {
        struct sigaction action {};
        action.sa_handler = restore_and_reraise;
        sigemptyset(&action.sa_mask);
        for (const int sig : kEndingSignals) sigaddset(&action.sa_mask, sig);  // none interrupts the handler
        for (std::size_t i = 0; i < kEndingSignalCount; ++i) {
            ::sigaction(kEndingSignals[i], nullptr, &g_previous_actions[i]);
            installed_[i] = g_previous_actions[i].sa_handler != SIG_IGN;
            if (installed_[i]) ::sigaction(kEndingSignals[i], &action, nullptr);
        }
    }
    ~RestoreOnSignal() {
        for (std::size_t i = 0; i < kEndingSignalCount; ++i) {
            if (installed_[i]) ::sigaction(kEndingSignals[i], &g_previous_actions[i], nullptr);
        }
    }
    RestoreOnSignal(const RestoreOnSignal&) = delete;
    RestoreOnSignal& operator=(const RestoreOnSignal&) = delete;

private:
    bool installed_[kEndingSignalCount] {};
};

// Echo off on the terminal on standard input for its lifetime; newlines
// still echo, so the cursor moves on when Enter is pressed.
//
// Both changes take effect at once (TCSANOW) and keep what was typed ahead:
// answers pasted or typed before their prompt are read in turn, the
// password and the answers after it included. Discarding input on the way
// in would not hide anything, as the terminal echoed it when it arrived;
// it would only lose it.
//
// When echo cannot be turned off, the constructor puts the terminal back and
// raises std::runtime_error, so the password is never read with echo on.
class EchoOff {
public:
    EchoOff() {
        termios quiet = g_saved_terminal;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        quiet.c_lflag |= ECHONL;
        if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) fail(last_error());
        // tcsetattr succeeds when any one change took, so look again.
        termios now {};
        if (::tcgetattr(STDIN_FILENO, &now) != 0) fail(last_error());
        if ((now.c_lflag & ECHO) != 0) fail("the terminal keeps echo on");
    }
    ~EchoOff() { restore_terminal(); }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    static void restore_terminal() { ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal); }

    static std::string last_error() { return std::system_category().message(errno); }

    [[noreturn]] static void fail(const std::string& reason) {
        restore_terminal();  // undoes any change that did take
        throw std::runtime_error("cannot turn off echo to read the password: " + reason);
    }
};

}  // namespace

std::string ask_password(std::string_view prompt) {
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &g_saved_terminal) != 0) return ask(prompt);
    // Handlers first, so that no signal can leave echo off.
    const RestoreOnSignal restore_on_signal;
    const EchoOff echo_off;
    return ask(prompt);
}
