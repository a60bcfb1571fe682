// The filesystem processes the mount tests run, one row per kind of mount of
// the kit's table (quorlin/mount_backend.h) that has a filesystem process of
// its own: the program, the tools that make and check its images, how its
// images show a volume in use, and the traits that select the cases only
// some filesystems support. Each filesystem's folder registers the tests' own
// knowledge of it in filesystems/<folder>/tests/filesystem_row.cpp, which the
// mount tests' build compiles into this table.
#pragma once

#include "quorlin/mount_backend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mounttest {

struct FilesystemRow {
    quorlin::MountBackendKind kind;
    // From the kit's row: the name of the kind of mount, and its worker's
    // program followed by "-filesystem".
    const char *backend;
    const char *program;
    // The rest is the tests' own knowledge of the filesystem.
    const char *subtype;  // the mount table's "fuse.<subtype>"
    // Makes an image of `megabytes` (mode 0600). Fails the test on error.
    void (*make_image)(const std::string &path, int megabytes);
    // The checker's exit status (0: nothing to mend), its output in `output`.
    int (*check)(const std::string &image, std::string *output);
    // Whether the image says a writer has it in use (not closed cleanly),
    // and marking it so as a writer that never finished would.
    bool (*in_use)(const std::string &image);
    void (*mark_in_use)(const std::string &image);
    // What the root of a fresh volume lists besides "." and "..".
    std::vector<std::string> fresh_root;

    // Traits.
    bool refuses_in_use;  // a volume marked in use is refused for writing, served read-only
    bool guest_mode;      // serves a disk image's volume read-only as its guest driver
    // Keeps extended attributes in a "._NAME" sidecar file beside the entry,
    // which directory listings show.
    bool sidecar_attributes;
    // Its own cases already write thousands of files and a large one, so the
    // shared workload runs at a small size on it.
    bool own_scale_workload;
};

// Registers one filesystem's row from its file of filesystems/<folder>/tests/:
// the kind and the tests' own knowledge (backend and program are left empty;
// they come from the kit's row). Defined once per filesystem, at namespace
// scope, before the tests start.
struct FilesystemRowRegistration {
    explicit FilesystemRowRegistration(const FilesystemRow &traits);
};

// The rows whose kind of mount the kit's table gives a filesystem process, in
// the table's order, or those of them with `trait` set.
std::vector<const FilesystemRow *> filesystem_rows(bool FilesystemRow::*trait = nullptr);

// The row of one kind, for the cases of what only its format does (the
// kind's own file of the suite); none when the kit's table gives that kind
// no filesystem process.
std::vector<const FilesystemRow *> filesystem_rows_of(quorlin::MountBackendKind kind);

// The backend's name as the name of a parameterised case.
std::string row_name(const testing::TestParamInfo<const FilesystemRow *> &info);

}  // namespace mounttest
