#include "app/password_prompt.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <iterator>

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
// raises it again, so it does what it would have done. Only
// async-signal-safe calls.
extern "C" void restore_and_reraise(int sig) {
    const int saved_errno = errno;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
    for (std::size_t i = 0; i < kEndingSignalCount; ++i) {
        if (kEndingSignals[i] == sig) ::sigaction(sig, &g_previous_actions[i], nullptr);
    }
    ::raise(sig);  // blocked until this handler returns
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
        for (const int sig : kEndingSignals) sigaddset(&action.sa_mask, sig);  // one at a time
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
class EchoOff {
public:
    EchoOff() {
        termios quiet = g_saved_terminal;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    ~EchoOff() { ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal); }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
};

}  // namespace

std::string ask_password(std::string_view prompt) {
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &g_saved_terminal) != 0) return ask(prompt);
    // Handlers first, so that no signal can leave echo off.
    const RestoreOnSignal restore_on_signal;
    const EchoOff echo_off;
    return ask(prompt);
}
