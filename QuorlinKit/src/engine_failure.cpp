// JSON form of the kit's error type.
#include "quorlin/engine_failure.h"

#include "quorlin/json.h"
#include "xqm/event_lines.h"

namespace quorlin {

ImageRange ImageRange::fromJson(const Json &value) {
    json::ObjectReader r(value);
    return ImageRange{r.required<std::uint64_t>(BV_EVENT_KEY_OFFSET),
                      r.required<std::uint64_t>(BV_EVENT_KEY_LENGTH)};
}

Json ImageRange::toJson() const {
    json::ObjectWriter w;
    w.required(BV_EVENT_KEY_OFFSET, offset);
    w.required(BV_EVENT_KEY_LENGTH, length);
    return w.take();
}

EngineFailure EngineFailure::fromJson(const Json &value) {
    json::ObjectReader r(value);
    Details details;
    // A missing list and an empty one both become an empty vector, so a failure that toJson()
    // wrote without ranges can be read back.
    details.damagedRanges = r.optional<std::vector<ImageRange>>(BV_EVENT_KEY_DAMAGED_RANGES)
                                .value_or(std::vector<ImageRange>{});
    return EngineFailure(r.required<std::string>("code"), r.required<std::string>("message"),
                         std::move(details));
}

// Of the details, the damaged ranges are written but the destination mark is not, so a failure
// rebuilt by fromJson() does not carry it.
Json EngineFailure::toJson() const {
    json::ObjectWriter w;
    w.required("code", code_);
    w.required("message", message_);
    // The key is left out when there are no ranges, which fromJson() accepts, as it reads the key
    // as optional.
    if (!details_.damagedRanges.empty()) {
        w.required(BV_EVENT_KEY_DAMAGED_RANGES, details_.damagedRanges);
    }
    return w.take();
}

}  // namespace quorlin
