// Small helpers shared by the sources of the mount service.
#pragma once

#include <string>

#include "quorlin/json.h"

namespace quorlin::service {

// A new random (version 4) UUID; throws "service" when the system's random
// source fails.
Uuid randomUuid();

// `directory` + "/" + `name`.
std::string join(const std::string &directory, const std::string &name);

}  // namespace quorlin::service
