// Tests of the stable private copy that the import reads instead of its source.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/staging.h"
#include "testsupport/temp_dir.h"

namespace {

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    int *out() { return &fd_; }

  private:
    int fd_;
};

size_t entries(const std::string &path) {
    size_t n = 0;
    DIR *d = opendir(path.c_str());
    for (dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") {
            ++n;
        }
    }
    closedir(d);
    return n;
}

std::string make_file(const testsupport::TempDir &dir, const std::string &name, size_t size) {
    std::string path = dir.file(name);
    std::vector<unsigned char> data(size);
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<unsigned char>(i * 131 + i / 4096);
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_EQ(write(fd, data.data(), size), static_cast<ssize_t>(size));
    close(fd);
    return path;
}

TEST(PrivateCopy, CopiesIntoAnUnnamedReadOnlyFile) {
    testsupport::TempDir dir;
    std::string source_path = make_file(dir, "source", 3 * 1024 * 1024 + 512);
    mkdir(dir.file("staging").c_str(), 0700);
    Fd staging(open(dir.file("staging").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Fd source(open(source_path.c_str(), O_RDONLY | O_CLOEXEC));
    Fd copy;
    ASSERT_EQ(bv_platform_private_copy(source.get(), staging.get(), copy.out()), 0);
    EXPECT_EQ(fcntl(copy.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_NE(fcntl(copy.get(), F_GETFD) & FD_CLOEXEC, 0);
    struct stat st;
    ASSERT_EQ(fstat(copy.get(), &st), 0);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 3 * 1024 * 1024 + 512);
    EXPECT_EQ(entries(dir.file("staging")), 0u);
    std::vector<unsigned char> a(st.st_size), b(st.st_size);
    ASSERT_EQ(pread(source.get(), a.data(), a.size(), 0), st.st_size);
    ASSERT_EQ(pread(copy.get(), b.data(), b.size(), 0), st.st_size);
    EXPECT_TRUE(a == b);
    // The source's shared lock is released again.
    Fd writer(open(source_path.c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_EQ(flock(writer.get(), LOCK_EX | LOCK_NB), 0);
}

TEST(PrivateCopy, RefusesWhatCannotBeCopiedStably) {
    testsupport::TempDir dir;
    std::string source_path = make_file(dir, "source", 4096);
    Fd staging(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Fd copy;
    // Not a regular file.
    EXPECT_EQ(bv_platform_private_copy(staging.get(), staging.get(), copy.out()), -XQM_EINVAL);
    EXPECT_EQ(copy.get(), -1);
    // Locked exclusively by a writer.
    Fd source(open(source_path.c_str(), O_RDONLY | O_CLOEXEC));
    Fd writer(open(source_path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(flock(writer.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(bv_platform_private_copy(source.get(), staging.get(), copy.out()), -XQM_EBUSY);
    EXPECT_EQ(copy.get(), -1);
    // A staging "directory" that is a file.
    ASSERT_EQ(flock(writer.get(), LOCK_UN), 0);
    EXPECT_NE(bv_platform_private_copy(source.get(), source.get(), copy.out()), 0);
    EXPECT_EQ(bv_platform_private_copy(source.get(), staging.get(), nullptr), -XQM_EINVAL);
    EXPECT_EQ(entries(dir.path()), 1u);
}

#ifdef BV_TEST_ONLY_OPTIONS
// A writer that ignores locks, as another program would, changes the source
// while the copy is being taken: once, between two chunks of a byte copy
// (or after a clone), through the copy's test seam.
struct Change {
    const char *name;
    // Changes the source open for writing; `before` is its state as the
    // copy started.
    void (*apply)(int writer, const struct stat &before);
};

struct ChangeRun {
    const Change *change;
    int writer;
    struct stat before;
    int calls = 0;
};

TEST(PrivateCopy, SourceChangedDuringTheCopyIsStale) {
    const Change changes[] = {
        {"grown by one byte",
         [](int writer, const struct stat &before) {
             EXPECT_EQ(pwrite(writer, "z", 1, before.st_size), 1);
         }},
        // Same size: only the times tell. They move in clock ticks, so the
        // byte is written until its change shows.
        {"a byte rewritten in place",
         [](int writer, const struct stat &before) {
             struct stat now {};
             for (int attempt = 0; attempt < 1000; ++attempt) {
                 EXPECT_EQ(pwrite(writer, "z", 1, 12345), 1);
                 ASSERT_EQ(fstat(writer, &now), 0);
                 if (now.st_ctim.tv_sec != before.st_ctim.tv_sec ||
                     now.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
                     return;
                 }
                 usleep(1000);
             }
             ADD_FAILURE() << "the source's change time never moved";
         }},
    };
    for (const Change &change : changes) {
        SCOPED_TRACE(change.name);
        testsupport::TempDir dir;
        // Several chunks of the byte copy, so that one follows the change.
        std::string source_path = make_file(dir, "source", 3 * 1024 * 1024 + 512);
        Fd staging(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        Fd source(open(source_path.c_str(), O_RDONLY | O_CLOEXEC));
        Fd writer(open(source_path.c_str(), O_WRONLY | O_CLOEXEC));
        ChangeRun run{&change, writer.get(), {}};
        ASSERT_EQ(fstat(source.get(), &run.before), 0);
        bv_platform_private_copy_test_between(
            [](void *context) {
                auto *current = static_cast<ChangeRun *>(context);
                if (current->calls++ == 0) {
                    current->change->apply(current->writer, current->before);
                }
            },
            &run);
        Fd copy;
        int rc = bv_platform_private_copy(source.get(), staging.get(), copy.out());
        bv_platform_private_copy_test_between(nullptr, nullptr);
        EXPECT_GE(run.calls, 1);
        EXPECT_EQ(rc, -XQM_ESTALE);
        EXPECT_EQ(copy.get(), -1);
    }
}
#else
TEST(PrivateCopy, SourceChangedDuringTheCopyIsStale) {
    GTEST_SKIP() << "built without BV_TEST_ONLY_OPTIONS";
}
#endif

}  // namespace
