// A file's whole text, a folder's entry names and the effective user's home
// directory.
#include "testsupport/user_files.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace testsupport {

// A missing file and an empty one both give "", so a caller cannot tell them apart.
std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::set<std::string> entry_names(const std::string &path) {
    std::set<std::string> found;
    DIR *dir = opendir(path.c_str());
    // A folder that cannot be opened yields a null entry at once, hence an empty set.
    while (const dirent *entry = dir != nullptr ? readdir(dir) : nullptr) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            found.insert(name);
        }
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return found;
}

// Asks the user database for the effective uid and ignores HOME; "" when the uid has no entry.
std::string home_directory() {
    const passwd *entry = getpwuid(geteuid());
    return entry != nullptr ? entry->pw_dir : "";
}

}  // namespace testsupport
