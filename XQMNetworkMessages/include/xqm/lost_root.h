// The texts of a guest volume whose root folder is lost, which the mount
// service, the mount workers and the engine's repair word alike: no file or
// folder on the volume can be found by its path, what still may find them,
// and where the container came from.
#pragma once

#include <string>
#include <string_view>

// How the root folder was found: a read of it failed (the container's data
// there is lost or damaged), or it reads as blank (zeros, as an image
// exported with damaged ranges as zeros leaves a root folder that lay in
// them).
enum class bv_lost_root : unsigned char { unreadable, blank };

// `opening` is the sentence's start ("This exFAT volume cannot be mounted"),
// which the text goes on from with a colon; `ntfs` chooses NTFS's text,
// whose files keep records of their own that Windows' checker may find, over
// exFAT's.
std::string bv_lost_root_text(std::string_view opening, bool ntfs, bv_lost_root how);
