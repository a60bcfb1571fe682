// Stable private copies of a file that another process might change: the
// import works on a copy that nobody else can reach.
#pragma once

// Makes an unnamed file (O_TMPFILE, mode 0600) in `directory` holding the
// content of the regular file open on `source`: a copy-on-write clone (FICLONE,
// standing in for fclonefileat) where the filesystem has reflinks, otherwise a
// byte copy taken under a shared lock on the source. Either way the source's
// identity, size, modification and change times must be the same afterwards. On
// success *out is a new read-only, close-on-exec descriptor of the copy, which
// has no name. 0, or a negative project code: -XQM_ESTALE when the source
// changed meanwhile; -XQM_EBUSY when another process holds an exclusive lock on
// it; -XQM_ENOTSUP when the directory's filesystem has no unnamed files;
// -XQM_EINVAL for a source that is not a regular file; otherwise the failing
// call's code.
int bv_platform_private_copy(int source, int directory, int *out) noexcept;

#ifdef BV_TEST_ONLY_OPTIONS
// The seam through which a test changes the source while its copy is being
// taken (test builds only; no product code calls it): `between` runs with
// `context` after each chunk of a byte copy, or once after a clone, before
// the source's version is compared. NULL removes it. Set it while no copy
// runs.
void bv_platform_private_copy_test_between(void (*between)(void *context), void *context);
#endif
