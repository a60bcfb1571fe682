// Per-user directories the design takes from the system.
#pragma once

#include <cstddef>

// The per-user temporary directory, ending with "/" as the system reports it
// on the design's platform: "/run/user/<uid>/" when that exists, is a
// directory (not a link) owned by the effective user with mode 0700;
// otherwise "/tmp/brimvale-<uid>/", created with mode 0700 when missing and
// then required to be such a directory. No environment variable is read.
// 0, or a negative project code (-XQM_EACCES for a directory that is not
// private, -XQM_ENAMETOOLONG when `size` is too small).
int bv_user_temp_dir(char *out, size_t size) noexcept;

// The file manager's list of sidebar bookmarks: the GTK bookmarks file
// "<home>/.config/gtk-3.0/bookmarks", the home folder taken from the user
// database for the effective user (never from the environment). 0, or a
// negative project code (-XQM_ENOENT when the user has no home folder,
// -XQM_ENAMETOOLONG when `size` is too small).
int bv_sidebar_bookmarks_path(char *out, size_t size) noexcept;
