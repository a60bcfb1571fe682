// What Linux programs expect of a writable mounted filesystem, as checks on
// one directory of a mount: open flags (O_TRUNC, O_APPEND, O_EXCL), rewriting
// in place, truncation, rename flags, fallocate modes, UTIME_NOW/UTIME_OMIT,
// copy_file_range, SEEK_DATA/SEEK_HOLE, mode changes and whole-tree copies
// with rsync -a and cp -a. An operation a volume cannot do may be refused
// with the error callers fall back on, and must then leave everything as it
// was; an operation it does must have Linux's result.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace semantics {

struct Case {
    const char *name;  // a test-name fragment: letters, digits and '_'
    void (*check)(const std::string &directory);
};

inline void PrintTo(const Case &c, std::ostream *out) {
    *out << c.name;
}

// Every check; each works in its own names below `directory` and leaves them
// there.
const std::vector<Case> &cases();

}  // namespace semantics
