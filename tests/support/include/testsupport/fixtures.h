// Where the committed container fixtures are (tests/fixtures/containers).
#pragma once

#include <string>

namespace testsupport {

// The folder of the committed container fixtures, in the source tree.
std::string container_fixture_dir();
// The committed container fixture `name` (e.g. "f5-aes.xqm").
std::string container_fixture(const std::string &name);

// The committed AES container's password ("f7-aes.xqm").
inline constexpr const char *kFixturePassword = "correct horse";

}  // namespace testsupport
