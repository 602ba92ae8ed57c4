// Path handling: the absolute local path, the remote path, splitpath.
#include <filesystem>
#include <system_error>

#include "upload/uploader.hpp"

namespace fs = std::filesystem;

std::string get_absolute_path(const std::string& path) {
    // An absolute path replaces the current directory. Dots are resolved by text alone, without
    // following links: "../a/./b" in /home/u gives /home/a/b.
    std::string absolute = (fs::current_path() / path).lexically_normal().string();
    while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
    std::error_code ec;
    if (!fs::exists(absolute, ec)) throw PathNotFound("路径不存在: " + absolute);
    return absolute;
}

std::string generate_remote_path(const std::string& base_path, const std::string& file_name) {
    // The empty test comes first because back() needs a character; an empty base gives "/name".
    if (base_path.empty() || base_path.back() != '/') return base_path + "/" + file_name;
    return base_path + file_name;
}

std::pair<std::string, std::string> MyFTP::splitpath(const std::string& remotepath) {
    const auto slash = remotepath.rfind('/');
    if (slash == std::string::npos) return {"", remotepath};
    // The slash stays with the directory: "/a/b.txt" splits into "/a/" and "b.txt".
    return {remotepath.substr(0, slash + 1), remotepath.substr(slash + 1)};
}
