# Writes a C++ source that holds the trusted certificates of a PEM file and
# that file's name: run at build time by add_uploader_library, with
#   cmake -DCA_FILE=<pem file> -DOUTPUT=<source> -P embed_ca_file.cmake
# The bytes go in as character literals, so any path and any content fit.
if(NOT CA_FILE OR NOT OUTPUT)
  message(FATAL_ERROR "usage: cmake -DCA_FILE=<pem file> -DOUTPUT=<source> -P embed_ca_file.cmake")
endif()
file(STRINGS "${CA_FILE}" begin_lines REGEX "^-----BEGIN (TRUSTED )?CERTIFICATE-----" LIMIT_COUNT 1)
if(NOT begin_lines)
  message(FATAL_ERROR "UPLOAD_CA_FILE ${CA_FILE} holds no PEM certificate")
endif()

# The bytes of text_hex as character literals, 16 a line.
function(char_literals out text_hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," literals "${text_hex}")
  string(REPEAT "'\\\\x[0-9a-f][0-9a-f]'," 16 sixteen)
  string(REGEX REPLACE "(${sixteen})" "\\1\n    " literals "${literals}")
  set(${out} "${literals}" PARENT_SCOPE)
endfunction()

file(READ "${CA_FILE}" pem_hex HEX)
char_literals(pem_chars "${pem_hex}")
string(HEX "${CA_FILE}" name_hex)
string(TOLOWER "${name_hex}" name_hex)
char_literals(name_chars "${name_hex}")

file(CONFIGURE OUTPUT "${OUTPUT}" @ONLY CONTENT [=[
// The trusted certificates compiled in from UPLOAD_CA_FILE, and its name
// (written by cmake/embed_ca_file.cmake; do not edit).
#include <string_view>

namespace {

constexpr char kPem[] = {
    @pem_chars@
};
constexpr char kName[] = {
    @name_chars@
};

}  // namespace

std::string_view build_ca_pem() { return {kPem, sizeof kPem}; }
std::string_view build_ca_file() { return {kName, sizeof kName}; }
]=])
