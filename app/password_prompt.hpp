// The password prompt: read without echo.
#pragma once

#include <string_view>

#include "ftps/secret.hpp"

// Like ask(), but when standard input is a terminal the answer is read
// without echo, and input typed ahead is kept. The terminal's settings come
// back on every way out: a signal during the read whose default ends the
// program puts them back, then ends it as it would have; one that stops it
// (Ctrl-Z, a background job's use of the terminal) puts them back, stops
// it, and once it goes on turns echo off again and shows the prompt again.
// Signals that were ignored stay ignored. Raises std::runtime_error when
// echo cannot be turned off, before showing the prompt; EndOfInput when
// there is no answer.
void ask_password(std::string_view prompt, ftps::Secret& answer);
