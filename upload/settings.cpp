// The uploader's build settings, as the build defines them.
#include "upload/settings.hpp"

#ifndef UPLOAD_NETWORK_TIMEOUT
#error "UPLOAD_NETWORK_TIMEOUT must be defined by the build"
#endif
#ifndef UPLOAD_PROTECT_DATA_ALWAYS
#error "UPLOAD_PROTECT_DATA_ALWAYS must be defined by the build"
#endif

std::chrono::seconds network_timeout() { return std::chrono::seconds{UPLOAD_NETWORK_TIMEOUT}; }

bool protects_data_always() { return UPLOAD_PROTECT_DATA_ALWAYS != 0; }
