// The uploader's build settings (UPLOAD_NETWORK_TIMEOUT,
// UPLOAD_PROTECT_DATA_ALWAYS, UPLOAD_SERVER_NAME and the certificates of
// UPLOAD_CA_FILE), read in settings.cpp and nowhere else.
#pragma once

#include <chrono>
#include <string_view>

#include "ftps/tls.hpp"

// Seconds any one network wait may take.
std::chrono::seconds network_timeout();

// Whether file data is protected from the first byte (PBSZ 0 and PROT P
// right after login) rather than when a server demands it.
bool protects_data_always();

// The DNS name the server's certificate must carry, checked instead of its
// IP address and sent as SNI; empty: its IP address.
std::string_view server_name();

// The file whose certificates were compiled in as the trusted ones; empty:
// OpenSSL's default locations are trusted.
std::string_view ca_file();

// Whom sessions trust, and the name they check, as the build says.
ftps::Trust trust();
