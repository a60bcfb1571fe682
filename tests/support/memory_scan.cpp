// The search of this process's memory, through /proc/self/mem: a read there
// copies whatever a page holds, freed or not, without touching it as a load
// would (which the address sanitizer would refuse for freed memory).
#include "testsupport/memory_scan.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace testsupport {

namespace {

// Searches this process's writable memory for a byte sequence and gives the address of each match
// found. A MemoryNeedle keeps the first byte plain and the others XORed with this mask, so that a
// sequence of two or more bytes is not found in the needle itself. The search lists the mappings,
// then copies them chunk by chunk into a buffer of its own and compares there. The other two
// functions help to explain a hit, by naming the mapping around an address or reading the bytes
// there.
constexpr std::uint8_t kMask = 0xA5;
constexpr std::size_t kChunk = 1u << 20;
// Mappings of this size (1 GiB) or more are not searched.
constexpr std::uintptr_t kLargest = std::uintptr_t{1} << 30;

struct Region {
    std::uintptr_t start;
    std::uintptr_t end;
};

// One line of /proc/self/maps.
struct Mapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::string range;  // as the line gives it, "start-end" in hexadecimal
    std::string perms;
    std::string name;  // empty for an anonymous mapping
};

std::vector<Mapping> mappings() {
    std::vector<Mapping> found;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        Mapping mapping;
        std::string offset, device, inode;
        fields >> mapping.range >> mapping.perms >> offset >> device >> inode;
        std::getline(fields, mapping.name);
        // For an anonymous mapping nothing but blanks is left, find_first_not_of gives npos, and
        // the erase empties the name.
        mapping.name.erase(0, mapping.name.find_first_not_of(' '));
        const std::size_t dash = mapping.range.find('-');
        if (dash == std::string::npos) {
            continue;
        }
        mapping.start = std::stoull(mapping.range.substr(0, dash), nullptr, 16);
        mapping.end = std::stoull(mapping.range.substr(dash + 1), nullptr, 16);
        found.push_back(std::move(mapping));
    }
    return found;
}

std::vector<Region> readableRegions() {
    std::vector<Region> regions;
    for (const Mapping &mapping : mappings()) {
        // Data is written, so it lies in writable mappings; code and
        // read-only data are left out.
        const std::string &perms = mapping.perms;
        // The vvar pattern has no closing bracket, so longer names that begin the same way match
        // as well.
        if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w' ||
            mapping.name.find("[vvar") != std::string::npos ||
            mapping.name.find("[vsyscall]") != std::string::npos) {
            continue;
        }
        if (mapping.end > mapping.start && mapping.end - mapping.start < kLargest) {
            regions.push_back({mapping.start, mapping.end});
        }
    }
    return regions;
}

// Whether any page of the range is in memory: pages never touched hold
// nothing, and reading them would only map zero pages.
bool resident(std::uintptr_t start, std::size_t length) {
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    unsigned char pages[kChunk / 4096 + 1] = {};
    const std::size_t count = (length + page - 1) / page;
    // When residency cannot be told, the answer is true: the range is read rather than missed.
    // mincore needs a page-aligned start, which holds for region starts plus whole chunks.
    if (count > sizeof pages || mincore(reinterpret_cast<void *>(start), length, pages) != 0) {
        return true;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if ((pages[i] & 1) != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string mapping_of(std::uintptr_t address) {
    for (const Mapping &mapping : mappings()) {
        if (address >= mapping.start && address < mapping.end) {
            return (mapping.name.empty() ? std::string("anonymous") : mapping.name) + " " +
                   mapping.range + " " + mapping.perms;
        }
    }
    return "unmapped";
}

// Gives fewer bytes than asked when the readable range ends early, and none on failure. The result
// is a plain copy, which a later search can find as well.
std::vector<std::uint8_t> read_process_memory(std::uintptr_t address, std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    const int memory = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (memory < 0) {
        return {};
    }
    const ssize_t got = pread(memory, bytes.data(), length, static_cast<off_t>(address));
    close(memory);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
}

MemoryNeedle::MemoryNeedle(std::span<const std::uint8_t> bytes)
    : first_(bytes.empty() ? 0 : bytes[0]) {
    for (std::size_t at = 1; at < bytes.size(); ++at) {
        masked_.push_back(static_cast<std::uint8_t>(bytes[at] ^ kMask));
    }
}

MemoryNeedle MemoryNeedle::utf16OfAscii(std::span<const std::uint8_t> ascii) {
    MemoryNeedle needle(std::span<const std::uint8_t>{});
    if (ascii.empty()) {
        return needle;
    }
    needle.first_ = ascii[0];
    // The high byte of each UTF-16LE unit is zero, and zero masked is kMask itself. "AB" is 41 00
    // 42 00, kept as first_ 41 and masked_ A5 E7 A5.
    needle.masked_.push_back(kMask);
    for (std::size_t at = 1; at < ascii.size(); ++at) {
        needle.masked_.push_back(static_cast<std::uint8_t>(ascii[at] ^ kMask));
        needle.masked_.push_back(kMask);
    }
    return needle;
}

std::size_t MemoryNeedle::countInProcess() const {
    return findInProcess().size();
}

// An empty result can also mean that the memory file could not be opened or the buffer not mapped.
std::vector<std::uintptr_t> MemoryNeedle::findInProcess() const {
    const int memory = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    std::vector<std::uintptr_t> found;
    if (memory < 0) {
        return found;
    }
    // The needle's length less one: what a match starting on a chunk's last byte needs beyond it.
    // For 16 bytes, each read takes 1 MiB plus 15.
    const std::size_t overlap = masked_.size();
    const std::size_t size = kChunk + overlap;
    auto *buffer = static_cast<std::uint8_t *>(
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (buffer == MAP_FAILED) {
        close(memory);
        return found;
    }
    const auto own = reinterpret_cast<std::uintptr_t>(buffer);
    for (const Region &region : readableRegions()) {
        // The region holding the buffer is left out, as the copies in it would count as further
        // matches.
        if (region.start < own + size && own < region.end) {
            continue;
        }
        for (std::uintptr_t at = region.start; at < region.end; at += kChunk) {
            const std::size_t wanted = std::min<std::uintptr_t>(size, region.end - at);
            if (!resident(at, std::min<std::uintptr_t>(kChunk, region.end - at))) {
                continue;
            }
            const ssize_t got = pread(memory, buffer, wanted, static_cast<off_t>(at));
            // Gives up only this region; the search goes on with the next.
            if (got <= 0) {
                break;
            }
            const auto length = static_cast<std::size_t>(got);
            // A match that begins in the overlap is counted by the next chunk.
            const std::size_t starts = std::min(length, kChunk);
            // Limits starts to those where the whole needle fits: 100 bytes read with an overlap
            // of 15 leave 85.
            const std::size_t last = std::min(starts, length > overlap ? length - overlap : 0);
            for (std::size_t i = 0; i < last; ++i) {
                // memchr jumps to the next candidate. After a match the loop moves on by one byte,
                // so overlapping matches are all found: "aa" occurs twice in "aaa".
                const void *next = std::memchr(buffer + i, first_, last - i);
                if (next == nullptr) {
                    break;
                }
                i = static_cast<std::size_t>(static_cast<const std::uint8_t *>(next) - buffer);
                std::size_t k = 0;
                // Masks the memory's byte rather than unmasking the needle's, so the plain
                // sequence is not rebuilt for the comparison.
                while (k < overlap &&
                       static_cast<std::uint8_t>(buffer[i + 1 + k] ^ kMask) == masked_[k]) {
                    ++k;
                }
                if (k == overlap) {
                    found.push_back(at + i);
                }
            }
            // Cleared after each chunk, so what was copied does not stay in the buffer.
            std::memset(buffer, 0, size);
        }
    }
    munmap(buffer, size);
    close(memory);
    return found;
}

}  // namespace testsupport
