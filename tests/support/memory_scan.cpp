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

namespace testsupport {

namespace {

constexpr std::uint8_t kMask = 0xA5;
constexpr std::size_t kChunk = 1u << 20;
constexpr std::uintptr_t kLargest = std::uintptr_t{1} << 30;

struct Region {
    std::uintptr_t start;
    std::uintptr_t end;
};

std::vector<Region> readableRegions() {
    std::vector<Region> regions;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, name;
        fields >> range >> perms >> offset >> device >> inode;
        std::getline(fields, name);
        const std::size_t dash = range.find('-');
        // Data is written, so it lies in writable mappings; code and
        // read-only data are left out.
        if (dash == std::string::npos || perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w' ||
            name.find("[vvar") != std::string::npos ||
            name.find("[vsyscall]") != std::string::npos) {
            continue;
        }
        const std::uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
        const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (end > start && end - start < kLargest) {
            regions.push_back({start, end});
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
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, name;
        fields >> range >> perms >> offset >> device >> inode;
        std::getline(fields, name);
        const std::size_t dash = range.find('-');
        if (dash == std::string::npos) {
            continue;
        }
        const std::uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
        const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (address < start || address >= end) {
            continue;
        }
        name.erase(0, name.find_first_not_of(' '));
        return (name.empty() ? std::string("anonymous") : name) + " " + range + " " + perms;
    }
    return "unmapped";
}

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

std::vector<std::uintptr_t> MemoryNeedle::findInProcess() const {
    const int memory = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    std::vector<std::uintptr_t> found;
    if (memory < 0) {
        return found;
    }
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
        if (region.start < own + size && own < region.end) {
            continue;
        }
        for (std::uintptr_t at = region.start; at < region.end; at += kChunk) {
            const std::size_t wanted = std::min<std::uintptr_t>(size, region.end - at);
            if (!resident(at, std::min<std::uintptr_t>(kChunk, region.end - at))) {
                continue;
            }
            const ssize_t got = pread(memory, buffer, wanted, static_cast<off_t>(at));
            if (got <= 0) {
                break;
            }
            const auto length = static_cast<std::size_t>(got);
            // A match that begins in the overlap is counted by the next chunk.
            const std::size_t starts = std::min(length, kChunk);
            const std::size_t last = std::min(starts, length > overlap ? length - overlap : 0);
            for (std::size_t i = 0; i < last; ++i) {
                const void *next = std::memchr(buffer + i, first_, last - i);
                if (next == nullptr) {
                    break;
                }
                i = static_cast<std::size_t>(static_cast<const std::uint8_t *>(next) - buffer);
                std::size_t k = 0;
                while (k < overlap &&
                       static_cast<std::uint8_t>(buffer[i + 1 + k] ^ kMask) == masked_[k]) {
                    ++k;
                }
                if (k == overlap) {
                    found.push_back(at + i);
                }
            }
            std::memset(buffer, 0, size);
        }
    }
    munmap(buffer, size);
    close(memory);
    return found;
}

}  // namespace testsupport
