/* The configuration libexfat's configure step would write for Debian 12 on
   x86_64 with glibc. */
#pragma once

#define PACKAGE "exfat"
#define VERSION "1.3.0+git20220115"
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#ifndef _DEFAULT_SOURCE
#define _DEFAULT_SOURCE 1
#endif
