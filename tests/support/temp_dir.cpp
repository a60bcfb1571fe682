// Private temporary directories for tests.
#include "testsupport/temp_dir.h"

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
    // mkdtemp writes the chosen name into the array, so it cannot be a constant.
    char pattern[] = "/tmp/bv-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // FTW_DEPTH visits contents before their folder, as remove() needs empty folders; FTW_PHYS
    // removes links without following them.
    nftw(
        path_.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

}  // namespace testsupport
