// The ports' destructors, defined once here so that their vtables are.
#include "quorlin_app/ports.h"

namespace quorlin::app {

FileChooser::~FileChooser() = default;

}  // namespace quorlin::app
