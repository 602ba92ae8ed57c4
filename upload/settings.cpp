// The uploader's build settings, as the build defines them.
#include "upload/settings.hpp"

#include <string>

#ifndef UPLOAD_NETWORK_TIMEOUT
#error "UPLOAD_NETWORK_TIMEOUT must be defined by the build"
#endif
#ifndef UPLOAD_PROTECT_DATA_ALWAYS
#error "UPLOAD_PROTECT_DATA_ALWAYS must be defined by the build"
#endif
#ifndef UPLOAD_SERVER_NAME
#error "UPLOAD_SERVER_NAME must be defined by the build"
#endif
#ifndef UPLOAD_HAS_CA_FILE
#error "UPLOAD_HAS_CA_FILE must be defined by the build"
#endif

#if UPLOAD_HAS_CA_FILE
// Generated from UPLOAD_CA_FILE by cmake/embed_ca_file.cmake.
std::string_view build_ca_file();
std::string_view build_ca_pem();
#else
// Static, unlike the declarations above, because these bodies live here and need no generated
// source to link.
static std::string_view build_ca_file() { return {}; }
static std::string_view build_ca_pem() { return {}; }
#endif

std::chrono::seconds network_timeout() { return std::chrono::seconds{UPLOAD_NETWORK_TIMEOUT}; }

// Any nonzero number turns protection on. The macro must expand to something comparable with 0.
bool protects_data_always() { return UPLOAD_PROTECT_DATA_ALWAYS != 0; }

std::string_view server_name() { return UPLOAD_SERVER_NAME; }

std::string_view ca_file() { return build_ca_file(); }

// The values are matched by position: name, PEM text, file name. Swapping the first and last would
// still compile, as both are strings.
ftps::Trust trust() { return {std::string(server_name()), build_ca_pem(), std::string(build_ca_file())}; }
