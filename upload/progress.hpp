#pragma once

#include <cstdint>
#include <string>

// The progress frame for uploaded of total bytes: a carriage return, a bar
// of one "#" per two percent padded to 50 characters (longer past 100%),
// the percentage with two decimals and the counts. An empty total counts
// as complete, so the frame never shows nan or inf.
std::string progress_line(std::uint64_t uploaded, std::uint64_t total);
