// The committed container fixtures, found by the source folder the build
// names, so that a test binary run by hand finds them too.
#include "testsupport/fixtures.h"

namespace testsupport {

std::string container_fixture_dir() {
    return BV_CONTAINER_FIXTURE_DIR;
}

std::string container_fixture(const std::string &name) {
    return container_fixture_dir() + "/" + name;
}

}  // namespace testsupport
