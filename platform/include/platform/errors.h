// The project's error codes: fixed values in the numbering the container
// formats, event lines and stored records were designed with (BSD/macOS errno).
// Linux numbers differ above 34 and merge some codes that these keep apart
// (ENOTSUP/EOPNOTSUPP, ENOATTR/ENODATA), so no raw Linux errno may cross a
// process boundary or be stored: translate with bv_error_from_errno().
//
// The C-style modules return 0 (or a count) on success and the negative of one
// of these codes on failure. Comments name the code (-XQM_ESTALE), never its
// number.
#pragma once

enum bv_error_code : int {
    XQM_EPERM = 1,
    XQM_ENOENT = 2,
    XQM_ESRCH = 3,
    XQM_EINTR = 4,
    XQM_EIO = 5,
    XQM_ENXIO = 6,
    XQM_E2BIG = 7,
    XQM_ENOEXEC = 8,
    XQM_EBADF = 9,
    XQM_ECHILD = 10,
    XQM_EDEADLK = 11,
    XQM_ENOMEM = 12,
    XQM_EACCES = 13,
    XQM_EFAULT = 14,
    XQM_ENOTBLK = 15,
    XQM_EBUSY = 16,
    XQM_EEXIST = 17,
    XQM_EXDEV = 18,
    XQM_ENODEV = 19,
    XQM_ENOTDIR = 20,
    XQM_EISDIR = 21,
    XQM_EINVAL = 22,
    XQM_ENFILE = 23,
    XQM_EMFILE = 24,
    XQM_ENOTTY = 25,
    XQM_ETXTBSY = 26,
    XQM_EFBIG = 27,
    XQM_ENOSPC = 28,
    XQM_ESPIPE = 29,
    XQM_EROFS = 30,
    XQM_EMLINK = 31,
    XQM_EPIPE = 32,
    XQM_EDOM = 33,
    XQM_ERANGE = 34,
    XQM_EAGAIN = 35,
    XQM_EINPROGRESS = 36,
    XQM_EALREADY = 37,
    XQM_ENOTSOCK = 38,
    XQM_EDESTADDRREQ = 39,
    XQM_EMSGSIZE = 40,
    XQM_EPROTOTYPE = 41,
    XQM_ENOPROTOOPT = 42,
    XQM_EPROTONOSUPPORT = 43,
    XQM_ESOCKTNOSUPPORT = 44,
    XQM_ENOTSUP = 45,
    XQM_EPFNOSUPPORT = 46,
    XQM_EAFNOSUPPORT = 47,
    XQM_EADDRINUSE = 48,
    XQM_EADDRNOTAVAIL = 49,
    XQM_ENETDOWN = 50,
    XQM_ENETUNREACH = 51,
    XQM_ENETRESET = 52,
    XQM_ECONNABORTED = 53,
    XQM_ECONNRESET = 54,
    XQM_ENOBUFS = 55,
    XQM_EISCONN = 56,
    XQM_ENOTCONN = 57,
    XQM_ESHUTDOWN = 58,
    XQM_ETOOMANYREFS = 59,
    XQM_ETIMEDOUT = 60,
    XQM_ECONNREFUSED = 61,
    XQM_ELOOP = 62,
    XQM_ENAMETOOLONG = 63,
    XQM_EHOSTDOWN = 64,
    XQM_EHOSTUNREACH = 65,
    XQM_ENOTEMPTY = 66,
    XQM_EPROCLIM = 67,
    XQM_EUSERS = 68,
    XQM_EDQUOT = 69,
    XQM_ESTALE = 70,
    XQM_EREMOTE = 71,
    XQM_EBADRPC = 72,
    XQM_ERPCMISMATCH = 73,
    XQM_EPROGUNAVAIL = 74,
    XQM_EPROGMISMATCH = 75,
    XQM_EPROCUNAVAIL = 76,
    XQM_ENOLCK = 77,
    XQM_ENOSYS = 78,
    XQM_EFTYPE = 79,
    XQM_EAUTH = 80,
    XQM_ENEEDAUTH = 81,
    XQM_EPWROFF = 82,
    XQM_EDEVERR = 83,
    XQM_EOVERFLOW = 84,
    XQM_EBADEXEC = 85,
    XQM_EBADARCH = 86,
    XQM_ESHLIBVERS = 87,
    XQM_EBADMACHO = 88,
    XQM_ECANCELED = 89,
    XQM_EIDRM = 90,
    XQM_ENOMSG = 91,
    XQM_EILSEQ = 92,
    XQM_ENOATTR = 93,
    XQM_EBADMSG = 94,
    XQM_EMULTIHOP = 95,
    XQM_ENODATA = 96,
    XQM_ENOLINK = 97,
    XQM_ENOSR = 98,
    XQM_ENOSTR = 99,
    XQM_EPROTO = 100,
    XQM_ETIME = 101,
    XQM_EOPNOTSUPP = 102,
    XQM_ENOPOLICY = 103,
    XQM_ENOTRECOVERABLE = 104,
    XQM_EOWNERDEAD = 105,
    XQM_EQFULL = 106,
    XQM_ELAST = 106,
};

// Translates a Linux errno value into the project code with the same meaning.
// Linux merges ENOTSUP and EOPNOTSUPP: the result is XQM_ENOTSUP, which callers
// that need XQM_EOPNOTSUPP substitute themselves. Values without a counterpart
// become XQM_EIO. Zero stays zero.
int bv_error_from_errno(int linux_errno) noexcept;

// The project code of the calling thread's current errno.
int bv_last_error() noexcept;

// Translates a project code back into a Linux errno value, for the kernel
// (FUSE replies) and the libraries that expect one. Unknown codes become EIO.
int bv_error_to_errno(int code) noexcept;

// The text of a project code (positive or negative); "Unknown error: N" outside
// the table. The returned string is static.
const char *bv_strerror(int code) noexcept;
