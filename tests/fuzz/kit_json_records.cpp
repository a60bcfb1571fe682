// Fuzz target of the kit's strict JSON records: any text decodes or fails
// with the "decode" failure (never another exception), and whatever decodes
// encodes and decodes back to an equal record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quorlin/engine_records.h"
#include "quorlin/mount_preferences.h"
#include "quorlin/network_source.h"

namespace {

template <class T>
void roundTrip(const quorlin::Json &value) {
    try {
        const T record = T::fromJson(value);
        const std::string text = quorlin::json::dump(record.toJson());
        if (!(quorlin::json::decode<T>(text) == record)) {
            std::abort();
        }
    } catch (const quorlin::EngineFailure &failure) {
        // Decoding may fail; an encoded record may hold text that is not UTF-8.
        if (failure.code() != "decode" && failure.code() != "encode") {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    quorlin::Json value;
    try {
        value = quorlin::json::parse(text);
    } catch (const quorlin::EngineFailure &failure) {
        if (failure.code() != "decode") {
            std::abort();
        }
        return 0;
    }
    roundTrip<quorlin::ContainerInfo>(value);
    roundTrip<quorlin::EngineEvent>(value);
    roundTrip<quorlin::EngineFailure>(value);
    roundTrip<quorlin::CreationOptions>(value);
    roundTrip<quorlin::Response>(value);
    roundTrip<quorlin::ReplacementRecovery>(value);
    roundTrip<quorlin::MountPreferences>(value);
    roundTrip<quorlin::NetworkSource>(value);
    return 0;
}
