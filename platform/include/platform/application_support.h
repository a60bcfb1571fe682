// The per-user directory in which applications keep their data.
#pragma once

#include <cstddef>

// The user's application data directory without a trailing slash: the home
// directory of the effective user from the password database (never from the
// environment) followed by "/.local/share", the XDG default. Neither created
// nor checked here. 0, or -XQM_ENOENT when the user has no home directory,
// -XQM_ENAMETOOLONG when the text does not fit `size`.
int bv_application_support_dir(char *out, size_t size) noexcept;
