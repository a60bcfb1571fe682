// Unnamed work files: decrypted data that must never have a name on disk.
#pragma once

// Creates an unnamed regular file (O_TMPFILE, mode 0600) in `directory` and
// opens it a second time read-only. 0 with both descriptors (close-on-exec), or
// -1 with errno (EOPNOTSUPP where the filesystem has no unnamed files); nothing
// is left open on failure.
int xqm_platform_anonymous_pair(int directory, int *read_write, int *read_only) noexcept;
