// Small helpers shared by the sources of the mount service.
#pragma once

#include <string>

#include "quorlin/engine_failure.h"
#include "quorlin/json.h"

namespace quorlin::service {

// A new random (version 4) UUID; throws "service" when the system's random
// source fails.
Uuid randomUuid();

// `directory` + "/" + `name`.
std::string join(const std::string &directory, const std::string &name);

// The platform's text for a Linux errno value, as an EngineFailure with
// `code`.
EngineFailure systemFailure(const std::string &code, int error);

}  // namespace quorlin::service
