// libexfat's header for C++: its compiler header insists on a C compiler, so
// the few macros it provides are given here instead, and every declaration
// gets C linkage.
#pragma once

#define COMPILER_H_INCLUDED
#define PRINTF __attribute__((format(printf, 1, 2)))
#define NORETURN __attribute__((noreturn))
#define PACKED __attribute__((packed))
#define UNUSED __attribute__((unused))
#define STATIC_ASSERT(cond) static_assert(cond, #cond)

extern "C" {
#include <exfat.h>
}
