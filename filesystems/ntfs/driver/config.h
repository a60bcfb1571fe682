/* What ntfs-3g's driver file expects from its configure step on this system
 * (Debian 12, x86_64, glibc), in place of the generated config.h. The
 * library's options match Debian's build of libntfs-3g (POSIX ACLs and
 * extended-attribute mappings on), since they change the layout of structures
 * the driver shares with the library. Reparse-point plugins stay off: this
 * process loads no code from elsewhere and never writes reparse points. */
#ifndef BV_NTFS_DRIVER_CONFIG_H
#define BV_NTFS_DRIVER_CONFIG_H

#define HAVE_ERRNO_H 1
#define HAVE_FCNTL_H 1
#define HAVE_LIMITS_H 1
#define HAVE_LOCALE_H 1
#define HAVE_STDIO_H 1
#define HAVE_STDLIB_H 1
#define HAVE_STRING_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_UNISTD_H 1
#define HAVE_CLOCK_GETTIME 1
#define HAVE_DAEMON 1
#define HAVE_FFS 1
#define HAVE_GETTIMEOFDAY 1
#define HAVE_REALPATH 1
#define HAVE_SETXATTR 1
#define HAVE_STRSEP 1
#define HAVE_STRUCT_STAT_ST_ATIM 1
#define HAVE_UTIMENSAT 1
#define MAJOR_IN_SYSMACROS 1

#define POSIXACLS 1
#define XATTR_MAPPINGS 1
#define DISABLE_PLUGINS 1

#endif
