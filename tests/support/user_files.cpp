// A file's whole text and the effective user's home directory.
#include "testsupport/user_files.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace testsupport {

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string home_directory() {
    const passwd *entry = getpwuid(geteuid());
    return entry != nullptr ? entry->pw_dir : "";
}

}  // namespace testsupport
