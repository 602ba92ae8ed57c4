// The uploader's build settings (UPLOAD_NETWORK_TIMEOUT,
// UPLOAD_PROTECT_DATA_ALWAYS), read in settings.cpp and nowhere else.
#pragma once

#include <chrono>

// Seconds any one network wait may take.
std::chrono::seconds network_timeout();

// Whether file data is protected from the first byte (PBSZ 0 and PROT P
// right after login) rather than when a server demands it.
bool protects_data_always();
