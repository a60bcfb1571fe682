// Test-only stand-in for the sandboxed import worker: standard input holds an
// exit status byte and then the bytes to write to the result descriptor, so
// that the engine's handling of every kind of worker outcome can be driven.
#include <unistd.h>

#include <cstdio>
#include <vector>

int main() {
    std::vector<unsigned char> input;
    unsigned char buffer[512];
    ssize_t n;
    while ((n = read(0, buffer, sizeof(buffer))) > 0) {
        input.insert(input.end(), buffer, buffer + n);
    }
    if (input.empty()) {
        return 9;
    }
    if (input.size() > 1 && write(6, input.data() + 1, input.size() - 1) < 0) {
        return 8;
    }
    // The output and check descriptors must be the same private file.
    if (write(4, "data", 4) != 4) {
        return 7;
    }
    return input[0];
}
