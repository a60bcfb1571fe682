// What a password's strength estimate leaves in this process's memory, and
// for how long: the copies of a random password, as UTF-16 (JavaScript's
// strings) and UTF-8, found at moments after the estimate has returned,
// beside a reference copy freed unwiped on the ordinary heap (which shows
// that the search finds what the allocator keeps). Flags:
// --rounds N (estimates, default 3), --script PATH (zxcvbn.js; default the
// one beside this program).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quorlin/password_tools.h"
#include "quorlin/secret_bytes.h"
#include "testsupport/memory_scan.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::MemoryNeedle;

// 24 random characters; only lower-case letters for every other round, as
// the estimator then uses the password itself as its lower-case form.
quorlin::SecretBytes randomPassword(bool lowerCase) {
    static const char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    quorlin::SecretBytes bytes(24);
    const std::size_t choices = lowerCase ? 26 : sizeof kAlphabet - 1;
    for (std::uint8_t &byte : bytes.bytes()) {
        byte = static_cast<std::uint8_t>(kAlphabet[random() % choices]);
    }
    return bytes;
}

std::string scriptBesideProgram() {
    char self[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, length > 0 ? static_cast<std::size_t>(length) : 0);
    return path.substr(0, path.rfind('/') + 1) + "zxcvbn.js";
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = 3;
    std::string script = scriptBesideProgram();
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--script") == 0) {
            script = argv[i + 1];
        }
    }
    quorlin::PasswordEstimator estimator(script);
    const std::vector<int> moments{0, 100, 250, 500, 1000, 2000, 3000, 5000};
    std::printf("%-6s %-10s", "round", "copies");
    for (int ms : moments) {
        std::printf(" %6dms", ms);
    }
    std::printf("\n");
    for (int round = 0; round < rounds; ++round) {
        quorlin::SecretBytes password = randomPassword(round % 2 == 1);
        const MemoryNeedle utf16 = MemoryNeedle::utf16OfAscii(password.bytes());
        const MemoryNeedle utf8(password.bytes());
        if (!estimator.estimate(password.view())) {
            std::fprintf(stderr, "bv-bench-secret-residue: no estimate (script %s)\n",
                         script.c_str());
            return 1;
        }
        password.reset();
        // The reference: the same kind of password copied to the heap and
        // freed without a wipe.
        quorlin::SecretBytes other = randomPassword(false);
        const MemoryNeedle reference(other.bytes());
        {
            // At the end of a block that smaller requests, which take the
            // start of a freed block, leave alone for a while.
            // Called through pointers the compiler cannot see through, so
            // that the copy is made and freed as written.
            void *(*volatile allocate)(std::size_t) = std::malloc;
            void (*volatile release)(void *) = std::free;
            auto *copy = static_cast<char *>(allocate(8192));
            std::memcpy(copy + 8192 - 64, other.data(), other.size());
            release(copy);
        }
        other.reset();

        const auto returned = Clock::now();
        std::vector<std::size_t> counts16, counts8, countsReference;
        for (int ms : moments) {
            std::this_thread::sleep_until(returned + std::chrono::milliseconds(ms));
            counts16.push_back(utf16.countInProcess());
            counts8.push_back(utf8.countInProcess());
            countsReference.push_back(reference.countInProcess());
        }
        const auto row = [&](const char *what, const std::vector<std::size_t> &counts) {
            std::printf("%-6d %-10s", round + 1, what);
            for (std::size_t count : counts) {
                std::printf(" %8zu", count);
            }
            std::printf("\n");
        };
        row("UTF-16", counts16);
        row("UTF-8", counts8);
        row("reference", countsReference);
    }
    return 0;
}
