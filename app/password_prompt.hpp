// The password prompt: read without echo.
#pragma once

#include <string>
#include <string_view>

// Like ask(), but when standard input is a terminal the answer is read
// without echo, and input typed ahead is kept. The terminal's settings come
// back on every way out, an interrupt or termination signal during the read
// included; signals that were ignored stay ignored. Raises
// std::runtime_error, before showing the prompt, when echo cannot be turned
// off.
std::string ask_password(std::string_view prompt);
