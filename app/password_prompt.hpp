#pragma once

#include <string>
#include <string_view>

// Like ask(), but when standard input is a terminal the answer is read
// without echo. The terminal's settings come back on every way out, an
// interrupt or termination signal during the read included.
std::string ask_password(std::string_view prompt);
