// The memory device's calls, counters and faults.
#include "testsupport/memory_device.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace testsupport {

namespace {

// Presents a byte vector as a device record of callbacks whose context is the MemoryDevice, so the
// object must stay at its address while the record is in use. Reads, writes, flushes and prepares
// pass through next_call, which counts them and injects the faults set by fail. Writes change only
// bytes; a successful flush copies bytes to durable, which thus holds what had been flushed.
MemoryDevice *self(void *context) {
    return static_cast<MemoryDevice *>(context);
}

}  // namespace

// The initial contents count as already flushed.
MemoryDevice::MemoryDevice(size_t size, bool read_only) : bytes(size), durable(bytes) {
    fill_record(read_only);
}

MemoryDevice::MemoryDevice(std::vector<uint8_t> contents, bool read_only)
    : bytes(std::move(contents)), durable(bytes) {
    fill_record(read_only);
}

std::vector<uint8_t> MemoryDevice::load(const std::string &path) {
    // Opened at the end, so that tellg gives the size.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::vector<uint8_t> contents(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(contents.data()),
            static_cast<std::streamsize>(contents.size()));
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return contents;
}

// Saves bytes, not durable, so writes that were never flushed are included.
void MemoryDevice::save(const std::string &path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

// A positive nth is a call number counted from construction; otherwise the fault starts at the
// next call. After 3 reads, nth 0 makes read 4 and those after it fail, until heal.
void MemoryDevice::fail(DeviceCall call, int code, int nth) {
    fail_from_[index(call)] = nth > 0 ? nth : calls_[index(call)] + 1;
    fail_code_[index(call)] = code;
}

void MemoryDevice::heal(DeviceCall call) {
    // Zero means no fault; the call counter keeps running.
    fail_from_[index(call)] = 0;
}

int MemoryDevice::next_call(DeviceCall call) {
    int number = ++calls_[index(call)];
    int from = fail_from_[index(call)];
    return from != 0 && number >= from ? fail_code_[index(call)] : 0;
}

void MemoryDevice::fill_record(bool read_only) {
    device.context = this;
    device.size = static_cast<int64_t>(bytes.size());
    device.read_only = read_only ? 1 : 0;
    device.store_healthy = 1;
    device.read = [](void *context, void *buffer, uint64_t length, uint64_t offset) -> int64_t {
        MemoryDevice *memory = self(context);
        // Logged before the fault check, so failed requests are listed too.
        memory->reads.push_back({offset, length});
        if (int code = memory->next_call(DeviceCall::read); code != 0) {
            return -code;
        }
        uint64_t size = memory->bytes.size();
        // With 100 bytes, a read of 20 at offset 90 gets 10, and one at 100 gets 0.
        uint64_t count = offset >= size ? 0 : std::min(length, size - offset);
        // Shortening leaves at least one byte, so a caller that loops still advances: 10 bytes
        // with short_by 50 become 1.
        if (count > 1 && memory->short_by > 0) {
            count -= std::min(memory->short_by, count - 1);
        }
        std::memcpy(buffer, memory->bytes.data() + (count > 0 ? offset : 0), count);
        return static_cast<int64_t>(count);
    };
    device.write = [](void *context, const void *buffer, uint64_t length,
                      uint64_t offset) -> int64_t {
        MemoryDevice *memory = self(context);
        memory->writes.push_back({offset, length});
        if (int code = memory->next_call(DeviceCall::write); code != 0) {
            return -code;
        }
        // Once the budget is used up, writes return 0 instead of an error.
        uint64_t count = std::min(length, memory->write_budget);
        if (count > 1 && memory->short_by > 0) {
            count -= std::min(memory->short_by, count - 1);
        }
        memory->write_budget -= count;
        if (offset + count > memory->bytes.size()) {
            memory->bytes.resize(offset + count);
        }
        std::memcpy(memory->bytes.data() + offset, buffer, count);
        return static_cast<int64_t>(count);
    };
    device.flush = [](void *context) {
        MemoryDevice *memory = self(context);
        const int failure = memory->next_call(DeviceCall::flush);
        // A failed flush leaves durable as the last successful one made it.
        if (failure == 0) {
            memory->durable = memory->bytes;
        }
        return -failure;
    };
    device.prepare = [](void *context, uint64_t) {
        return -self(context)->next_call(DeviceCall::prepare);
    };
    device.health = nullptr;
    device.finish = [](void *context, int status) {
        MemoryDevice *memory = self(context);
        ++memory->finishes;
        memory->finish_status = status;
        return status;
    };
}

}  // namespace testsupport
