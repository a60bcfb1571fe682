// The marks that a worker leaves on a local container while a write session
// is open, which the engine and the mount service look for afterwards: an
// extended attribute on the container and a marker file beside it, named by
// the container's path and this suffix.
#pragma once

inline constexpr char kWriteSessionAttribute[] = "org.brimvale.write-session";
inline constexpr char kWriteSessionSuffix[] = ".quorlin-write-session";
