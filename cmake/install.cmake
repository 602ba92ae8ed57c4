# Installation and the Debian package (cpack -G DEB): the program and its
# manual page, nothing else. Included at the end of the top-level
# CMakeLists.txt.
include(GNUInstallDirs)

# Everything installed is one component, and the package is made from that
# component alone: cpack then writes its own install manifest,
# install_manifest_ftps-upload.txt, with the package's /usr paths, and
# leaves alone install_manifest.txt, which lists what cmake --install put
# into its prefix and is the README's uninstall recipe.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME ftps-upload)

install(TARGETS ftps-upload RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page states this build's server address, version and trust
# settings (UPLOAD_SERVER_NAME, UPLOAD_CA_FILE, where set), and is
# installed compressed as Debian wants it (gzip -n: no name or time stamp,
# so the same page gives the same bytes).
set(FTPS_MAN_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/man/ftps-upload.1)
set(FTPS_MAN_PAGE ${CMAKE_CURRENT_BINARY_DIR}/man/ftps-upload.1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${FTPS_MAN_SOURCE})
file(READ ${FTPS_MAN_SOURCE} ftps_man)
string(REGEX REPLACE "\n\\.ds Ad [^\n]*" "\n.ds Ad ${UPLOAD_SERVER_ADDRESS}" ftps_man "${ftps_man}")
string(REGEX REPLACE "(\n\\.TH [^\n]*)\"ftps-upload\"" "\\1\"ftps-upload ${PROJECT_VERSION}\""
       ftps_man "${ftps_man}")
set(ftps_man_trust "")
if(NOT UPLOAD_SERVER_NAME STREQUAL "")
  string(APPEND ftps_man_trust ".PP\nThis build checks the server's certificate for the name\n\\fB\\%${UPLOAD_SERVER_NAME}\\fR.\n")
endif()
if(NOT UPLOAD_CA_FILE STREQUAL "")
  # A path as roff text: a backslash written as \e, and \% in front, which
  # keeps it from being hyphenated or read as a request.
  string(REPLACE "\\" "\\e" ca_file_roff "${UPLOAD_CA_FILE}")
  string(APPEND ftps_man_trust ".PP\nThis build trusts the certificates compiled in from\n\\fI\\%${ca_file_roff}\\fR.\n")
endif()
string(REPLACE "\n.\\\" build trust settings\n" "\n${ftps_man_trust}" ftps_man "${ftps_man}")
file(CONFIGURE OUTPUT ${FTPS_MAN_PAGE} CONTENT "${ftps_man}")
find_program(GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${FTPS_MAN_PAGE}.gz
  COMMAND ${GZIP} -9 -n -f -k ${FTPS_MAN_PAGE}
  DEPENDS ${FTPS_MAN_PAGE}
  COMMENT "Compressing the manual page")
add_custom_target(man-page ALL DEPENDS ${FTPS_MAN_PAGE}.gz)
install(FILES ${FTPS_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The Debian package. Its version is the project's; its dependencies are
# what dpkg-shlibdeps finds the binary linked against. Its description
# names the build's server name and CA file where set.
set(ftps_identity "IP address")
set(ftps_package_trust "")
if(NOT UPLOAD_SERVER_NAME STREQUAL "")
  set(ftps_identity "name")
  string(APPEND ftps_package_trust "\nThe server's certificate must carry the name ${UPLOAD_SERVER_NAME}.")
endif()
if(NOT UPLOAD_CA_FILE STREQUAL "")
  string(APPEND ftps_package_trust "\nTrusted certificates compiled in from ${UPLOAD_CA_FILE}.")
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ftps-upload)
set(CPACK_PACKAGE_CONTACT "ftps-upload dev <dev@ftps-upload.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "upload a file to a fixed server over FTP with explicit TLS")
set(CPACK_PACKAGE_DESCRIPTION
"ftps-upload asks for a file name, a user name and a password (read without
echo), then uploads the file into /ftp-download/tarnwick/ on a fixed server,
creating the directory where it is missing. It secures the control
connection with AUTH TLS (TLS 1.2, certificate chain and the server's
${ftps_identity} verified) before it logs in, asks before it replaces a file of
the same name, and shows a progress bar while it sends the file.

Server compiled into this build: ${UPLOAD_SERVER_ADDRESS}, port 10021.${ftps_package_trust}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};ftps-upload;/")
include(CPack)
