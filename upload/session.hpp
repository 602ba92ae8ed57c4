// The session's start after ConnectFTP: the remote directory and the name
// looked up there.
#pragma once

#include <string>

#include "ftps/client.hpp"

// The remote directory entered, in binary mode (SIZE is only meaningful
// there, and many servers refuse it in ASCII mode, which would hide an
// existing file), and the answer to SIZE for the file's name there. The
// look-up goes in one batch in the common case, where the directory
// exists; where it does not, the levels are walked, each missing one
// created, and SIZE asked again. With data always protected, PBSZ 0 and
// PROT P come first.
ftps::Reply enter_remote_directory(ftps::Client& ftp, const std::string& remoteDir, const std::string& name);
