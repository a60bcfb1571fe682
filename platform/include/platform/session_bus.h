// The D-Bus session bus of the user's desktop session, on which the keyring
// (the Secret Service) answers.
//
// The mount service runs detached from every desktop session, with a fixed
// environment, so it cannot find the bus the way a desktop program does. The
// client that starts it hands it the address that its own session announces,
// as announced, and the service checks that address before it connects (and
// can say why it did not take it). Only a bus
// that provably belongs to the user is accepted: a socket file owned by the
// effective user, reached through folders that nobody else can change, so
// that the path still leads to the checked socket when the D-Bus library
// connects by it. An abstract socket has no owner to check and is refused,
// as is every address form that names something other than one socket file.
//
// The environment is read here (and, for GLib's sake, by the credential
// store): a session bus started by the desktop session (dbus-launch,
// dbus-run-session) is announced nowhere but in the DBUS_SESSION_BUS_ADDRESS
// variable that D-Bus gives the session's processes. Nothing else of the
// environment is used.
//
// The functions return 0 or a negative project code (platform/errors.h):
//   -XQM_ENOENT        no bus of the user is known
//   -XQM_EINVAL        (check only) an address that is not one accepted here
//   -XQM_EACCES        (check only) the socket, or a folder on its path, is not
//                      the user's or could be changed by others
//   -XQM_ENAMETOOLONG  `size` is too small for the address
#pragma once

#include <cstddef>

// Longest address these functions write, with its terminating zero byte.
#define BV_SESSION_BUS_ADDRESS_MAX 512

// Checks one D-Bus address as a session would announce it ("unix:path=...",
// several addresses separated by ";" tried in order). An entry is accepted
// when it is a "unix:" address with one "path=" key (and at most a "guid="
// of 32 hexadecimal digits), its path absolute and without "..", the file
// there a socket (not a link) owned by the effective user, and every folder
// on the path, from the root down, a directory (not a link) owned by the
// user or the superuser that others cannot write unless it is sticky.
// The first accepted entry is written to `out` rebuilt from its checked
// parts: "unix:path=<escaped path>[,guid=<guid>]".
int bv_session_bus_check(const char *address, char *out, size_t size) noexcept;

// The address the session announces (DBUS_SESSION_BUS_ADDRESS) as it is,
// unchecked, or null when it announces none: what a client hands over to the
// service it starts, which checks it itself.
const char *bv_session_bus_announced() noexcept;

// The user's session bus: DBUS_SESSION_BUS_ADDRESS when
// bv_session_bus_check() accepts it, else the bus socket "bus" of the
// user's private runtime folder /run/user/<uid> (a directory of the user
// with mode 0700) when it passes the same checks; -XQM_ENOENT otherwise.
// With `refused`, what became of the announced address: 0 when none was
// announced or it was taken, else bv_session_bus_check()'s code for it.
int bv_session_bus_address(char *out, size_t size, int *refused = nullptr) noexcept;

// Makes the bus bv_session_bus_address() finds the one this process's D-Bus
// library (GLib, under libsecret) connects to: DBUS_SESSION_BUS_ADDRESS is
// set to it, or removed when there is none, so that nothing unchecked and no
// bus started on demand is ever used. Changes the environment: call it only
// at a program's start, while the process has one thread. 0, or the code of
// bv_session_bus_address() (the variable is then removed); `refused` as
// there.
int bv_session_bus_adopt(int *refused = nullptr) noexcept;
