// The resume hint: its text, and the interrupt handler that prints it when
// Ctrl-C, SIGTERM or SIGHUP ends a transfer that left a count to resume from.
#pragma once

#include <string_view>

// The line (without its line end) that tells the user how to go on with a
// transfer that broke off after this run wrote a count to the position file.
inline constexpr std::string_view kResumeHint =
    "Run ftps-upload again with the same file, from this directory, to resume the upload where it stopped.";

// Installs the handler of SIGINT, SIGTERM and SIGHUP, each one that is not
// ignored now (nohup, say, stays in force). Until a hint is prepared, the
// handler only ends the program by the signal, as the default action would;
// once one is, it writes that hint to standard error first. Call it once no
// other handler of these signals is in place (the password prompt's are
// gone once it returns).
void install_interrupt_hint();

// Prepares the text the handler writes: the hint on a line of its own,
// after a line end where a progress frame may be on the line (the
// terminal's "^C" too, after a Ctrl-C).
void prepare_interrupt_hint(bool progress_line_open);

// From now on the handler writes nothing: the upload is done, or the hint
// has been printed already.
void drop_interrupt_hint();
