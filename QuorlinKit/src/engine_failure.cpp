// JSON form of the kit's error type.
#include "quorlin/engine_failure.h"

#include "quorlin/json.h"

namespace quorlin {

EngineFailure EngineFailure::fromJson(const Json &value) {
    json::ObjectReader r(value);
    return EngineFailure(r.required<std::string>("code"), r.required<std::string>("message"));
}

Json EngineFailure::toJson() const {
    json::ObjectWriter w;
    w.required("code", code_);
    w.required("message", message_);
    return w.take();
}

}  // namespace quorlin
