// The files of the user running a test: a file's whole text and the home
// directory.
#pragma once

#include <set>
#include <string>

namespace testsupport {

// The whole content of `path`; empty when it cannot be read.
std::string read_text(const std::string &path);

// The names of a folder's entries, without "." and ".."; none when it cannot
// be read.
std::set<std::string> entry_names(const std::string &path);

// The effective user's home directory from the password database; empty when
// the user has no entry.
std::string home_directory();

}  // namespace testsupport
