// Linux errno <-> project error code translation, standing in for a platform
// whose errno values are the project codes themselves.
#include "platform/errors.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// Translates between Linux errno values and project codes and supplies a message for each code,
// all from one constant table. The table is indexed directly by project code, so its row order
// matters, while the way from errno to code is a search through it. Functions elsewhere return
// these codes negated, and the two lookups by code therefore accept either sign. Values without a
// counterpart become an input/output error in both directions.
struct ErrorRow {
    int code;
    // Zero marks a code without a Linux counterpart, except in the first row, where it means
    // success.
    int linux_errno;
    // Points to a string literal, so bv_strerror can hand it out without copying and the caller
    // must not free it.
    const char *text;
};

// Linux errno values of codes the kernel lacks are 0.
constexpr ErrorRow kErrors[] = {
    {0, 0, "Undefined error: 0"},
    {XQM_EPERM, EPERM, "Operation not permitted"},
    {XQM_ENOENT, ENOENT, "No such file or directory"},
    {XQM_ESRCH, ESRCH, "No such process"},
    {XQM_EINTR, EINTR, "Interrupted system call"},
    {XQM_EIO, EIO, "Input/output error"},
    {XQM_ENXIO, ENXIO, "Device not configured"},
    {XQM_E2BIG, E2BIG, "Argument list too long"},
    {XQM_ENOEXEC, ENOEXEC, "Exec format error"},
    {XQM_EBADF, EBADF, "Bad file descriptor"},
    {XQM_ECHILD, ECHILD, "No child processes"},
    {XQM_EDEADLK, EDEADLK, "Resource deadlock avoided"},
    {XQM_ENOMEM, ENOMEM, "Cannot allocate memory"},
    {XQM_EACCES, EACCES, "Permission denied"},
    {XQM_EFAULT, EFAULT, "Bad address"},
    {XQM_ENOTBLK, ENOTBLK, "Block device required"},
    {XQM_EBUSY, EBUSY, "Resource busy"},
    {XQM_EEXIST, EEXIST, "File exists"},
    {XQM_EXDEV, EXDEV, "Cross-device link"},
    {XQM_ENODEV, ENODEV, "Operation not supported by device"},
    {XQM_ENOTDIR, ENOTDIR, "Not a directory"},
    {XQM_EISDIR, EISDIR, "Is a directory"},
    {XQM_EINVAL, EINVAL, "Invalid argument"},
    {XQM_ENFILE, ENFILE, "Too many open files in system"},
    {XQM_EMFILE, EMFILE, "Too many open files"},
    {XQM_ENOTTY, ENOTTY, "Inappropriate ioctl for device"},
    {XQM_ETXTBSY, ETXTBSY, "Text file busy"},
    {XQM_EFBIG, EFBIG, "File too large"},
    {XQM_ENOSPC, ENOSPC, "No space left on device"},
    {XQM_ESPIPE, ESPIPE, "Illegal seek"},
    {XQM_EROFS, EROFS, "Read-only file system"},
    {XQM_EMLINK, EMLINK, "Too many links"},
    {XQM_EPIPE, EPIPE, "Broken pipe"},
    {XQM_EDOM, EDOM, "Numerical argument out of domain"},
    {XQM_ERANGE, ERANGE, "Result too large"},
    {XQM_EAGAIN, EAGAIN, "Resource temporarily unavailable"},
    {XQM_EINPROGRESS, EINPROGRESS, "Operation now in progress"},
    {XQM_EALREADY, EALREADY, "Operation already in progress"},
    {XQM_ENOTSOCK, ENOTSOCK, "Socket operation on non-socket"},
    {XQM_EDESTADDRREQ, EDESTADDRREQ, "Destination address required"},
    {XQM_EMSGSIZE, EMSGSIZE, "Message too long"},
    {XQM_EPROTOTYPE, EPROTOTYPE, "Protocol wrong type for socket"},
    {XQM_ENOPROTOOPT, ENOPROTOOPT, "Protocol not available"},
    {XQM_EPROTONOSUPPORT, EPROTONOSUPPORT, "Protocol not supported"},
    {XQM_ESOCKTNOSUPPORT, ESOCKTNOSUPPORT, "Socket type not supported"},
    {XQM_ENOTSUP, ENOTSUP, "Operation not supported"},
    {XQM_EPFNOSUPPORT, EPFNOSUPPORT, "Protocol family not supported"},
    {XQM_EAFNOSUPPORT, EAFNOSUPPORT, "Address family not supported by protocol family"},
    {XQM_EADDRINUSE, EADDRINUSE, "Address already in use"},
    {XQM_EADDRNOTAVAIL, EADDRNOTAVAIL, "Can't assign requested address"},
    {XQM_ENETDOWN, ENETDOWN, "Network is down"},
    {XQM_ENETUNREACH, ENETUNREACH, "Network is unreachable"},
    {XQM_ENETRESET, ENETRESET, "Network dropped connection on reset"},
    {XQM_ECONNABORTED, ECONNABORTED, "Software caused connection abort"},
    {XQM_ECONNRESET, ECONNRESET, "Connection reset by peer"},
    {XQM_ENOBUFS, ENOBUFS, "No buffer space available"},
    {XQM_EISCONN, EISCONN, "Socket is already connected"},
    {XQM_ENOTCONN, ENOTCONN, "Socket is not connected"},
    {XQM_ESHUTDOWN, ESHUTDOWN, "Can't send after socket shutdown"},
    {XQM_ETOOMANYREFS, ETOOMANYREFS, "Too many references: can't splice"},
    {XQM_ETIMEDOUT, ETIMEDOUT, "Operation timed out"},
    {XQM_ECONNREFUSED, ECONNREFUSED, "Connection refused"},
    {XQM_ELOOP, ELOOP, "Too many levels of symbolic links"},
    {XQM_ENAMETOOLONG, ENAMETOOLONG, "File name too long"},
    {XQM_EHOSTDOWN, EHOSTDOWN, "Host is down"},
    {XQM_EHOSTUNREACH, EHOSTUNREACH, "No route to host"},
    {XQM_ENOTEMPTY, ENOTEMPTY, "Directory not empty"},
    {XQM_EPROCLIM, 0, "Too many processes"},
    {XQM_EUSERS, EUSERS, "Too many users"},
    {XQM_EDQUOT, EDQUOT, "Disc quota exceeded"},
    {XQM_ESTALE, ESTALE, "Stale NFS file handle"},
    {XQM_EREMOTE, EREMOTE, "Too many levels of remote in path"},
    {XQM_EBADRPC, 0, "RPC struct is bad"},
    {XQM_ERPCMISMATCH, 0, "RPC version wrong"},
    {XQM_EPROGUNAVAIL, 0, "RPC prog. not avail"},
    {XQM_EPROGMISMATCH, 0, "Program version wrong"},
    {XQM_EPROCUNAVAIL, 0, "Bad procedure for program"},
    {XQM_ENOLCK, ENOLCK, "No locks available"},
    {XQM_ENOSYS, ENOSYS, "Function not implemented"},
    {XQM_EFTYPE, 0, "Inappropriate file type or format"},
    {XQM_EAUTH, 0, "Authentication error"},
    {XQM_ENEEDAUTH, 0, "Need authenticator"},
    {XQM_EPWROFF, 0, "Device power is off"},
    {XQM_EDEVERR, 0, "Device error"},
    {XQM_EOVERFLOW, EOVERFLOW, "Value too large to be stored in data type"},
    {XQM_EBADEXEC, 0, "Bad executable (or shared library)"},
    {XQM_EBADARCH, 0, "Bad CPU type in executable"},
    {XQM_ESHLIBVERS, 0, "Shared library version mismatch"},
    {XQM_EBADMACHO, 0, "Malformed Mach-o file"},
    {XQM_ECANCELED, ECANCELED, "Operation canceled"},
    {XQM_EIDRM, EIDRM, "Identifier removed"},
    {XQM_ENOMSG, ENOMSG, "No message of desired type"},
    {XQM_EILSEQ, EILSEQ, "Illegal byte sequence"},
    {XQM_ENOATTR, ENODATA, "Attribute not found"},
    {XQM_EBADMSG, EBADMSG, "Bad message"},
    {XQM_EMULTIHOP, EMULTIHOP, "EMULTIHOP (Reserved)"},
    {XQM_ENODATA, ENODATA, "No message available on STREAM"},
    {XQM_ENOLINK, ENOLINK, "ENOLINK (Reserved)"},
    {XQM_ENOSR, ENOSR, "No STREAM resources"},
    {XQM_ENOSTR, ENOSTR, "Not a STREAM"},
    {XQM_EPROTO, EPROTO, "Protocol error"},
    {XQM_ETIME, ETIME, "STREAM ioctl timeout"},
    {XQM_EOPNOTSUPP, EOPNOTSUPP, "Operation not supported on socket"},
    {XQM_ENOPOLICY, 0, "Policy not found"},
    {XQM_ENOTRECOVERABLE, ENOTRECOVERABLE, "State not recoverable"},
    {XQM_EOWNERDEAD, EOWNERDEAD, "Previous owner died"},
    {XQM_EQFULL, 0, "Interface output queue is full"},
};

// Lookups use the code as the index, so there must be one row for each value from 0 to XQM_ELAST.
// This checks the count only: two swapped rows would still compile and give wrong answers, so a
// new row must go at the position equal to its code.
static_assert(sizeof(kErrors) / sizeof(kErrors[0]) == XQM_ELAST + 1);

}  // namespace

// Takes a positive errno and returns a positive project code; callers that report failure negate
// it.
int bv_error_from_errno(int linux_errno) noexcept {
    // Zero is settled before the search because it also fills the rows of codes that Linux lacks.
    if (linux_errno == 0) {
        return 0;
    }
    // ENOTSUP == EOPNOTSUPP and ENOATTR == ENODATA on Linux: the first row wins,
    // which is ENOTSUP (45) and ENODATA (96), the meanings callers expect.
    if (linux_errno == ENOTSUP) {
        return XQM_ENOTSUP;
    }
    // The table lists XQM_ENOATTR before XQM_ENODATA with the same errno, so the search alone
    // would return XQM_ENOATTR. This test must stay ahead of the loop.
    if (linux_errno == ENODATA) {
        return XQM_ENODATA;
    }
    for (const ErrorRow &row : kErrors) {
        if (row.linux_errno == linux_errno) {
            return row.code;
        }
    }
    // An errno outside the table, including a negative one, still has to be an error and never 0,
    // so it becomes the general input/output code.
    return XQM_EIO;
}

// Reads errno as it stands, so call it directly after the failed call, before a close or other
// cleanup can overwrite it. If errno is 0 the result is 0, which a caller would take for success.
int bv_last_error() noexcept {
    return bv_error_from_errno(errno);
}

// Accepts a code as returned, negative, or as a plain constant, and gives a positive errno. The
// trip there and back is not exact: XQM_ENOATTR becomes ENODATA, which bv_error_from_errno turns
// into XQM_ENODATA.
int bv_error_to_errno(int code) noexcept {
    code = std::abs(code);
    if (code == 0) {
        return 0;
    }
    // The range test must come first, as it guards the table access beside it. A code with no
    // Linux errno, such as XQM_EFTYPE, ends as EIO instead of 0, which would read as success.
    if (code > XQM_ELAST || kErrors[code].linux_errno == 0) {
        return EIO;
    }
    return kErrors[code].linux_errno;
}

// Known codes return the table's constant text, with 0 giving "Undefined error: 0"; the result is
// never null.
const char *bv_strerror(int code) noexcept {
    code = std::abs(code);
    if (code > XQM_ELAST) {
        // Each thread has its own buffer, so threads do not overwrite each other's text. Within a
        // thread the next unknown code replaces it, so copy the message if it must last. The fixed
        // words take 15 characters and an int at most 10 digits, which fits in 32 bytes with the
        // terminator.
        static thread_local char unknown[32];
        std::snprintf(unknown, sizeof unknown, "Unknown error: %d", code);
        return unknown;
    }
    return kErrors[code].text;
}
