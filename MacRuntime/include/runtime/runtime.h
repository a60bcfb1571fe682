// Runtime primitives shared by the app, the tool, the service, the workers,
// the filesystem processes and the guard: private local sockets with framing
// and same-user peer checks, socket naming, process identity, the mount
// root, daemonising and the trusted-root-path test.
//
// POSIX convention: failures return -1 (or 0, or no buffer) and set errno to
// a Linux errno value. Callers that store or send such a value translate it
// with bv_error_from_errno() first.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Longest effective socket path in bytes, so that every path also fits the
// 104-byte address field of the design's platform with its zero byte.
#define XQM_SOCKET_PATH_MAX 103
// Largest payload of one socket frame.
#define XQM_FRAME_MAX 65536u

// The effective path of a socket name: the name itself when it is at most
// 103 bytes long, else "<per-user temp dir>.bv/<32 hex digits>" from SHA-256
// of the name's resolved directory, "/" and its base name, so that both ends
// agree without coordinating. 0 or -1 (ENAMETOOLONG, EINVAL, EACCES for a
// short-name directory that is not private, or the errno of the failed call).
int xqm_socket_name(const char *name, char *out, size_t size);

// A listening stream socket at the effective path (mode 0600, backlog 16);
// an existing file at the path makes it fail. Descriptor or -1.
int xqm_socket_listen(const char *name);

// A connected socket whose peer is the effective user (EACCES otherwise),
// with 240-second send and receive time-outs. Descriptor or -1 (ENOENT for a
// missing socket, ECONNREFUSED when nobody listens).
int xqm_socket_connect(const char *name);

// The next connection of a listening socket, refused with EACCES unless its
// peer is the effective user; 5-second send and receive time-outs.
int xqm_socket_accept(int listener);

// One frame: a 4-byte big-endian length and the payload. A payload above
// 65536 bytes fails with EMSGSIZE before anything is written. 0 or -1.
int xqm_socket_send(int fd, const void *payload, uint32_t length);

// Reads one frame of 1 to 65536 bytes into a new buffer that the caller
// releases with free() (after wiping it when it holds a secret). The
// announced length is stored in *length even when it is refused (EMSGSIZE).
// NULL at end of input, on a read error or time-out; a partly read payload
// is zeroed before it is released.
void *xqm_socket_receive(int fd, uint32_t *length);

// Removes the socket at the effective path, only when it is a socket owned
// by the effective user (EACCES otherwise, nothing removed). 0 or -1.
int xqm_socket_remove(const char *name);

// The start time of a live, non-zombie process of the effective user, in
// microseconds since boot; with the pid it identifies the process across pid
// reuse. 0 for a zombie, another user's process or no process.
uint64_t xqm_process_start(int32_t pid);

// 1 when the process belongs to the effective user and is stopped, else 0.
int xqm_process_stopped(int32_t pid);

// "<real path of the per-user temporary directory>/Brimvale"; neither
// created nor checked here. 0 or -1.
int xqm_mount_root(char *out, size_t size);

// Detaches into a daemon: fork (the parent exits 0), setsid, fork again
// (that parent exits 0), working directory "/", standard streams on
// /dev/null. 0 in the daemon, -1 in whichever process a step failed. The
// file-creation mask is left alone.
int xqm_background(void);

// 1 when the path and every directory above it, both as given and resolved,
// is owned by the superuser and writable by nobody else (permission bits and
// extended ACLs); else 0.
int xqm_trusted_root_path(const char *path);
