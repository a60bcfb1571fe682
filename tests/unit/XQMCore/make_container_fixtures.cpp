// Writes the committed container fixtures into the directory given as the
// only argument: make_container_fixtures tests/fixtures/containers
#include <cstdio>
#include <string>

#include "container_fixture_table.h"
#include "container_fixtures.h"
#include "xqm/system_key.h"

using namespace containerfixtures;

// Returns 2 for a wrong argument count and 1 when the system key or a fixture fails. It stops at
// the first failure, and nothing removes the fixtures already written.
int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_container_fixtures DIRECTORY\n");
        return 2;
    }
    const std::string dir = argv[1];
    if (xqm_use_builtin_system_key() != 0) {
        return 1;
    }
    const Bytes image = guest_image();
    const Bytes gamma = builtin_gamma();
    for (const FixtureInfo &f : kLegacyFixtures) {
        // A fixture may name a separate key form; otherwise the password itself is used.
        const std::string key = f.key_form != nullptr ? f.key_form : f.password;
        write_file(dir + "/" + f.file,
                   legacy_container(f.format, f.cipher, key, image, gamma.data(), f.header));
    }
    for (const FixtureInfo &f : kSaltedFixtures) {
        const Bytes bytes = salted_container(f.cipher, f.password, image, gamma.data());
        // An empty result signals failure, so it is caught before a file is written.
        if (bytes.empty()) {
            std::fprintf(stderr, "salted containers cannot be made here\n");
            return 1;
        }
        write_file(dir + "/" + f.file, bytes);
    }
    // Unlike the two loops above, this one passes the path on and gets back an error code, where 0
    // means success.
    for (const CompressedFixture &f : kCompressedFixtures) {
        const int rc =
            compressed_container(dir + "/" + f.file, static_cast<CompressedKind>(f.revision),
                                 f.cipher, kPassword, image, gamma.data());
        if (rc != 0) {
            std::fprintf(stderr, "%s: error %d\n", f.file, rc);
            return 1;
        }
    }
    return 0;
}
