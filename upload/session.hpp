// The session's start after ConnectFTP: the remote directory and the name
// looked up there, and where the file then lies.
#pragma once

#include <string>

#include "ftps/client.hpp"

// The remote directory entered, in binary mode (SIZE is only meaningful
// there, and many servers refuse it in ASCII mode, which would hide an
// existing file), and the answer to SIZE for the file's name there. The
// look-up goes in one batch in the common case, where the directory
// exists; where it does not, the levels are walked from the login
// directory, each missing one created, the directory reached learnt with
// PWD (for later sessions), and SIZE asked again. With data always
// protected, PBSZ 0 and PROT P come first.
ftps::Reply enter_remote_directory(ftps::Client& ftp, const std::string& remoteDir, const std::string& name);

// Where the file name lies on the server once enter_remote_directory is
// done: remotePath, as composed, or, after a walk, in the directory that
// PWD named, which differs where the login directory is not "/".
std::string remote_file_path(const ftps::Client& ftp, const std::string& remotePath, const std::string& name);
