// The resume hint's interrupt handler: one write(2) of a text prepared
// beforehand, then the signal's default action, so that the program still
// ends by the signal (status 128+N in the shell).
#include "upload/resume_hint.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <string>

namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

struct Text {
    const char* data;
    std::size_t size;
};

// What the handler writes; none until a hint is prepared.
std::atomic<const Text*> g_hint {nullptr};
static_assert(std::atomic<const Text*>::is_always_lock_free, "the handler reads it");

// Only async-signal-safe calls. Every signal is blocked while it runs; the
// signal, raised again with its default action, ends the program as soon
// as it is unblocked, so this never returns.
extern "C" void print_hint_and_end(int sig) {
    if (const Text* text = g_hint.load()) {
        const char* next = text->data;
        std::size_t left = text->size;
        while (left > 0) {
            const ssize_t written = ::write(STDERR_FILENO, next, left);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) break;  // nowhere to say it: end all the same
            next += written;
            left -= static_cast<std::size_t>(written);
        }
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(sig, &fallback, nullptr);
    ::raise(sig);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

}  // namespace

void install_interrupt_hint() {
    struct sigaction action {};
    action.sa_handler = print_hint_and_end;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // no prompt's read ends with EINTR
    for (const int sig : kInterrupts) {
        struct sigaction now {};
        ::sigaction(sig, nullptr, &now);
        if (now.sa_handler == SIG_IGN) continue;  // the user asked for that
        ::sigaction(sig, &action, nullptr);
    }
}

void prepare_interrupt_hint(bool progress_line_open) {
    // Made on the first call, outside any handler.
    static const std::string alone = std::string(kResumeHint) + '\n';
    static const std::string after_line_end = '\n' + alone;
    static const Text texts[] = {{alone.data(), alone.size()}, {after_line_end.data(), after_line_end.size()}};
    g_hint.store(&texts[progress_line_open ? 1 : 0]);
}

void drop_interrupt_hint() { g_hint.store(nullptr); }
