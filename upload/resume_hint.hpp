// The resume hint: the line that tells the user how to go on with a
// transfer that broke off.
#pragma once

#include <string_view>

// The line (without its line end) that tells the user how to go on with a
// transfer that broke off after this run wrote a count to the position file.
inline constexpr std::string_view kResumeHint =
    "Run ftps-upload again with the same file, from this directory, to resume the upload where it stopped.";
