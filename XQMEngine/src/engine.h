// The engine's process set-up and the disks its imaging may read.
#pragma once

#include "platform/devices.h"

// Hardening of the verbs that touch a container: file-creation mask 077,
// SIGPIPE and SIGXFSZ ignored, core dumps off (soft and hard limit 0).
// 0, or -1 when the core-dump limit could not be set.
int engine_harden();

// The disks that "devices" lists and "image" accepts: the system's removable
// disks, and loop devices too in test builds.
bv_device_scope engine_device_scope();
