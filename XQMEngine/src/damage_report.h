// The report of an export that wrote damaged ranges as zeros: what the
// ranges held (the files, folders and records of the image's filesystem), and
// the one road, in the order it works, from the image to a usable container.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "damage_map.h"

struct xqm_container;

// The ranges of such an export: the first ones listed, all of them counted.
struct exported_damage {
    std::vector<image_range> listed;
    uint64_t count = 0;
    uint64_t bytes = 0;
};

// The message of the export's error line. `image` is the published image,
// opened read-only, whose ranges the walk of its filesystem looks into; a
// walk that fails or runs past its time (or is cancelled through
// `cancellation`) leaves the message saying that the files could not be
// told, and never fails the export.
std::string damaged_export_message(xqm_container *source, int image, const exported_damage &damage,
                                   const volatile int *cancellation);
