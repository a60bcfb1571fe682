// The engine's process set-up and the verbs that run without a container.
#pragma once

#include "platform/devices.h"

// Hardening of the verbs that touch a container: file-creation mask 077,
// SIGPIPE and SIGXFSZ ignored, core dumps off (soft and hard limit 0).
// 0, or -1 when the core-dump limit could not be set.
int engine_harden();

// "creation-options": the default cipher and every cipher a new container may use.
int verb_creation_options();

// "devices": the removable disks that "image" can capture. Exit status 0, or
// 1 when the listing failed (the line is still completed).
int verb_devices();

// The disks that "devices" lists and "image" accepts: the system's removable
// disks, and loop devices too in test builds.
bv_device_scope engine_device_scope();
