// Reads the password at the terminal without echo (or as a plain line
// where standard input is not a terminal), with the signals that would
// stop or end the program on the way turned into steps of the reading loop.
#include "app/password_prompt.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "upload/console.hpp"

namespace {

// The signals whose default action ends the program, other than those of
// a fault in the program itself (SIGSEGV and the like); the real-time
// signals are added at run time.
constexpr int kEndingSignals[] = {SIGINT,  SIGTERM, SIGQUIT, SIGHUP,  SIGUSR1, SIGUSR2,
                                  SIGALRM, SIGPIPE, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
                                  SIGIO,   SIGPWR,  SIGSYS,  SIGSTKFLT};
// The signals whose default action stops the program and that it can
// catch: Ctrl-Z, and a background job's read or terminal change.
constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// Set by the handler, read and cleared by the reading loop while the
// signal is blocked.
volatile std::sig_atomic_t g_caught[NSIG];

extern "C" void note_signal(int sig) { g_caught[sig] = 1; }

// For its lifetime, the signals above are blocked, except while the
// reading loop waits for input (ppoll), and each one that is not ignored
// is only noted there by note_signal; the loop then delivers it, with
// the action it had before, once the terminal is back as it was. Signals
// that are ignored (nohup, a background job) stay ignored: the user asked
// for it. On the way out, the actions come back and a signal noted but not
// yet delivered is delivered.
class CaughtSignals {
public:
    CaughtSignals() {
        signals_.assign(std::begin(kEndingSignals), std::end(kEndingSignals));
        for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) signals_.push_back(sig);
        signals_.insert(signals_.end(), std::begin(kStopSignals), std::end(kStopSignals));

        sigemptyset(&blocked_);
        for (const int sig : signals_) sigaddset(&blocked_, sig);
        ::sigprocmask(SIG_BLOCK, &blocked_, &unblocked_);
        for (const int sig : signals_) {
            ::sigaction(sig, nullptr, &previous_[sig]);
            installed_[sig] = previous_[sig].sa_handler != SIG_IGN;
            if (installed_[sig]) install(sig);
        }
    }
    ~CaughtSignals() {
        for (const int sig : signals_) {
            if (!installed_[sig]) continue;
            ::sigaction(sig, &previous_[sig], nullptr);
            if (g_caught[sig] != 0) ::raise(sig);  // pending until the mask is restored below
        }
        ::sigprocmask(SIG_SETMASK, &unblocked_, nullptr);
    }
    CaughtSignals(const CaughtSignals&) = delete;
    CaughtSignals& operator=(const CaughtSignals&) = delete;

    bool any_caught() const {
        for (const int sig : signals_) {
            if (g_caught[sig] != 0) return true;
        }
        return false;
    }

    // Delivers the signals noted, each with its previous action: as a rule
    // that ends the program, or stops it and returns once it goes on.
    void deliver_caught() {
        std::vector<int> delivered;
        for (const int sig : signals_) {
            if (g_caught[sig] == 0) continue;
            g_caught[sig] = 0;
            ::sigaction(sig, &previous_[sig], nullptr);
            ::raise(sig);  // pending while blocked
            delivered.push_back(sig);
        }
        ::sigprocmask(SIG_SETMASK, &unblocked_, nullptr);  // delivered here
        ::sigprocmask(SIG_BLOCK, &blocked_, nullptr);
        for (const int sig : delivered) install(sig);
    }

    // The signal mask to wait for input with: the one from before.
    const sigset_t& unblocked() const { return unblocked_; }

private:
    static void install(int sig) {
        struct sigaction action {};
        action.sa_handler = note_signal;
        sigfillset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: a background tcsetattr ends with EINTR
        g_caught[sig] = 0;
        ::sigaction(sig, &action, nullptr);
    }

    std::vector<int> signals_;
    sigset_t blocked_;
    sigset_t unblocked_;
    struct sigaction previous_[NSIG] {};
    bool installed_[NSIG] {};
};

// SIGTTOU unblocked for its lifetime, so that a background job that changes
// the terminal's settings gets it (noted, and delivered by the loop), as
// any program would, instead of changing them under the shell.
class TtouUnblocked {
public:
    TtouUnblocked() {
        sigemptyset(&ttou_);
        sigaddset(&ttou_, SIGTTOU);
        ::sigprocmask(SIG_UNBLOCK, &ttou_, nullptr);
    }
    ~TtouUnblocked() { ::sigprocmask(SIG_BLOCK, &ttou_, nullptr); }
    TtouUnblocked(const TtouUnblocked&) = delete;
    TtouUnblocked& operator=(const TtouUnblocked&) = delete;

private:
    sigset_t ttou_;
};

std::string error_text(int error) { return std::system_category().message(error); }

// The password prompt at a terminal for its lifetime: echo off and the
// prompt shown, again after each stop; the terminal's settings back as
// they were once it goes, or before a signal is delivered.
//
// Echo is turned off with newlines still echoed, so the cursor moves on
// when Enter is pressed. Both changes take effect at once (TCSANOW) and
// keep what was typed ahead: answers pasted or typed before their prompt
// are read in turn, the password and the answers after it included.
// Discarding input on the way in would not hide anything, as the terminal
// echoed it when it arrived; it would only lose it.
//
// When echo cannot be turned off, the terminal is put back and
// std::runtime_error raised, so the password is never read with echo on.
class PasswordPrompt {
public:
    PasswordPrompt(std::string_view prompt, const termios& saved) : prompt_(prompt), saved_(saved) {
        show();
    }
    ~PasswordPrompt() { restore_terminal(); }
    PasswordPrompt(const PasswordPrompt&) = delete;
    PasswordPrompt& operator=(const PasswordPrompt&) = delete;

    // The reader's wait: until a line (or the end of input) is there to
    // read, delivering the signals that come meanwhile. True when a stop
    // came, as the terminal then dropped a half-typed line.
    bool wait(int fd) {
        bool stopped = false;
        for (;;) {
            if (signals_.any_caught()) {
                restore_terminal();
                signals_.deliver_caught();
                show();
                stopped = true;
                continue;
            }
            pollfd input {fd, POLLIN, 0};
            const int ready = ::ppoll(&input, 1, nullptr, &signals_.unblocked());
            if (ready > 0) return stopped;
            if (ready < 0 && errno != EINTR) {
                throw std::system_error(errno, std::system_category(), "cannot wait for the answer");
            }
        }
    }

private:
    // Echo off, then the prompt.
    void show() {
        for (;;) {
            if (signals_.any_caught()) {
                signals_.deliver_caught();
                continue;
            }
            if (turn_echo_off()) break;
        }
        std::cout << prompt_ << std::flush;
    }

    // False when a signal came first (a background job's SIGTTOU).
    bool turn_echo_off() {
        termios quiet = saved_;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        quiet.c_lflag |= ECHONL;
        int result = 0;
        int error = 0;
        {
            const TtouUnblocked ttou;
            result = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
            error = errno;
        }
        if (result != 0 && error == EINTR) return false;
        echo_off_ = true;  // whatever part of the change took is undone
        if (result != 0) fail(error_text(error));
        // tcsetattr succeeds when any one change took, so look again.
        termios now {};
        if (::tcgetattr(STDIN_FILENO, &now) != 0) fail(error_text(errno));
        if ((now.c_lflag & ECHO) != 0) fail("the terminal keeps echo on");
        return true;
    }

    // With SIGTTOU blocked, so that putting the settings back never stops
    // the program.
    void restore_terminal() {
        if (!echo_off_) return;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
        echo_off_ = false;
    }

    [[noreturn]] void fail(const std::string& reason) {
        restore_terminal();
        throw std::runtime_error("cannot turn off echo to read the password: " + reason);
    }

    // First, so that no signal can leave echo off.
    CaughtSignals signals_;
    std::string_view prompt_;
    termios saved_;
    bool echo_off_ = false;
};

}  // namespace

void ask_password(std::string_view prompt, ftps::Secret& answer) {
    termios saved {};
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved) != 0) {
        ask(prompt, answer);
        return;
    }
    PasswordPrompt at_terminal(prompt, saved);
    if (!standard_input().read_line(answer, [&](int fd) { return at_terminal.wait(fd); })) throw EndOfInput();
}
