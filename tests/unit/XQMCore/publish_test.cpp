// Tests of output publishing: temporary names, preparing, publishing without
// replacing, discarding, the checks of the written output, journal markers,
// private directories and the signal clean-up of temporaries.
#include "xqm/publish.h"
#include "platform/unique_fd.h"
#include "xqm/diagnostics.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/process_info.h"
#include "testsupport/temp_dir.h"

namespace {

// The diagnostics these tests expect go to standard error, as in the engine.
const bool g_diagnostics_on_stderr =
    (xqm_set_diagnostic_sink(xqm_diagnostic_to_stderr, nullptr), true);

// Returns the directory's names sorted, because readdir gives no fixed order and the tests compare
// the result with literal lists. A directory that cannot be opened gives the same empty list as an
// empty one.
std::vector<std::string> entries(const std::string &path) {
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    if (d == nullptr) {
        return names;
    }
    while (const dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Creates or overwrites a file with mode 0600. The ASSERT macros need a function returning void,
// and on failure they leave only this helper: the failure is recorded, but the calling test goes
// on.
void write_file(const std::string &path, const std::string &content) {
    bv_unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(write(fd.get(), content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
}

std::string read_file(const std::string &path) {
    bv_unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // This marker tells a file that cannot be opened from one that is empty, which gives "".
        // Comparing the result with the expected content therefore also checks that the file is
        // there.
        return "<missing>";
    }
    std::string out;
    char buffer[4096];
    ssize_t n;
    // Reads until end of file (0) or an error (-1). Either one ends the loop, and what was read so
    // far is returned.
    while ((n = read(fd.get(), buffer, sizeof buffer)) > 0) {
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// Writes at the descriptor's current offset and leaves it open: it still belongs to the record,
// and out_finish, finish_copy or out_abort closes it later.
void write_output(const xqm_output &record, const std::string &content) {
    ASSERT_EQ(write(record.descriptor, content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
}

// The members are, in order, the source's descriptor, whether it is read through block I/O,
// whether it is read-only, and the caller's cancellation flag. A null flag means the caller cannot
// cancel.
xqm_output_source local_source(int fd) {
    return {fd, false, true, nullptr};
}

// With a null new action sigaction only reports the current one, so the tests can look at a
// handler without disturbing it.
struct sigaction current_action(int signal_number) {
    struct sigaction action {};
    sigaction(signal_number, nullptr, &action);
    return action;
}

// ---------------------------------------------------------------- names

TEST(NamePrefix, NeverEndsInsideAUtf8Sequence) {
    // Both limit and expected count bytes, not characters. The expected value is the longest cut
    // that is no longer than the limit and falls between two characters.
    struct Case {
        const char *text;
        size_t limit;
        size_t expected;
    };
    const Case cases[] = {
        {"abc", 10, 3},                      // the whole text fits
        {"abc", 3, 3},                       // exactly
        {"abcdef", 4, 4},                    // plain ASCII is cut anywhere
        {"", 5, 0},                          //
        {"abc", 0, 0},                       //
        {"a\xc3\xa9z", 2, 1},                // é (2 bytes) would be split after its lead byte
        {"a\xc3\xa9z", 3, 3},                // é fits whole
        {"\xe2\x82\xac\xe2\x82\xac", 4, 3},  // € € : the second euro sign does not fit
        {"\xe2\x82\xac\xe2\x82\xac", 5, 3},
        {"\xe2\x82\xac\xe2\x82\xac", 6, 6},
        {"\xf0\x9f\x94\x92x", 3, 0},  // a 4-byte character longer than the limit
        {"\xf0\x9f\x94\x92x", 4, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" limit " << c.limit);
        EXPECT_EQ(xqm_name_prefix(c.text, c.limit), c.expected);
    }
}

TEST(TemporaryName, NamesTheOperationTheOutputAndTheWriter) {
    char name[XQM_OUTPUT_NAME_SIZE];
    // The writer is a process id and its start time. The name shows the id in decimal and the
    // start time in hexadecimal: 4321 and 0x1f2e3d become "4321-1f2e3d".
    const xqm_output_writer writer{4321, 0x1f2e3d};
    struct Case {
        const char *operation;
        const char *final_name;
        uint64_t value;
        const char *expected;
    };
    // The value is written as twelve hexadecimal digits: 0xabc is padded to 000000000abc, and a
    // value with all 64 bits set keeps its low 48 and gives ffffffffffff.
    const Case cases[] = {
        {"export", "disk.img", 0xabc, ".quorlin-export-disk.img.4321-1f2e3d-000000000abc.partial"},
        {"create", "c.xqm", 0x123456789abcULL,
         ".quorlin-create-c.xqm.4321-1f2e3d-123456789abc.partial"},
        // Only 48 bits of the value are used.
        {"rekey", "x", ~0ULL, ".quorlin-rekey-x.4321-1f2e3d-ffffffffffff.partial"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(xqm_output_temporary_name(name, sizeof name, c.operation, c.final_name, &writer,
                                            c.value),
                  0);
        EXPECT_STREQ(name, c.expected);
        // The function that builds names and the one that recognises them must agree. A change to
        // the form in only one of them fails here.
        EXPECT_TRUE(xqm_temporary_output_name(name)) << name;
    }
    // A buffer that is too small gives an error rather than a shortened name, which could no
    // longer be recognised by its ending.
    EXPECT_EQ(xqm_output_temporary_name(name, 10, "export", "disk.img", &writer, 1),
              -XQM_ENAMETOOLONG);
}

TEST(TemporaryName, TheLongestNamesFitAndAreCutWithoutSplittingACharacter) {
    // The widest writer and operation leave 180 bytes of the final name.
    const xqm_output_writer widest{INT32_MAX, UINT64_MAX};
    // With the longest operation the parts add up as follows: 9 bytes for ".quorlin-", 16 for the
    // operation, 1 for "-", 180 of the final name and 49 for the tail, which makes 255.
    const std::string operation(XQM_OPERATION_NAME_LIMIT, 'o');
    const std::string tail = ".2147483647-ffffffffffffffff-000000000007.partial";
    // 125 two-byte characters: a final name of 250 bytes.
    std::string accents;
    for (int i = 0; i < 125; ++i) {
        accents += "\xc3\xa9";
    }
    // 83 three-byte characters and one more byte: 180 is not a multiple of 3.
    std::string euros;
    for (int i = 0; i < 83; ++i) {
        euros += "\xe2\x82\xac";
    }
    euros += "a";
    const std::pair<std::string, size_t> cases[] = {{accents, 180}, {euros, 180 - 180 % 3}};
    for (const auto &[final_name, kept] : cases) {
        // Both final names are 250 bytes long, well over the 180 that fit, so the name has to be
        // cut in each round.
        ASSERT_EQ(final_name.size(), 250u);
        char name[XQM_OUTPUT_NAME_SIZE];
        ASSERT_EQ(xqm_output_temporary_name(name, sizeof name, operation.c_str(),
                                            final_name.c_str(), &widest, 7),
                  0);
        EXPECT_EQ(std::string(name),
                  ".quorlin-" + operation + "-" + final_name.substr(0, kept) + tail);
        // 255 bytes is the longest name Linux file systems commonly accept for one path component.
        // One more byte in any fixed part of the form would have to come off the 180 left for the
        // final name.
        EXPECT_LE(std::strlen(name), 255u);
    }
}

TEST(TemporaryName, OnlyTemporaryNamesAreRecognised) {
    // A name needs both the leading ".quorlin-" and the trailing ".partial". What stands between
    // them is not examined here, so even ".quorlin-.partial", with nothing in between, is
    // recognised.
    const std::pair<const char *, bool> cases[] = {
        {".quorlin-create-c.xqm.12-ab-000000000001.partial", true},
        {".quorlin-rekey-c.xqm.123456789abc.partial", true},  // the earlier form
        {".quorlin-.partial", true},
        {"c.xqm", false},
        {".quorlin-create-c.xqm", false},
        {"quorlin-create-c.xqm.partial", false},
        {".c.xqm.partial", false},
    };
    for (const auto &[name, expected] : cases) {
        EXPECT_EQ(xqm_temporary_output_name(name), expected) << name;
    }
}

TEST(TemporaryName, OperationNamesAreShortLowerCaseWords) {
    // A hyphen is accepted inside the word but not at either end. "import-veracrypt" is exactly 16
    // bytes long and is the longest row accepted. Slashes and dots are refused, and the operation
    // becomes part of a file name.
    const std::pair<const char *, int> cases[] = {
        {"create", 0},
        {"prepare-network", 0},
        {"import-veracrypt", 0},
        {"veracrypt-import-worker", -XQM_EINVAL},  // longer than 16 bytes
        {"", -XQM_EINVAL},
        {"Create", -XQM_EINVAL},
        {"-create", -XQM_EINVAL},
        {"create-", -XQM_EINVAL},
        {"a/b", -XQM_EINVAL},
        {"a.b", -XQM_EINVAL},
    };
    for (const auto &[operation, expected] : cases) {
        EXPECT_EQ(xqm_output_set_operation(operation), expected) << operation;
    }
    EXPECT_EQ(xqm_output_set_operation(nullptr), -XQM_EINVAL);
    // The operation is a setting of the whole process. It has to go back to "output" because later
    // tests expect temporaries that begin with ".quorlin-output-".
    EXPECT_EQ(xqm_output_set_operation("output"), 0);
}

// ---------------------------------------------------------------- preparing

// Most tests here check the named temporaries, which outputs fall back to
// where the filesystem has no unnamed files; PublishUnnamed checks the default.
class NamedTemporaries : public testing::Environment {
  public:
    // Runs once before the first test and changes a setting of the whole process. PublishUnnamed
    // turns unnamed files on for its own tests and off again afterwards, so the other tests keep
    // depending on this call.
    void SetUp() override { xqm_output_set_unnamed(false); }
};
// The variable exists only so that the registration runs during static initialisation, before the
// tests start. GoogleTest takes ownership of the environment, so nothing here may delete it.
testing::Environment *const kNamedTemporaries =
    testing::AddGlobalTestEnvironment(new NamedTemporaries);

class Publish : public testing::Test {
  protected:
    // Runs after each test of this fixture. A test that forgets to finish or abort its output
    // would leave the clean-up handlers installed, and it would show here. The list holds the same
    // ten signals that the SignalCleanup test sends.
    void TearDown() override {
        // Every test leaves the process's signal actions as they were.
        for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF,
                      SIGUSR1, SIGUSR2}) {
            EXPECT_EQ(current_action(s).sa_handler, SIG_DFL) << "signal " << s;
        }
    }

    // GoogleTest builds a new fixture object for each test, so a test starts with its own
    // directory and can compare the complete list of names in it.
    testsupport::TempDir dir;
};

TEST_F(Publish, OrdinaryOutputIsPublishedUnderItsFinalName) {
    xqm_output record;
    std::string out = dir.file("image.raw");
    ASSERT_EQ(out_open_kind(nullptr, out.c_str(), 0600, false, &record), 0);
    // With is_new set, out_finish looks for the final name before it tries the rename.
    // ANameAppearingDuringTheRenameIsReportedAsBusy clears the flag to get past that look.
    EXPECT_TRUE(record.is_new);
    EXPECT_FALSE(record.in_place);
    EXPECT_STREQ(record.final_name, "image.raw");
    // Copied now because out_finish empties the name in the record, as the last check of this test
    // shows.
    std::string temporary = record.temporary_name;
    // Only the start can be predicted: operation, final name and process id. The start time and
    // the value that follow differ from run to run.
    const std::string expected_start =
        ".quorlin-output-image.raw." + std::to_string(getpid()) + "-";
    // rfind with position 0 can match only at the very start, so this is a test for a prefix. The
    // same idiom is used throughout these tests.
    EXPECT_EQ(temporary.rfind(expected_start, 0), 0u) << temporary;
    EXPECT_EQ(temporary.substr(temporary.size() - 8), ".partial");
    // The final name must not exist yet: a reader of the directory sees only the temporary until
    // the output is complete.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{temporary});
    // While the output exists the clean-up handler is installed.
    EXPECT_NE(current_action(SIGTERM).sa_handler, SIG_DFL);
    write_output(record, "decrypted bytes");

    // Both numbers start at 9, so the 0 and 1 expected below can only have come from the callback.
    struct Seen {
        int calls = 0;
        std::string phase;
        uint64_t done = 9;
        uint64_t total = 9;
    } seen;
    // A lambda without captures converts to the plain function pointer that out_finish takes. Its
    // state therefore travels through the user pointer.
    auto progress = [](const char *phase, uint64_t done, uint64_t total, void *user) {
        auto *s = static_cast<Seen *>(user);
        ++s->calls;
        s->phase = phase;
        s->done = done;
        s->total = total;
    };
    // The 0 is the result of the copy that filled the output. Only a successful copy is published;
    // AFailedOrCancelledCopyRemovesItsTemporary passes other values.
    EXPECT_EQ(out_finish(nullptr, out.c_str(), &record, 0, progress, &seen), 0);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.phase, "publishing");
    EXPECT_EQ(seen.done, 0u);
    EXPECT_EQ(seen.total, 1u);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"image.raw"});
    EXPECT_EQ(read_file(out), "decrypted bytes");
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // The mask 07777 drops the file type and keeps the permission bits together with set-user-ID,
    // set-group-ID and sticky, so an unwanted special bit would be noticed too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Finishing clears the record: both descriptors become -1 and the temporary name empty. This
    // is also the state in which out_abort does nothing.
    EXPECT_EQ(record.descriptor, -1);
    EXPECT_EQ(record.directory, -1);
    EXPECT_STREQ(record.temporary_name, "");
}

TEST_F(Publish, PrivateOutputUsesThePartialNameAndFinishCopyFlushes) {
    xqm_output record;
    std::string out = dir.file("new.xqm");
    ASSERT_EQ(out_open_kind(nullptr, out.c_str(), 0600, true, &record), 0);
    std::string temporary = record.temporary_name;
    EXPECT_EQ(temporary.rfind(".quorlin-output-new.xqm.", 0), 0u) << temporary;
    EXPECT_EQ(temporary.substr(temporary.size() - 8), ".partial");
    // A private output is opened for reading too (the copy reads it back).
    EXPECT_EQ(fcntl(record.descriptor, F_GETFL) & O_ACCMODE, O_RDWR);
    // Close-on-exec keeps the descriptor of an unfinished private output out of any program the
    // process starts.
    EXPECT_NE(fcntl(record.descriptor, F_GETFD) & FD_CLOEXEC, 0);
    write_output(record, "container");
    // finish_copy takes the same arguments as out_finish and leaves the same visible result: one
    // file under the final name and no temporary.
    EXPECT_EQ(finish_copy(nullptr, out.c_str(), &record, 0, nullptr, nullptr), 0);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"new.xqm"});
    EXPECT_EQ(read_file(out), "container");
}

TEST_F(Publish, TheRequestedModeIsApplied) {
    xqm_output record;
    std::string out = dir.file("m");
    // 0640 rather than 0600, so an output that ignored its mode argument and used 0600 would fail.
    ASSERT_EQ(out_open_kind(nullptr, out.c_str(), 0640, false, &record), 0);
    ASSERT_EQ(out_finish(nullptr, out.c_str(), &record, 0, nullptr, nullptr), 0);
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(Publish, PathWithoutASlashUsesTheCurrentDirectory) {
    // The current directory belongs to the whole process. It is saved here and restored before the
    // results are checked, so a wrong result does not leave later tests running in another
    // directory.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    xqm_output record;
    int r = out_open_kind(nullptr, "here.img", 0600, false, &record);
    // Finishes only an output that was really opened. Otherwise the opening error is carried over,
    // so both checks below report it.
    int finished = r == 0 ? out_finish(nullptr, "here.img", &record, 0, nullptr, nullptr) : r;
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"here.img"});
}

TEST_F(Publish, PathDirectlyUnderTheRootUsesTheRoot) {
    xqm_output record;
    // The root directory is shared by everything on the machine. The process id keeps test runs
    // going on at the same time from meeting each other's file.
    std::string name = "/bv-publish-test-" + std::to_string(getpid());
    int r = out_open_kind(nullptr, name.c_str(), 0600, false, &record);
    // Writing to the root directory needs privileges and a writable file system. Without them
    // there is nothing to test, which is not a failure.
    if (r == -XQM_EACCES || r == -XQM_EROFS) {
        GTEST_SKIP() << "cannot create files in /";
    }
    ASSERT_EQ(r, 0);
    struct stat held {};
    struct stat root {};
    // Inode and device together identify a directory. Comparing them shows that the descriptor
    // held in the record is the root itself, however the path was taken apart.
    ASSERT_EQ(fstat(record.directory, &held), 0);
    ASSERT_EQ(stat("/", &root), 0);
    EXPECT_EQ(held.st_ino, root.st_ino);
    EXPECT_EQ(held.st_dev, root.st_dev);
    std::string temporary = std::string("/") + record.temporary_name;
    EXPECT_EQ(access(temporary.c_str(), F_OK), 0);
    // The output is dropped rather than published, so the test leaves neither the temporary nor
    // the final name in the root directory.
    out_abort(&record);
    EXPECT_EQ(access(temporary.c_str(), F_OK), -1);
    EXPECT_EQ(access(name.c_str(), F_OK), -1);
}

TEST_F(Publish, BadOutputPathsAreRefused) {
    write_file(dir.file("regular"), "x");
    ASSERT_EQ(mkdir(dir.file("subdir").c_str(), 0700), 0);
    struct Case {
        std::string path;
        int expected;
        const char *message;  // printed on standard error, or null
    };
    // One component of 1100 bytes, far over the 255 that Linux file systems commonly allow, so the
    // directory part is too long although the last name is short.
    const std::string long_directory = dir.path() + "/" + std::string(1100, 'd');
    // What exists at the path is judged before the form of the path: "subdir/" is refused as not
    // being a regular file, while "missing/", with the same ending but nothing there, gives
    // EISDIR.
    const Case cases[] = {
        {dir.file("missing/"), -XQM_EISDIR, nullptr},  // ends in "/"
        {dir.file("missing/."), -XQM_EISDIR, nullptr},
        {dir.file("missing/.."), -XQM_EISDIR, nullptr},
        {dir.file(std::string(256, 'n')), -XQM_ENAMETOOLONG, nullptr},
        {long_directory + "/out", -XQM_ENAMETOOLONG, nullptr},
        {dir.file("subdir"), -XQM_EINVAL, "is not a regular file"},
        {dir.file("subdir/"), -XQM_EINVAL, "is not a regular file"},
        {"/dev/null", -XQM_EINVAL, "is not a regular file"},
        {dir.file("missing/out"), -XQM_ENOENT, nullptr},   // the directory does not exist
        {dir.file("regular/out"), -XQM_ENOTDIR, nullptr},  // through a file
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // The record is deliberately a fresh one for each row: after a refusal both of its
        // descriptors must be -1, so that a later out_abort has nothing to close or remove.
        xqm_output record;
        testing::internal::CaptureStderr();
        EXPECT_EQ(out_open_kind(nullptr, c.path.c_str(), 0600, false, &record), c.expected);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.message != nullptr) {
            EXPECT_EQ(err, "Error: '" + c.path + "' " + c.message + ".\n");
        } else {
            // These refusals print nothing. The caller has only the returned code to build its own
            // message from.
            EXPECT_EQ(err, "");
        }
        EXPECT_EQ(record.descriptor, -1);
        EXPECT_EQ(record.directory, -1);
    }
    // The two entries made at the start are still the only ones, so no refused path left a
    // temporary behind.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"regular", "subdir"}));
}

TEST_F(Publish, AFinalNameOf255BytesIsAccepted) {
    // 255 bytes is accepted for the final name although the temporary name cannot hold all of it:
    // it keeps the first 180 bytes, as the prefix below shows.
    std::string out = dir.file(std::string(255, 'n'));
    xqm_output record;
    ASSERT_EQ(out_open_kind(nullptr, out.c_str(), 0600, true, &record), 0);
    EXPECT_EQ(std::string(record.temporary_name)
                  .rfind(".quorlin-output-" + std::string(180, 'n') + "." +
                             std::to_string(getpid()) + "-",
                         0),
              0u);
    EXPECT_EQ(out_finish(nullptr, out.c_str(), &record, 0, nullptr, nullptr), 0);
    // Nothing was written, and an empty output is published like any other. read_file gives ""
    // here and not its marker for a missing file.
    EXPECT_EQ(read_file(out), "");
}

TEST_F(Publish, TheSourceItselfIsRefused) {
    std::string container = dir.file("c.xqm");
    write_file(container, "source");
    bv_unique_fd source_fd(open(container.c_str(), O_RDONLY | O_CLOEXEC));
    xqm_output_source source = local_source(source_fd.get());
    // The link's target is relative to the link's own directory, so the alias leads to the same
    // file by another path. It must be refused as well, which a comparison of the path texts alone
    // would miss.
    ASSERT_EQ(symlink("c.xqm", dir.file("alias").c_str()), 0);
    for (const std::string &path : {container, dir.file("alias")}) {
        xqm_output record;
        testing::internal::CaptureStderr();
        EXPECT_EQ(out_open_kind(&source, path.c_str(), 0600, true, &record), -XQM_EINVAL);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Error: '" + path + "' is the source container itself.\n");
    }
    // The refusal must come before anything opens the path for writing, or the source would
    // already have been truncated.
    EXPECT_EQ(read_file(container), "source");
}

TEST_F(Publish, BlockIoSourcesOnlyFeedPrivateOutputsWhenReadOnly) {
    std::string out = dir.file("snapshot.xqm");
    struct Case {
        bool read_only;
        bool private_output;
        int expected;
    };
    // Only the row where both conditions hold is accepted. The others each break at least one of
    // them and give ENOTSUP.
    const Case cases[] = {
        {true, true, 0},
        {false, true, -XQM_ENOTSUP},
        {true, false, -XQM_ENOTSUP},
        {false, false, -XQM_ENOTSUP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.read_only << c.private_output);
        // There is no local descriptor for such a source, hence the -1. The second member marks it
        // as read through block I/O.
        xqm_output_source source = {-1, true, c.read_only, nullptr};
        xqm_output record;
        int r = out_open_kind(&source, out.c_str(), 0600, c.private_output, &record);
        EXPECT_EQ(r, c.expected);
        if (r == 0) {
            // A process can hold one prepared output at a time, so the accepted one has to be
            // given up before the next row.
            out_abort(&record);
        }
    }
    EXPECT_TRUE(entries(dir.path()).empty());
}

TEST_F(Publish, OnlyOneOutputPerProcessAtATime) {
    xqm_output first;
    xqm_output second;
    ASSERT_EQ(out_open_kind(nullptr, dir.file("a").c_str(), 0600, false, &first), 0);
    // The refusal must leave the second record cleared and must not touch the first output, which
    // is still finished successfully below.
    EXPECT_EQ(out_open_kind(nullptr, dir.file("b").c_str(), 0600, false, &second), -XQM_EBUSY);
    EXPECT_EQ(second.descriptor, -1);
    EXPECT_EQ(second.directory, -1);
    // The path given here is only "a", yet the file appears in the test's directory: publishing
    // goes through the directory and final name kept in the record. Finishing also frees the
    // process for the next output.
    EXPECT_EQ(out_finish(nullptr, "a", &first, 0, nullptr, nullptr), 0);
    ASSERT_EQ(out_open_kind(nullptr, dir.file("b").c_str(), 0600, false, &second), 0);
    EXPECT_EQ(out_finish(nullptr, "b", &second, 0, nullptr, nullptr), 0);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"a", "b"}));
}

// ---------------------------------------------------------------- never replacing

TEST_F(Publish, AnExistingFileIsNeverReplaced) {
    std::string out = dir.file("out.img");
    write_file(out, "precious");
    xqm_output record;
    // An ordinary output to an existing regular file may be prepared...
    ASSERT_EQ(out_open_kind(nullptr, out.c_str(), 0600, false, &record), 0);
    write_output(record, "new data");
    // ...but it is never published over it.
    testing::internal::CaptureStderr();
    // The name is taken, so EEXIST comes back without a message. The old content stays and the
    // temporary with the new data is removed.
    EXPECT_EQ(out_finish(nullptr, out.c_str(), &record, 0, nullptr, nullptr), -XQM_EEXIST);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file(out), "precious");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.img"});
}

TEST_F(Publish, ANameCreatedWhileTheCopyRunsIsNotReplaced) {
    struct Case {
        const char *what;
        bool private_output;
    };
    for (bool private_output : {false, true}) {
        SCOPED_TRACE(private_output);
        testsupport::TempDir d;
        std::string out = d.file("out.xqm");
        xqm_output record;
        ASSERT_EQ(out_open_kind(nullptr, out.c_str(), 0600, private_output, &record), 0);
        write_output(record, "copy");
        // The name is created after the output was opened and before it is finished. Whatever
        // opening found out about the name no longer holds, so finishing has to notice it by
        // itself.
        write_file(out, "appeared");
        EXPECT_EQ(out_finish(nullptr, out.c_str(), &record, 0, nullptr, nullptr), -XQM_EEXIST);
        EXPECT_EQ(read_file(out), "appeared");
        EXPECT_EQ(entries(d.path()), std::vector<std::string>{"out.xqm"});
    }
}

TEST_F(Publish, ADanglingSymbolicLinkAtTheNameIsNotReplaced) {
    std::string out = dir.file("out.img");
    ASSERT_EQ(symlink("nowhere", out.c_str()), 0);
    xqm_output record;
    // stat follows the link and finds nothing: preparing succeeds.
    ASSERT_EQ(out_open_kind(nullptr, out.c_str(), 0600, false, &record), 0);
    EXPECT_EQ(out_finish(nullptr, out.c_str(), &record, 0, nullptr, nullptr), -XQM_EEXIST);
    char target[64] = {};
    // readlink does not add a terminating null. The buffer is zeroed and its last byte held back,
    // so the 7 bytes of "nowhere" are a proper string for the next check.
    ASSERT_EQ(readlink(out.c_str(), target, sizeof target - 1), 7);
    EXPECT_STREQ(target, "nowhere");
    // Publishing must not go through the link either and create the file it points to.
    EXPECT_EQ(access(dir.file("nowhere").c_str(), F_OK), -1);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.img"});
    // A private output refuses the name up front.
    EXPECT_EQ(out_open_kind(nullptr, out.c_str(), 0600, true, &record), -XQM_EEXIST);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.img"});
}

TEST_F(Publish, PrivateOutputsRefuseAnExistingNameUpFront) {
    std::string out = dir.file("taken.xqm");
    write_file(out, "mine");
    xqm_output record;
    EXPECT_EQ(out_open_kind(nullptr, out.c_str(), 0600, true, &record), -XQM_EEXIST);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"taken.xqm"});
    EXPECT_EQ(read_file(out), "mine");
}

TEST_F(Publish, ANameAppearingDuringTheRenameIsReportedAsBusy) {
    // An output without the "new" flag skips the early test, so the exclusive
    // rename itself meets the existing name.
    std::string out = dir.file("out.img");
    xqm_output record;
    ASSERT_EQ(out_open_kind(nullptr, out.c_str(), 0600, false, &record), 0);
    record.is_new = false;
    write_file(out, "raced");
    testing::internal::CaptureStderr();
    // The two ways of finding the name taken differ: the early look gives EEXIST and prints
    // nothing, while the rename that meets it gives EBUSY and explains itself.
    EXPECT_EQ(out_finish(nullptr, out.c_str(), &record, 0, nullptr, nullptr), -XQM_EBUSY);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: '" + out + "' appeared while the output was written; not replacing it.\n");
    EXPECT_EQ(read_file(out), "raced");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.img"});
}

// Both names are relative to the directory descriptor. The refused moves come first and must leave
// "a" where it is, because the last move still needs it as its source.
TEST_F(Publish, MoveNoreplace) {
    bv_unique_fd d(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    write_file(dir.file("a"), "a");
    write_file(dir.file("b"), "b");
    ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
    EXPECT_EQ(move_noreplace(d.get(), "a", "b"), -XQM_EEXIST);
    // A dangling link counts as a taken name: what matters is the directory entry, not whether its
    // target exists.
    EXPECT_EQ(move_noreplace(d.get(), "a", "dangling"), -XQM_EEXIST);
    EXPECT_EQ(move_noreplace(d.get(), "missing", "c"), -XQM_ENOENT);
    EXPECT_EQ(move_noreplace(d.get(), "a", "c"), 0);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"b", "c", "dangling"}));
    EXPECT_EQ(read_file(dir.file("c")), "a");
}

// Makes this process's renameat2 fail with `rename_error` (a filesystem without
// exclusive rename) and, when `link_error` is not 0, its linkat with `link_error`
// (a filesystem without hard links), and likewise unlinkat with `unlink_error`. The kernel itself
// answers: no wrapper is involved. For forked children only.
bool emulate_filesystem_without(int rename_error, int link_error, int unlink_error = 0) {
    // The last two numbers of BPF_JUMP say how many instructions to skip on a match and on a
    // mismatch. On x86-64 the first jump skips the ALLOW and goes on to load the call number; on
    // another architecture every call is allowed. In the later tests a match falls through to its
    // RET and a mismatch skips it. An error of 0 turns that RET into ALLOW.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(rename_error)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, link_error == 0
                                      ? SECCOMP_RET_ALLOW
                                      : SECCOMP_RET_ERRNO | static_cast<unsigned>(link_error)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unlinkat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, unlink_error == 0
                                      ? SECCOMP_RET_ALLOW
                                      : SECCOMP_RET_ERRNO | static_cast<unsigned>(unlink_error)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The length is the number of instructions, not of bytes, which is why the size is divided by
    // the size of one element.
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                                 filter};
    // The kernel lets an unprivileged process install a filter only after no_new_privs is set, so
    // this call has to come first. If either call fails the result is false and the caller exits
    // with 77.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Declared here because the tests below need it, while its definition stands with the other child
// process helpers further down.
int wait_for_child(pid_t child);

TEST_F(Publish, WithoutExclusiveRenameTheOutputIsLinkedInPlace) {
    // Each of these errors must be taken to mean that the file system has no exclusive rename, and
    // lead to the fallback: linking the temporary to the final name and removing the old name.
    for (int rename_error : {EINVAL, ENOSYS, EOPNOTSUPP}) {
        SCOPED_TRACE(rename_error);
        testsupport::TempDir d;
        write_file(d.file("existing.img"), "old");
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (!emulate_filesystem_without(rename_error, 0)) {
                // The child leaves through _exit at every point, so it runs neither GoogleTest's
                // reporting nor destructors such as that of the temporary directory, which the
                // parent still uses. 77 stands for "no seccomp here" and becomes a skip in the
                // parent.
                _exit(77);
            }
            xqm_output record;
            std::string out = d.path() + "/new.img";
            if (out_open_kind(nullptr, out.c_str(), 0600, false, &record) != 0 ||
                write(record.descriptor, "linked", 6) != 6) {
                _exit(2);
            }
            if (out_finish(nullptr, out.c_str(), &record, 0, nullptr, nullptr) != 0) {
                _exit(3);
            }
            // The link never replaces either.
            bv_unique_fd dir_fd(open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            // linkat itself fails with EEXIST when the new name exists, so the fallback keeps the
            // promise of not replacing. The codes 2, 3 and 4 tell the parent which step failed.
            _exit(move_noreplace(dir_fd.get(), "new.img", "existing.img") == -XQM_EEXIST ? 0 : 4);
        }
        int status = wait_for_child(child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        if (WEXITSTATUS(status) == 77) {
            GTEST_SKIP() << "seccomp filters are not available";
        }
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // Only the two final names remain, so the fallback removed the temporary name after making
        // the link.
        EXPECT_EQ(entries(d.path()), (std::vector<std::string>{"existing.img", "new.img"}));
        EXPECT_EQ(read_file(d.file("new.img")), "linked");
        EXPECT_EQ(read_file(d.file("existing.img")), "old");
    }
}

TEST_F(Publish, WithNeitherExclusiveRenameNorLinksNothingIsPublished) {
    // The rename fails with EINVAL in each round, and the link then fails with one of these
    // errors, so neither way of publishing is left.
    for (int link_error : {EPERM, EOPNOTSUPP, ENOSYS}) {
        SCOPED_TRACE(link_error);
        testsupport::TempDir d;
        int err_pipe[2];
        ASSERT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The message is printed in the child, so its standard error is sent into the pipe for
            // the parent to compare. dup2 clears close-on-exec on the copy.
            dup2(err_pipe[1], STDERR_FILENO);
            if (!emulate_filesystem_without(EINVAL, link_error)) {
                _exit(77);
            }
            xqm_output record;
            std::string out = d.path() + "/new.img";
            if (out_open_kind(nullptr, out.c_str(), 0600, false, &record) != 0) {
                _exit(2);
            }
            // The path argument supplies the name quoted in the message. Passing the short
            // "new.img" keeps the expected text free of the temporary directory's path.
            int r = out_finish(nullptr, "new.img", &record, 0, nullptr, nullptr);
            _exit(r == -XQM_ENOTSUP ? 0 : 3);
        }
        // The parent must give up its own writing end. While any writing end is open, the read
        // loop below would wait and not see the end of the file.
        close(err_pipe[1]);
        // Waiting before reading works because the message is short and fits into the pipe's
        // buffer, so the child is not blocked while writing it.
        int status = wait_for_child(child);
        std::string err;
        char buffer[1024];
        ssize_t n;
        while ((n = read(err_pipe[0], buffer, sizeof buffer)) > 0) {
            err.append(buffer, static_cast<size_t>(n));
        }
        close(err_pipe[0]);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        if (WEXITSTATUS(status) == 77) {
            GTEST_SKIP() << "seccomp filters are not available";
        }
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(err,
                  "Error: this filesystem can't put 'new.img' in place without risking replacing "
                  "another file (no RENAME_NOREPLACE, no hard links); write the output to another "
                  "filesystem.\n");
        EXPECT_TRUE(entries(d.path()).empty());  // the temporary is gone too
    }
}

TEST_F(Publish, ALinkWhoseOldNameCannotBeRemovedIsReported) {
    testsupport::TempDir d;
    write_file(d.file("tmp"), "data");
    int err_pipe[2];
    ASSERT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(err_pipe[1], STDERR_FILENO);
        bv_unique_fd dir_fd(open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // The rename fails, linking is allowed (0) and removing a name fails with EBUSY. The file
        // thus gets its second name, and then neither the old nor the new one can be taken away.
        if (!emulate_filesystem_without(EINVAL, 0, EBUSY)) {
            _exit(77);
        }
        _exit(move_noreplace(dir_fd.get(), "tmp", "final") == -XQM_EBUSY ? 0 : 3);
    }
    close(err_pipe[1]);
    int status = wait_for_child(child);
    std::string err;
    char buffer[1024];
    ssize_t n;
    while ((n = read(err_pipe[0], buffer, sizeof buffer)) > 0) {
        err.append(buffer, static_cast<size_t>(n));
    }
    close(err_pipe[0]);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "seccomp filters are not available";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(err,
              "Error: 'tmp' is now also 'final' in the same directory, and neither name could be "
              "removed (Resource busy); remove the one you don't want by hand.\n");
    // Both names are still there, as the message says. The move reports an error although "final"
    // now exists.
    EXPECT_EQ(entries(d.path()), (std::vector<std::string>{"final", "tmp"}));
}

// ---------------------------------------------------------------- failures and discarding

TEST_F(Publish, AFailedOrCancelledCopyRemovesItsTemporary) {
    // The source only carries the address of this flag, so a value set after the output was opened
    // is still seen when it is finished.
    volatile int flag = 0;
    xqm_output_source source = {-1, false, true, &flag};
    struct Case {
        int result;
        int raise_flag;
        int expected;
    };
    // Each row combines the copy's own result with the flag. A result of 0 with the flag raised is
    // not a success: it gives ECANCELED and nothing is published.
    const Case cases[] = {
        {-XQM_ENOSPC, 0, -XQM_ENOSPC},
        {-XQM_EILSEQ, 1, -XQM_EILSEQ},  // the first failure wins over the cancellation
        {0, 1, -XQM_ECANCELED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.result);
        flag = 0;
        std::string out = dir.file("out.img");
        xqm_output record;
        ASSERT_EQ(out_open_kind(&source, out.c_str(), 0600, false, &record), 0);
        write_output(record, "partial");
        // Raised only after the output was opened and written, so it is out_finish that has to
        // notice it.
        flag = c.raise_flag;
        EXPECT_EQ(out_finish(&source, out.c_str(), &record, c.result, nullptr, nullptr),
                  c.expected);
        EXPECT_TRUE(entries(dir.path()).empty());
        EXPECT_EQ(record.descriptor, -1);
        EXPECT_EQ(record.directory, -1);
    }
}

TEST_F(Publish, AbortRemovesThePreparedOutput) {
    xqm_output record;
    ASSERT_EQ(out_open_kind(nullptr, dir.file("x").c_str(), 0600, true, &record), 0);
    write_output(record, "half");
    out_abort(&record);
    EXPECT_TRUE(entries(dir.path()).empty());
    EXPECT_EQ(record.descriptor, -1);
    EXPECT_EQ(record.directory, -1);
    out_abort(&record);  // a cleared record is left alone
}

TEST_F(Publish, ATemporaryRemovedBehindTheCopysBackIsNotPublished) {
    xqm_output record;
    ASSERT_EQ(out_open_kind(nullptr, dir.file("x").c_str(), 0600, false, &record), 0);
    // The data lives on through the open descriptor, but it has no name left to move to the final
    // one. Finishing therefore fails with ENOENT and must still clear up.
    ASSERT_EQ(unlink(dir.file(record.temporary_name).c_str()), 0);
    EXPECT_EQ(out_finish(nullptr, "x", &record, 0, nullptr, nullptr), -XQM_ENOENT);
    EXPECT_TRUE(entries(dir.path()).empty());
}

TEST_F(Publish, InPlaceOutputsAreFlushedAndClosed) {
    int fd = open(dir.file("given").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    xqm_output record;
    // Wraps a descriptor the caller already has. The record takes it over: there is no temporary
    // and no rename, and finishing closes it.
    out_set_in_place(&record, fd);
    EXPECT_TRUE(record.in_place);
    ASSERT_EQ(write(fd, "direct", 6), 6);
    // For an output in place the path is only a label; no file called "private output" is created.
    EXPECT_EQ(finish_copy(nullptr, "private output", &record, 0, nullptr, nullptr), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed
    EXPECT_EQ(read_file(dir.file("given")), "direct");

    fd = open(dir.file("given").c_str(), O_RDWR | O_CLOEXEC);
    out_set_in_place(&record, fd);
    // A failed copy gives back its own error and closes the descriptor, but the file stays: it was
    // not made by the record, so it is not the record's to remove.
    EXPECT_EQ(out_finish(nullptr, "private output", &record, -XQM_EILSEQ, nullptr, nullptr),
              -XQM_EILSEQ);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"given"});
}

// ---------------------------------------------------------------- checks of the written output

// The default: an output has no name until it is published, and publishing
// links it without replacing anything.
class PublishUnnamed : public testing::Test {
  protected:
    // Switches the whole process to unnamed files for one test. TearDown returns to the named
    // temporaries that the NamedTemporaries environment chose for everything else.
    void SetUp() override { xqm_output_set_unnamed(true); }
    void TearDown() override { xqm_output_set_unnamed(false); }
    testsupport::TempDir dir;
};

TEST_F(PublishUnnamed, NothingIsVisibleUntilPublished) {
    for (const bool private_output : {false, true}) {
        SCOPED_TRACE(private_output ? "private" : "ordinary");
        ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
        const std::string out = dir.file(private_output ? "new.xqm" : "image.raw");
        xqm_output record;
        ASSERT_EQ(out_open_kind(nullptr, out.c_str(), 0640, private_output, &record), 0);
        EXPECT_TRUE(record.anonymous);
        EXPECT_STREQ(record.temporary_name, "");
        // The file exists only through its descriptor and has no entry in the directory, so a
        // process that dies now leaves nothing to clean up.
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
        // Nothing to remove on a signal: no clean-up handler is installed.
        EXPECT_EQ(current_action(SIGTERM).sa_handler, SIG_DFL);
        write_output(record, "decrypted bytes");
        // There is no path by which the file could be opened a second time, so out_reopen has to
        // make another descriptor from the one in the record.
        bv_unique_fd again(out_reopen(&record));
        ASSERT_GE(again.get(), 0);
        char head[9] = {};
        // pread takes its own offset, so the read starts at the first byte wherever the writing
        // stopped. The ninth byte of the buffer stays zero and ends the string.
        EXPECT_EQ(pread(again.get(), head, 8, 0), 8);
        EXPECT_STREQ(head, "decrypte");
        struct stat written {};
        ASSERT_EQ(fstat(record.descriptor, &written), 0);
        // The check must also work without a temporary name to look up. Nothing was written after
        // the fstat, so it reports no change.
        EXPECT_EQ(checked_output(out.c_str(), &record, &written), 0);
        EXPECT_EQ(out_finish(nullptr, out.c_str(), &record, 0, nullptr, nullptr), 0);
        EXPECT_EQ(read_file(out), "decrypted bytes");
        struct stat st {};
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        // An unnamed file has no links. Exactly one after publishing means that the final name is
        // the only one and no second name was left over.
        EXPECT_EQ(st.st_nlink, 1u);
        // Empties the directory for the next round, which again expects to see no names after
        // opening.
        unlink(out.c_str());
    }
}

TEST_F(PublishUnnamed, ANameThatAppearedIsNotReplacedAndNothingIsLeft) {
    const std::string out = dir.file("image.raw");
    xqm_output record;
    ASSERT_EQ(out_open_kind(nullptr, out.c_str(), 0600, false, &record), 0);
    write_output(record, "decrypted bytes");
    write_file(out, "someone else's");
    // The link meets the existing name and fails. Closing the descriptor then frees the unnamed
    // data, so unlike with a named temporary there is no file to remove.
    EXPECT_EQ(out_finish(nullptr, out.c_str(), &record, 0, nullptr, nullptr), -XQM_EEXIST);
    EXPECT_EQ(read_file(out), "someone else's");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"image.raw"});
}

TEST_F(PublishUnnamed, AFailedOrAbortedOutputLeavesNothing) {
    const std::string out = dir.file("image.raw");
    xqm_output record;
    ASSERT_EQ(out_open_kind(nullptr, out.c_str(), 0600, false, &record), 0);
    write_output(record, "decrypted bytes");
    // The failure given in comes back unchanged. The output opened straight afterwards shows that
    // a failed finish also frees the process for the next one.
    EXPECT_EQ(out_finish(nullptr, out.c_str(), &record, -XQM_EIO, nullptr, nullptr), -XQM_EIO);
    ASSERT_EQ(out_open_kind(nullptr, out.c_str(), 0600, false, &record), 0);
    out_abort(&record);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
}

TEST(SameFileVersion, ComparesIdentitySizeAndTimes) {
    // All fields start at zero, so those not set here, such as the access time and st_rdev, are
    // equal in the copies unless a row changes them.
    struct stat base {};
    base.st_dev = 1;
    base.st_ino = 2;
    base.st_mode = S_IFREG | 0600;
    base.st_size = 100;
    base.st_mtim = {10, 20};
    base.st_ctim = {30, 40};
    struct Case {
        const char *what;
        void (*change)(struct stat &);
        bool same;
    };
    // Each row changes a single field of a copy. The nanoseconds count as well as the seconds:
    // 10.20 and 10.21 are different versions, so two writes within one second can be told apart.
    const Case cases[] = {
        {"identical", [](struct stat &) {}, true},
        {"other inode", [](struct stat &s) { s.st_ino = 3; }, false},
        {"other device", [](struct stat &s) { s.st_dev = 9; }, false},
        {"size", [](struct stat &s) { s.st_size = 101; }, false},
        {"mtime seconds", [](struct stat &s) { s.st_mtim.tv_sec = 11; }, false},
        {"mtime nanoseconds", [](struct stat &s) { s.st_mtim.tv_nsec = 21; }, false},
        {"ctime seconds", [](struct stat &s) { s.st_ctim.tv_sec = 31; }, false},
        {"ctime nanoseconds", [](struct stat &s) { s.st_ctim.tv_nsec = 41; }, false},
        {"atime does not matter", [](struct stat &s) { s.st_atim.tv_sec = 99; }, true},
        {"mode does not matter", [](struct stat &s) { s.st_mode = S_IFREG | 0644; }, true},
    };
    for (const Case &c : cases) {
        struct stat other = base;
        c.change(other);
        EXPECT_EQ(same_file_version(&base, &other), c.same) << c.what;
    }
    // Two block devices are the same device by their device number.
    struct stat a = base;
    struct stat b = base;
    // The same device can have nodes in different places with different inodes. For block devices
    // st_rdev decides alone: 8:1 under two inodes is the same, 8:1 and 8:2 are not.
    a.st_mode = b.st_mode = S_IFBLK | 0600;
    a.st_rdev = b.st_rdev = makedev(8, 1);
    b.st_dev = 77;
    b.st_ino = 78;
    EXPECT_TRUE(same_file_version(&a, &b));
    b.st_rdev = makedev(8, 2);
    EXPECT_FALSE(same_file_version(&a, &b));
}

TEST_F(Publish, CheckedOutputNoticesChangesAndSwaps) {
    struct Case {
        const char *what;
        // Gets the directory above "out" and the record, and changes the files the way another
        // process could between recording and checking.
        void (*change)(const std::string &dir, xqm_output &record);
        int expected;
    };
    const Case cases[] = {
        {"unchanged", [](const std::string &, xqm_output &) {}, 0},
        {"written after recording",
         [](const std::string &, xqm_output &r) { ASSERT_EQ(write(r.descriptor, "+", 1), 1); },
         -XQM_ESTALE},
        {"temporary renamed away",
         [](const std::string &d, xqm_output &r) {
             ASSERT_EQ(rename((d + "/out/" + r.temporary_name).c_str(), (d + "/out/moved").c_str()),
                       0);
         },
         -XQM_ESTALE},
        {"temporary replaced by another file",
         [](const std::string &d, xqm_output &r) {
             // The new file has the same name, content and mode. It still differs by its inode,
             // whose number cannot be used again here because the record's descriptor keeps the
             // removed file alive.
             std::string t = d + "/out/" + r.temporary_name;
             ASSERT_EQ(unlink(t.c_str()), 0);
             write_file(t, "data");
         },
         -XQM_ESTALE},
        {"directory swapped",
         [](const std::string &d, xqm_output &) {
             // The descriptor in the record still leads to the renamed directory, while the path
             // now names an empty new one. The two no longer agree, so the output would not end up
             // where the caller asked for it.
             ASSERT_EQ(rename((d + "/out").c_str(), (d + "/old-out").c_str()), 0);
             ASSERT_EQ(mkdir((d + "/out").c_str(), 0700), 0);
         },
         -XQM_ESTALE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir d;
        ASSERT_EQ(mkdir(d.file("out").c_str(), 0700), 0);
        std::string out = d.file("out/copy.xqm");
        xqm_output record;
        ASSERT_EQ(out_open_kind(nullptr, out.c_str(), 0600, true, &record), 0);
        write_output(record, "data");
        struct stat recorded {};
        // Recorded after the data is written, so in the unchanged row size and times match. The
        // row that adds "+" makes the size 5 instead of 4.
        ASSERT_EQ(fstat(record.descriptor, &recorded), 0);
        c.change(d.path(), record);
        EXPECT_EQ(checked_output(out.c_str(), &record, &recorded), c.expected);
        // Aborted in every row, whatever the check said, because the next row can open its output
        // only after this one is given up.
        out_abort(&record);
    }
}

// ---------------------------------------------------------------- journal markers

TEST_F(Publish, JournalMarkersBesideAContainer) {
    std::string container = dir.file("c.xqm");
    write_file(container, "c");
    EXPECT_EQ(rekey_source_marker(container.c_str()), 0);
    // The container itself need not exist. Only the names made from its path are looked for, so a
    // missing container without markers gives 0 too.
    EXPECT_EQ(rekey_source_marker(dir.file("absent.xqm").c_str()), 0);

    // An empty file is enough: a marker counts by being there, not by what it holds.
    write_file(container + ".idx", "");
    EXPECT_EQ(rekey_source_marker(container.c_str()), -XQM_ESTALE);
    ASSERT_EQ(unlink((container + ".idx").c_str()), 0);

    // lstat: even a dangling link counts as a marker.
    ASSERT_EQ(symlink("nowhere", (container + ".quorlin-journal").c_str()), 0);
    EXPECT_EQ(rekey_source_marker(container.c_str()), -XQM_ESTALE);
    ASSERT_EQ(unlink((container + ".quorlin-journal").c_str()), 0);

    // Other names are not markers.
    write_file(container + ".journal", "");
    write_file(dir.file(".quorlin-journal"), "");
    EXPECT_EQ(rekey_source_marker(container.c_str()), 0);

    // A path through a regular file cannot be checked.
    EXPECT_EQ(rekey_source_marker((container + "/inner").c_str()), -XQM_ENOTDIR);
}

TEST(JournalMarkers, MarkerNamesOf1056BytesAreTooLong) {
    // Paths of short components below a directory that does not exist.
    auto path_of = [](size_t length) {
        // The base is 21 bytes and grows by two at a time, so resize adds at most one "b". Every
        // component stays short, so only the total length can make a path too long.
        std::string p = "/bv-no-such-directory";
        while (p.size() + 2 <= length) {
            p += "/a";
        }
        p.resize(length, 'b');
        return p;
    };
    // With ".quorlin-journal" (16 bytes) the longest accepted path is 1039 bytes.
    EXPECT_EQ(rekey_source_marker(path_of(1039).c_str()), 0);
    EXPECT_EQ(rekey_source_marker(path_of(1040).c_str()), -XQM_ENAMETOOLONG);
    // ".idx" is tested first.
    EXPECT_EQ(rekey_source_marker(path_of(1052).c_str()), -XQM_ENAMETOOLONG);
}

// ---------------------------------------------------------------- private directories

int private_directory_of(const std::string &path) {
    // If the path cannot be opened, -1 is passed on and the result is EBADF, so a mistake in a
    // test does not look like a refusal for lack of privacy.
    bv_unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return xqm_private_directory(fd.get());
}

TEST_F(Publish, PrivateDirectories) {
    struct Case {
        const char *what;
        mode_t mode;
        int expected;
    };
    // What counts is a write bit for group or others, mode & 022. 0755 has none and is accepted,
    // 0720 has 020 and is refused. The sticky bit makes no difference, although it limits who may
    // delete files.
    const Case cases[] = {
        {"owner only", 0700, 0},
        {"readable by others", 0755, 0},
        {"group-writable", 0770, -XQM_EACCES},
        {"other-writable", 0707, -XQM_EACCES},
        {"sticky and world-writable", 01777, -XQM_EACCES},
        {"group write bit alone", 0720, -XQM_EACCES},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chmod(dir.path().c_str(), c.mode), 0);
        EXPECT_EQ(private_directory_of(dir.path()), c.expected);
    }
    // The last row left the directory group-writable. With the mode put back, the refusal below
    // can only come from the path being a regular file.
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    write_file(dir.file("file"), "");
    EXPECT_EQ(private_directory_of(dir.file("file")), -XQM_EACCES);  // not a directory
    EXPECT_EQ(xqm_private_directory(-1), -XQM_EBADF);
}

TEST_F(Publish, ADirectoryOfAnotherUserIsNotPrivate) {
    ASSERT_EQ(mkdir(dir.file("theirs").c_str(), 0700), 0);
    // Giving a directory away needs privileges, so an ordinary user's run skips the test here.
    if (chown(dir.file("theirs").c_str(), 65534, 65534) != 0) {
        GTEST_SKIP() << "cannot give a directory away without privileges";
    }
    // The mode is 0700, which the test above accepts, so it is the owner alone that leads to the
    // refusal.
    EXPECT_EQ(private_directory_of(dir.file("theirs")), -XQM_EACCES);
}

TEST_F(Publish, ADirectoryWhoseAclLetsAnotherUserWriteIsNotPrivate) {
    std::string sub = dir.file("acl");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    // The mask keeps the group bits at r-x, so the mode alone looks private.
    acl_t acl = acl_from_text("u::rwx,u:nobody:rwx,g::---,m::r-x,o::---");
    ASSERT_NE(acl, nullptr);
    int r = acl_set_file(sub.c_str(), ACL_TYPE_ACCESS, acl);
    acl_free(acl);
    // Only a file system without ACLs is a reason to skip. Any other error is a real failure and
    // stops the test at the next check.
    if (r != 0 && errno == ENOTSUP) {
        GTEST_SKIP() << "no POSIX ACLs here";
    }
    ASSERT_EQ(r, 0);
    struct stat st {};
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    // With a mask present, the group bits of the mode show the mask and not the group's own entry:
    // r-x gives 050, although the text says g::---.
    ASSERT_EQ(st.st_mode & 077, 050u);
    // The mask holds nobody down to r-x for now, yet the w in that user's own entry is enough for
    // the refusal. The check has to read the ACL entries and cannot rely on the mode.
    EXPECT_EQ(private_directory_of(sub), -XQM_EACCES);

    // A private output is refused there, and nothing is created.
    xqm_output record;
    EXPECT_EQ(out_open_kind(nullptr, (sub + "/c.xqm").c_str(), 0600, true, &record), -XQM_EACCES);
    EXPECT_TRUE(entries(sub).empty());

    // An entry that only lets the other user read is fine.
    acl = acl_from_text("u::rwx,u:nobody:r-x,g::---,m::r-x,o::---");
    ASSERT_EQ(acl_set_file(sub.c_str(), ACL_TYPE_ACCESS, acl), 0);
    acl_free(acl);
    EXPECT_EQ(private_directory_of(sub), 0);
}

TEST_F(Publish, EveryOutputNeedsAPrivateDirectory) {
    // 0770 lets the group write. Both kinds of output must be refused before any temporary is
    // created.
    ASSERT_EQ(chmod(dir.path().c_str(), 0770), 0);
    xqm_output record;
    EXPECT_EQ(out_open_kind(nullptr, dir.file("c.xqm").c_str(), 0600, true, &record), -XQM_EACCES);
    // Ordinary outputs (exports) hold decrypted data: the same rule.
    EXPECT_EQ(out_open_kind(nullptr, dir.file("c.img").c_str(), 0600, false, &record), -XQM_EACCES);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
}

// ---------------------------------------------------------------- signal handlers

void record_signal(int) {}

TEST_F(Publish, HandlersAreInstalledOnlyWhereTheyMayBe) {
    struct sigaction own {};
    own.sa_handler = record_signal;
    sigemptyset(&own.sa_mask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // The signals are set up to cover each starting state: a handler of the caller's on SIGTERM,
    // SIGINT and SIGUSR2, an ignored SIGHUP, and SIGQUIT left at its default.
    ASSERT_EQ(sigaction(SIGTERM, &own, nullptr), 0);
    ASSERT_EQ(sigaction(SIGINT, &own, nullptr), 0);
    ASSERT_EQ(sigaction(SIGUSR2, &own, nullptr), 0);
    ASSERT_EQ(sigaction(SIGHUP, &ignore, nullptr), 0);

    volatile int flag = 0;
    xqm_output_source with_flag = {-1, false, true, &flag};
    struct Case {
        const xqm_output_source *source;
        bool interrupt_handlers_kept;
    };
    // The two rounds differ only in the source. With a flag, SIGINT and SIGTERM are the caller's
    // way to cancel, so its handlers stay; without one they are replaced while the output exists.
    for (const Case &c : {Case{&with_flag, true}, Case{nullptr, false}}) {
        SCOPED_TRACE(c.interrupt_handlers_kept);
        xqm_output record;
        ASSERT_EQ(out_open_kind(c.source, dir.file("o").c_str(), 0600, false, &record), 0);
        // A caller with a cancellation flag keeps its own SIGINT and SIGTERM handlers.
        EXPECT_EQ(current_action(SIGTERM).sa_handler == record_signal, c.interrupt_handlers_kept);
        EXPECT_EQ(current_action(SIGINT).sa_handler == record_signal, c.interrupt_handlers_kept);
        // Other handlers are covered all the same; ignored signals stay ignored.
        EXPECT_NE(current_action(SIGUSR2).sa_handler, record_signal);
        EXPECT_EQ(current_action(SIGHUP).sa_handler, SIG_IGN);
        EXPECT_NE(current_action(SIGQUIT).sa_handler, SIG_DFL);
        out_abort(&record);
        // Everything is put back.
        EXPECT_EQ(current_action(SIGTERM).sa_handler, record_signal);
        EXPECT_EQ(current_action(SIGINT).sa_handler, record_signal);
        EXPECT_EQ(current_action(SIGUSR2).sa_handler, record_signal);
        EXPECT_EQ(current_action(SIGHUP).sa_handler, SIG_IGN);
        EXPECT_EQ(current_action(SIGQUIT).sa_handler, SIG_DFL);
    }
    // out_abort brought back this test's own handlers, not the defaults. They have to be reset by
    // hand because the fixture's TearDown expects the default action for each signal.
    struct sigaction reset {};
    reset.sa_handler = SIG_DFL;
    sigemptyset(&reset.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGUSR2, SIGHUP}) {
        sigaction(s, &reset, nullptr);
    }
}

// Forks a child that prepares an output in `directory` and keeps writing to it
// slowly; returns the child's pid.
pid_t start_slow_writer(const std::string &directory, bool private_output) {
    pid_t pid = fork();
    // The parent returns here with the child's pid, or with -1 if the fork failed. The child does
    // not return: it leaves through _exit or is ended by a signal.
    if (pid != 0) {
        return pid;
    }
    // SIGQUIT and SIGXCPU would otherwise leave a core file.
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    xqm_output record;
    std::string out = directory + "/export.img";
    if (out_open_kind(nullptr, out.c_str(), 0600, private_output, &record) != 0) {
        _exit(3);
    }
    char block[512] = {};
    for (int i = 0; i < 2000; ++i) {  // about 20 s at most
        if (write(record.descriptor, block, sizeof block) != sizeof block) {
            _exit(4);
        }
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    // Reached only if no signal came, so a child whose test has gone away ends by itself.
    _exit(5);
}

// Waits up to 1000 times 5 ms, about 5 seconds, for the child's output to appear. It gives up
// early if the child has ended; that call also reaps the child, so its pid must not be waited for
// again.
bool wait_for_entry(const std::string &directory, pid_t child) {
    for (int i = 0; i < 1000; ++i) {
        if (!entries(directory).empty()) {
            return true;
        }
        if (waitpid(child, nullptr, WNOHANG) == child) {
            return false;
        }
        usleep(5000);
    }
    return false;
}

// Waits up to 1000 times 10 ms, about 10 seconds, and then kills and reaps the child so that a
// hanging one cannot hold up the run. The -1 it then returns reads neither as an exit nor as a
// death by signal.
int wait_for_child(pid_t child) {
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
        pid_t r = waitpid(child, &status, WNOHANG);
        if (r == child) {
            return status;
        }
        usleep(10000);
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
}

TEST(SignalCleanup, ATerminatingSignalRemovesTheTemporaryAndStillEndsTheProcess) {
    const int signals[] = {SIGTERM, SIGINT,    SIGHUP,  SIGQUIT, SIGALRM,
                           SIGXCPU, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2};
    for (int s : signals) {
        SCOPED_TRACE(strsignal(s));
        testsupport::TempDir d;
        // The SIGUSR1 round uses a private output and the others an ordinary one, so both kinds go
        // through the clean-up.
        pid_t child = start_slow_writer(d.path(), s == SIGUSR1);
        ASSERT_GT(child, 0);
        ASSERT_TRUE(wait_for_entry(d.path(), child));
        EXPECT_EQ(entries(d.path()).size(), 1u);
        ASSERT_EQ(kill(child, s), 0);
        int status = wait_for_child(child);
        ASSERT_NE(status, -1) << "the writer did not end";
        // The signal's default action still ends the process...
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), s);
        // ...and no temporary is left behind.
        EXPECT_TRUE(entries(d.path()).empty());
    }
}

TEST(SignalCleanup, ATemporaryThatCannotBeRemovedIsReported) {
    testsupport::TempDir d;
    int err_pipe[2];
    ASSERT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(err_pipe[1], STDERR_FILENO);
        xqm_output record;
        if (out_open_kind(nullptr, (d.path() + "/e.img").c_str(), 0600, false, &record) != 0) {
            _exit(3);
        }
        // Sleeps until the parent's signal. The clean-up is expected to end the process, so the
        // _exit after it would mean that the signal did not.
        pause();
        _exit(4);
    }
    close(err_pipe[1]);
    ASSERT_TRUE(wait_for_entry(d.path(), child));
    // Read while the child is alive, because the message expected below has to contain this very
    // name.
    std::string temporary = entries(d.path()).at(0);
    // An immutable directory refuses the removal, even to root.
    bv_unique_fd dir_fd(open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int flags = 0;
    // Reading and setting the flags can fail for lack of privileges or of support in the file
    // system. The child is ended and checked either way, and only then is the test skipped.
    bool immutable = ioctl(dir_fd.get(), FS_IOC_GETFLAGS, &flags) == 0;
    if (immutable) {
        int set = flags | FS_IMMUTABLE_FL;
        immutable = ioctl(dir_fd.get(), FS_IOC_SETFLAGS, &set) == 0;
    }
    ASSERT_EQ(kill(child, SIGTERM), 0);
    int status = wait_for_child(child);
    if (immutable) {
        // Taken off before any check can leave the test, because an immutable directory could not
        // be emptied or removed afterwards.
        ioctl(dir_fd.get(), FS_IOC_SETFLAGS, &flags);
    }
    std::string err;
    char buffer[1024];
    ssize_t n;
    while ((n = read(err_pipe[0], buffer, sizeof buffer)) > 0) {
        err.append(buffer, static_cast<size_t>(n));
    }
    close(err_pipe[0]);
    // A failed removal must not keep the process alive: it still dies of the signal it was sent.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    if (!immutable) {
        GTEST_SKIP() << "cannot make a directory immutable here";
    }
    EXPECT_EQ(err,
              "xqmmount: could not remove the temporary output file, which holds the output's "
              "data: " +
                  temporary + "\n");
    EXPECT_EQ(entries(d.path()), std::vector<std::string>{temporary});
}

TEST(SignalCleanup, ACallerWithACancellationFlagFinishesCleanly) {
    // The engine's pattern for verbs that cancel: SIGTERM only raises the flag,
    // the copy stops, and out_finish removes the temporary.
    testsupport::TempDir d;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Static, because a lambda without captures can reach only variables of static duration.
        // volatile sig_atomic_t is the type the language guarantees a handler may set.
        static volatile sig_atomic_t cancel = 0;
        struct sigaction on_term {};
        on_term.sa_handler = [](int) { cancel = 1; };
        sigemptyset(&on_term.sa_mask);
        sigaction(SIGTERM, &on_term, nullptr);
        static volatile int flag = 0;
        xqm_output_source source = {-1, false, true, &flag};
        xqm_output record;
        std::string out = d.path() + "/new.xqm";
        if (out_open_kind(&source, out.c_str(), 0600, true, &record) != 0) {
            _exit(3);
        }
        // Writes about every 10 ms and looks at the handler's variable before each round, so the
        // signal ends the loop soon after it arrives.
        for (int i = 0; i < 2000 && !cancel; ++i) {
            char block[512] = {};
            if (write(record.descriptor, block, sizeof block) != sizeof block) {
                _exit(4);
            }
            usleep(10000);
        }
        // Only now does the source's flag follow the handler. The copy's result passed next is 0,
        // so the ECANCELED can only come from out_finish reading this flag.
        flag = cancel;
        int r = out_finish(&source, out.c_str(), &record, 0, nullptr, nullptr);
        _exit(r == -XQM_ECANCELED ? 0 : 6);
    }
    ASSERT_TRUE(wait_for_entry(d.path(), child));
    ASSERT_EQ(kill(child, SIGTERM), 0);
    int status = wait_for_child(child);
    // The child must have exited by itself. Death by SIGTERM would mean that opening the output
    // had replaced the caller's handler.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(entries(d.path()).empty());
}

TEST(SignalCleanup, AfterPublishingASignalNoLongerTouchesTheOutput) {
    testsupport::TempDir d;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        xqm_output record;
        std::string out = d.path() + "/done.img";
        if (out_open_kind(nullptr, out.c_str(), 0600, false, &record) != 0 ||
            write(record.descriptor, "x", 1) != 1 ||
            out_finish(nullptr, out.c_str(), &record, 0, nullptr, nullptr) != 0) {
            _exit(3);
        }
        // Publishing has put the default action back, so the signal ends the process as usual. The
        // finished file must stay, since it is no longer a temporary.
        raise(SIGTERM);
        _exit(4);
    }
    int status = wait_for_child(child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(entries(d.path()), std::vector<std::string>{"done.img"});
    EXPECT_EQ(read_file(d.file("done.img")), "x");
}

// ---------------------------------------------------------------- leftovers

// Collects the core's diagnostic lines while it lives; standard error again after.
class DiagnosticLines {
  public:
    // Registers this object's address as the user pointer, which is why copying is forbidden
    // below: a copy would not receive the lines, and its destructor would end the collecting too
    // early.
    DiagnosticLines() { xqm_set_diagnostic_sink(&DiagnosticLines::keep, this); }
    ~DiagnosticLines() { xqm_set_diagnostic_sink(xqm_diagnostic_to_stderr, nullptr); }
    DiagnosticLines(const DiagnosticLines &) = delete;
    DiagnosticLines &operator=(const DiagnosticLines &) = delete;
    std::string text;

  private:
    static void keep(const char *line, void *user) {
        // The lines arrive with their line breaks, so they are simply joined and compared as one
        // text.
        static_cast<DiagnosticLines *>(user)->text += line;
    }
};

// This process runs `operation` while it lives, "output" again after.
class OperationScope {
  public:
    explicit OperationScope(const char *operation) {
        EXPECT_EQ(xqm_output_set_operation(operation), 0);
    }
    // Returns to the fixed "output" rather than to an earlier value, so scopes inside one another
    // would not restore the outer operation.
    ~OperationScope() { xqm_output_set_operation("output"); }
    OperationScope(const OperationScope &) = delete;
    OperationScope &operator=(const OperationScope &) = delete;
};

// Prepares an output of `operation` at `path` and aborts it at once; the
// diagnostic lines that preparing gave.
std::string prepare_and_abort(const char *operation, const std::string &path) {
    OperationScope scope(operation);
    DiagnosticLines lines;
    xqm_output record;
    // Opening is the step that looks for leftovers beside the path. The abort then removes only
    // this call's own temporary, so whatever is in the directory afterwards was left there by the
    // opening.
    EXPECT_EQ(out_open_kind(nullptr, path.c_str(), 0600, true, &record), 0) << path;
    out_abort(&record);
    return lines.text;
}

TEST(Leftovers, ALaterRunOfTheSameOperationRemovesWhatAKilledWriterLeft) {
    struct Case {
        const char *operation;
        const char *final_name;
        bool removed;
    };
    // Operation and final name must both match in full. "export.im" is the telling row: the
    // leftover's name begins with ".quorlin-export-export.im", so comparing beginnings alone would
    // take it for its own.
    const Case cases[] = {
        {"export", "export.img", true},
        {"create", "export.img", false},  // another operation's leftover is not its own
        {"export", "export.im", false},   // nor is another output's
        {"export", "other.img", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.operation << " " << c.final_name);
        testsupport::TempDir d;
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Changes the operation in the child only. The parent keeps "output" until
            // prepare_and_abort sets its own.
            xqm_output_set_operation("export");
            xqm_output record;
            if (out_open_kind(nullptr, d.file("export.img").c_str(), 0600, false, &record) != 0 ||
                write(record.descriptor, "plaintext", 9) != 9) {
                _exit(3);
            }
            pause();
            _exit(4);
        }
        ASSERT_TRUE(wait_for_entry(d.path(), child));
        const std::string leftover = entries(d.path()).at(0);
        EXPECT_EQ(leftover.rfind(".quorlin-export-export.img." + std::to_string(child) + "-", 0),
                  0u)
            << leftover;
        // SIGKILL cannot be caught, so the clean-up handler does not run and the temporary stays
        // behind, as after a crash.
        ASSERT_EQ(kill(child, SIGKILL), 0);
        // Reaping matters here: until then the dead child still occupies its pid, and the writer
        // named in the leftover would not be fully gone.
        const int status = wait_for_child(child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        ASSERT_EQ(entries(d.path()), std::vector<std::string>{leftover});

        const std::string said = prepare_and_abort(c.operation, d.file(c.final_name));
        if (c.removed) {
            EXPECT_TRUE(entries(d.path()).empty());
            EXPECT_EQ(said,
                      "Removed '" + leftover + "', left behind by an interrupted earlier run.\n");
        } else {
            EXPECT_EQ(entries(d.path()), std::vector<std::string>{leftover});
            EXPECT_EQ(said, "");
        }
    }
}

TEST(Leftovers, OnlyATemporaryWhoseWriterIsProvablyGoneIsRemoved) {
    bv_process_info me{};
    // Asks for this process's own start time, so that a row below can name a writer that is
    // certainly still running.
    ASSERT_EQ(bv_process_query(getpid(), &me), 0);
    // A child that has ended and been reaped: its pid names no process.
    pid_t ended = fork();
    ASSERT_GE(ended, 0);
    if (ended == 0) {
        _exit(0);
    }
    ASSERT_TRUE(WIFEXITED(wait_for_child(ended)));
    struct Case {
        const char *what;
        xqm_output_writer writer;
        bool locked;   // another open file holds its lock
        bool foreign;  // owned by another user
        bool removed;
        const char *note;  // the diagnostic line's start, or empty
    };
    const int32_t self = static_cast<int32_t>(getpid());
    // A pid alone is not enough, since it can be given out again: with start_us + 1 the pid exists
    // but belongs to a process with another start time, so the writer is gone and the file is
    // removed. A lock or another owner keeps the file even when the writer has ended, and then
    // nothing is printed.
    const Case cases[] = {
        {"writer ended", {static_cast<int32_t>(ended), 5}, false, false, true, "Removed '"},
        {"pid now names another process", {self, me.start_us + 1}, false, false, true, "Removed '"},
        {"writer still running", {self, me.start_us}, false, false, false, "Note: '"},
        {"writer ended but the file is held",
         {static_cast<int32_t>(ended), 5},
         true,
         false,
         false,
         ""},
        {"another user's file", {static_cast<int32_t>(ended), 5}, false, true, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir d;
        char name[XQM_OUTPUT_NAME_SIZE];
        // Built with the core's own function, so the later run meets a name in exactly the form it
        // reads back.
        ASSERT_EQ(xqm_output_temporary_name(name, sizeof name, "rekey", "c.xqm", &c.writer, 1), 0);
        write_file(d.file(name), "partial container");
        bv_unique_fd holder;
        if (c.locked) {
            // An flock lock belongs to the open file, not to the process. A second opening in this
            // same process therefore conflicts with it, just as one held by another process would.
            holder.reset(open(d.file(name).c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(flock(holder.get(), LOCK_EX | LOCK_NB), 0);
        }
        if (c.foreign) {
            ASSERT_EQ(chown(d.file(name).c_str(), 65534, 65534), 0);
        }
        const std::string said = prepare_and_abort("rekey", d.file("c.xqm"));
        EXPECT_EQ(entries(d.path()).empty(), c.removed);
        EXPECT_EQ(said.rfind(c.note, 0), 0u) << said;
        // An empty note is a prefix of any text, so the check above passes for it whatever was
        // printed. This one makes sure that such a row really printed nothing.
        EXPECT_EQ(said.empty(), c.note[0] == '\0') << said;
        if (!said.empty()) {
            EXPECT_NE(said.find(name), std::string::npos) << said;
        }
    }
}

TEST(Leftovers, AWorkFolderOfAKilledWriterIsRemovedWhenItHoldsOnlyItsFiles) {
    struct Case {
        const char *what;
        bool killed;
        bool subfolder;  // something the writer would not have made
        bool removed;
        const char *note;
    };
    // A killed writer's folder is removed together with the plain file in it. A folder inside
    // means that somebody else may have used it, so it is kept, and without a note.
    const Case cases[] = {
        {"writer killed", true, false, true, "Removed '"},
        {"writer killed, a folder inside", true, true, false, ""},
        {"writer still running", false, false, false, "Note: '"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir d;
        int ready[2];
        // The folder becomes visible before its contents are complete, so waiting for a directory
        // entry would be too early. The child sends one byte when everything is in place.
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            xqm_output_set_operation("create");
            bv_unique_fd directory(open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            char name[XQM_OUTPUT_NAME_SIZE];
            int held = -1;
            // The call also hands back a descriptor in held, which the child leaves open until it
            // ends.
            if (xqm_make_work_folder(directory.get(), "c.xqm", name, sizeof name, &held) != 0) {
                _exit(3);
            }
            const std::string folder = d.file(name);
            write_file(folder + "/blank.cdr", "formatted");
            if (c.subfolder && mkdir((folder + "/more").c_str(), 0700) != 0) {
                _exit(4);
            }
            if (write(ready[1], "r", 1) != 1) {
                _exit(5);
            }
            pause();
            _exit(6);
        }
        // With the parent's copy closed, a child that fails early makes the read below return 0
        // and fail the test, instead of leaving it waiting.
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        const std::vector<std::string> made = entries(d.path());
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(made[0].rfind(".quorlin-create-c.xqm." + std::to_string(child) + "-", 0), 0u)
            << made[0];
        struct stat st {};
        ASSERT_EQ(stat(d.file(made[0]).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        if (c.killed) {
            ASSERT_EQ(kill(child, SIGKILL), 0);
            // Also reaps the child, so that the pid in the folder's name no longer belongs to any
            // process when the next run looks at it.
            ASSERT_TRUE(WIFSIGNALED(wait_for_child(child)));
        }

        const std::string said = prepare_and_abort("create", d.file("c.xqm"));
        EXPECT_EQ(entries(d.path()).empty(), c.removed);
        EXPECT_EQ(said.rfind(c.note, 0), 0u) << said;
        EXPECT_EQ(said.empty(), c.note[0] == '\0') << said;
        // In this row the writer had to stay alive during the check, so it is ended and reaped
        // only now.
        if (!c.killed) {
            kill(child, SIGKILL);
            wait_for_child(child);
        }
    }
}

TEST(Leftovers, APublishingWriterHoldsItsTemporaryAgainstALaterRun) {
    // A later run in another process sees a running writer's temporary, locked,
    // and leaves it, even when the pid and start time in its name were wrong.
    testsupport::TempDir d;
    xqm_output record;
    ASSERT_EQ(out_open_kind(nullptr, d.file("c.xqm").c_str(), 0600, true, &record), 0);
    const std::string temporary = record.temporary_name;
    bv_unique_fd other(open(d.file(temporary).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(other);
    // The lock attempt through a second opening fails, which shows that the prepared output
    // already holds its own lock on the file.
    EXPECT_NE(flock(other.get(), LOCK_EX | LOCK_NB), 0);
    // Tells a lock held elsewhere from any other reason why flock could fail.
    EXPECT_EQ(errno, EWOULDBLOCK);
    out_abort(&record);
}

}  // namespace
