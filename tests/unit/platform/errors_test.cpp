// The project error codes keep their fixed values and survive the round trip
// through Linux errno where Linux has the code.
#include "platform/errors.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>

namespace {

// Pins the project's error numbers and checks the translation from errno, the way back and the
// message texts. A Row pairs an errno with the code expected for it.
struct Row {
    int linux_errno;
    int code;
};

// The codes stand here as plain numbers, so a changed XQM_ constant makes the test fail instead of
// moving along with it.
TEST(Errors, LinuxErrnoTranslatesToFixedCodes) {
    const Row rows[] = {
        {0, 0},
        {EPERM, 1},
        {ENOENT, 2},
        {EIO, 5},
        {EACCES, 13},
        {EBUSY, 16},
        {EEXIST, 17},
        {EROFS, 30},
        {EAGAIN, 35},
        {EALREADY, 37},
        {ENOTSUP, 45},
        {ETIMEDOUT, 60},
        {ENAMETOOLONG, 63},
        {ESTALE, 70},
        {EREMOTE, 71},
        {ECANCELED, 89},
        {EILSEQ, 92},
        {EBADMSG, 94},
        {ENODATA, 96},
        {EPROTO, 100},
        {ENOTRECOVERABLE, 104},
        {EUCLEAN, XQM_EIO},  // no counterpart
    };
    for (const Row &row : rows) {
        EXPECT_EQ(bv_error_from_errno(row.linux_errno), row.code) << std::strerror(row.linux_errno);
    }
}

TEST(Errors, CodesTranslateBackForTheKernel) {
    // Codes are accepted with either sign, as functions return them negated.
    EXPECT_EQ(bv_error_to_errno(-XQM_EAGAIN), EAGAIN);
    EXPECT_EQ(bv_error_to_errno(XQM_ENOTSUP), ENOTSUP);
    // Linux gives ENOTSUP and EOPNOTSUPP the same number, so two project codes end in one errno.
    EXPECT_EQ(bv_error_to_errno(XQM_EOPNOTSUPP), EOPNOTSUPP);
    EXPECT_EQ(bv_error_to_errno(XQM_ENOATTR), ENODATA);
    EXPECT_EQ(bv_error_to_errno(XQM_EFTYPE), EIO);  // no Linux counterpart
    EXPECT_EQ(bv_error_to_errno(999), EIO);
}

TEST(Errors, TextsAreTheProjectsOwn) {
    EXPECT_STREQ(bv_strerror(-XQM_EILSEQ), "Illegal byte sequence");
    EXPECT_STREQ(bv_strerror(XQM_ECANCELED), "Operation canceled");
    EXPECT_STREQ(bv_strerror(500), "Unknown error: 500");
}

}  // namespace
