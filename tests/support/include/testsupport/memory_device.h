// A `bv_device` over memory for the unit tests of everything that reads and
// writes a served volume (the filesystem layers, the bridge, the runtime's
// device calls): it counts every call, records every write, and fails on
// demand (the Nth call of a kind and every later one, a device that runs
// out of room, transfers that answer short).
#pragma once

#include "bridge/bridge.h"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace testsupport {

enum class DeviceCall { read, write, flush, prepare, count };

class MemoryDevice {
  public:
    explicit MemoryDevice(size_t size, bool read_only = false);
    explicit MemoryDevice(std::vector<uint8_t> contents, bool read_only = false);
    // The bytes of a file (an image made by a mkfs tool), and back.
    static std::vector<uint8_t> load(const std::string &path);
    void save(const std::string &path) const;
    MemoryDevice(const MemoryDevice &) = delete;
    MemoryDevice &operator=(const MemoryDevice &) = delete;

    // Every call of `call` from the `nth` one on (1-based, counted since the
    // device was made; 0 means the next call) fails with -`code` until heal.
    void fail(DeviceCall call, int code, int nth = 0);
    void heal(DeviceCall call);
    // How often `call` was made, the failed calls included.
    int calls(DeviceCall call) const { return calls_[index(call)]; }

    struct Transfer {
        uint64_t offset;
        uint64_t length;
        bool operator==(const Transfer &) const = default;
    };

    // The record handed to the code under test; its context is this object.
    bv_device device{};
    // The device's contents. A read past their end answers short; a write
    // past it extends them.
    std::vector<uint8_t> bytes;
    // The contents as the last completed flush left them (the contents the
    // device was made with until then): what a power cut would keep.
    std::vector<uint8_t> durable;
    // Every read and every write call as asked, failed ones included.
    std::vector<Transfer> reads;
    std::vector<Transfer> writes;
    // Reads and writes answer this many bytes fewer than asked (never below
    // one byte).
    uint64_t short_by = 0;
    // Bytes that writes may still store; a write past them stores what fits
    // and answers the short count (0 once nothing fits).
    uint64_t write_budget = UINT64_MAX;
    // The status of the last finish call.
    int finish_status = 0;
    int finishes = 0;

  private:
    static size_t index(DeviceCall call) { return static_cast<size_t>(call); }
    // 0, or the code the call fails with; counts the call.
    int next_call(DeviceCall call);
    void fill_record(bool read_only);

    static constexpr size_t kCalls = static_cast<size_t>(DeviceCall::count);
    int calls_[kCalls] = {};
    int fail_from_[kCalls] = {};  // 0: never
    int fail_code_[kCalls] = {};
};

inline void PrintTo(const MemoryDevice::Transfer &transfer, std::ostream *out) {
    *out << "{" << transfer.offset << ", " << transfer.length << "}";
}

}  // namespace testsupport
