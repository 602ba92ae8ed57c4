#include "app/password_prompt.hpp"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <iostream>

#include "upload/console.hpp"

namespace {

constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

termios saved_terminal;

// Puts the terminal back and lets the signal do what it would have done.
extern "C" void restore_and_reraise(int sig) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Echo off for its lifetime; restores the terminal and signal handlers.
class EchoOff {
public:
    EchoOff() {
        for (std::size_t i = 0; i < std::size(kRestoreSignals); ++i) {
            struct sigaction sa {};
            sa.sa_handler = restore_and_reraise;
            sigemptyset(&sa.sa_mask);
            ::sigaction(kRestoreSignals[i], &sa, &previous_[i]);
        }
        termios quiet = saved_terminal;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    ~EchoOff() {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
        for (std::size_t i = 0; i < std::size(kRestoreSignals); ++i) {
            ::sigaction(kRestoreSignals[i], &previous_[i], nullptr);
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    struct sigaction previous_[std::size(kRestoreSignals)] {};
};

}  // namespace

std::string ask_password(std::string_view prompt) {
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return ask(prompt);
    EchoOff echo_off;
    return ask(prompt);
}
