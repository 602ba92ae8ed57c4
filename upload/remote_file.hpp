// Whether a file of that name exists on the server, and its size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ftps/client.hpp"

// What the server holds under a name in its working directory.
struct RemoteFile {
    bool exists = false;
    std::optional<std::uint64_t> size;  // from SIZE, where the server answers it
};

// Learns whether name exists on the server, in binary mode. SIZE first: a
// 550 means no such file; 500, 502 or 504 (not offered) and a passing
// refusal (4xx: busy, or what some servers give for a missing file) lead
// to MLST, MDTM and NLST in turn, and 421 ends the upload. NLST's 450
// means no such file only where no way before it was refused in passing.
// Where no way can tell, ftps::Error is raised, since going on could
// replace a file without the question. size_reply is the answer to a
// "SIZE name" already sent.
RemoteFile find_remote_file(ftps::Client& ftp, const std::string& name, const ftps::Reply& size_reply);
