// Files that cost a test much to make, made once per test program and copied
// for every test that asks: an engine-made container pays a key derivation
// and a mkfs each time it is made, a copy pays neither. A copy keeps the
// first file's salt and volume identity, so only tests that need neither
// fresh take one.
#pragma once

#include <functional>
#include <string>

namespace testsupport {

// Copies the file made for `key` to `destination` (holes and mode kept; the
// destination must not exist). The first call for a `key` makes the file by
// calling `make` with a path in a private folder of this program. False when
// `make` returns false or the copy fails; a later call then makes it again.
bool copy_made_once(const std::string &key, const std::string &destination,
                    const std::function<bool(const std::string &path)> &make);

}  // namespace testsupport
