// Per-user directories the design takes from the system.
#pragma once

#include <cstddef>

// The longest per-user temporary directory, with its final "/": sockets
// whose own path is too long live in its ".bv" folder under 32-character
// names, and such a path ("<dir>.bv/<32 hex digits>") must stay within the
// 103 bytes of a socket address.
#define BV_USER_TEMP_DIR_MAX 67

// The per-user temporary directory, ending with "/" as the system reports it
// on the design's platform: "/run/user/<uid>/" when that exists, is a
// directory (not a link) owned by the effective user with mode 0700;
// otherwise "<home>/.cache/brimvale-run/", the home folder taken from the
// user database (never from the environment), the cache folder created with
// mode 0700 when missing and required to be a folder that only the user (or
// the superuser) owns and others cannot write, the runtime folder created
// with mode 0700 when missing and then required to be such a directory. Nothing under a shared
// folder such as /tmp is used: another user could take any name there first. No environment
// variable is read. 0, or a negative project code: -XQM_EACCES for a directory that is not private,
// -XQM_ENOENT when the user has no home folder, -XQM_ENAMETOOLONG when the directory is longer than
// BV_USER_TEMP_DIR_MAX or `size` is too small, or the code of a folder that could not be created.
int bv_user_temp_dir(char *out, size_t size) noexcept;

// bv_user_temp_dir(), and on failure one or two sentences for the user in
// `problem` (when not null) that name the folder and what is wrong with it.
int bv_user_temp_dir_checked(char *out, size_t size, char *problem, size_t problem_size) noexcept;

// Every place the per-user temporary directory of the effective user has
// had on this platform, each ending with "/": "/run/user/<uid>/" and
// "<home>/.cache/brimvale-run/", where bv_user_temp_dir() looks now, then
// "<home>/.cache/brimvale/run/" and "/tmp/brimvale-<uid>/", where earlier
// builds kept it, so that what those left behind can be recognised. Nothing
// is created or checked: what lies at these places may not be the user's.
// The home places are left out when the user has no home folder. `callback`
// is called once per place in this order and returns 0 to go on; 0, a
// negative project code, or the first non-zero result of `callback`.
int bv_user_temp_dir_places(int (*callback)(const char *place, void *context),
                            void *context) noexcept;

// Points a desktop toolkit's runtime folder (XDG_RUNTIME_DIR) at the
// per-user temporary directory (without its final "/") when the session names
// none: Qt would otherwise make "/tmp/runtime-<user>", a name under a shared
// folder. Called before the toolkit starts, while the process has one thread.
// XDG_RUNTIME_DIR is the one variable read, as the setting being made; a
// value the session set (a non-empty one) is kept. 0 (also when the variable
// was kept), or the code of bv_user_temp_dir() or of the failed setenv.
int bv_toolkit_runtime_dir(void) noexcept;

// Whether `path` is a private directory of the effective user: a directory,
// not a symbolic link, owned by the effective user, with mode 0700. 0 when it
// is; -XQM_ENOENT when nothing is there; -XQM_EACCES when it is something
// else, with sentences in `problem` (when not null) that name the path and
// say what is wrong (its owner, its mode, a link, not a directory); another
// negative code when it cannot be examined, also described.
int bv_private_directory_check(const char *path, char *problem, size_t problem_size) noexcept;

// The file manager's list of sidebar bookmarks: the GTK bookmarks file
// "<home>/.config/gtk-3.0/bookmarks", the home folder taken from the user
// database for the effective user (never from the environment). 0, or a
// negative project code (-XQM_ENOENT when the user has no home folder,
// -XQM_ENAMETOOLONG when `size` is too small).
int bv_sidebar_bookmarks_path(char *out, size_t size) noexcept;
