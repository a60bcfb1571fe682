// Tests of the engine's import driver against a stand-in worker: how every
// worker outcome is judged, what is published, and that nothing is left.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "import_veracrypt.h"
#include "platform/errors.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace {

std::vector<std::string> entries(const std::string &path) {
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    for (dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(d);
    return names;
}

// The base for the bad records: a test changes one field of it, so a refusal can only come from
// that field. The status stays zero, which is success, and 1 MiB is 2048 whole sectors of 512
// bytes.
bv_import_record good_record() {
    bv_import_record record{};
    record.size = 1 << 20;
    std::strcpy(record.report, "Filesystem @ LBA 0: FAT16/FAT12 filesystem");
    record.memory_locked = 1;
    return record;
}

// Runs the driver with the stand-in worker fed `exit_status` and `bytes`
// through a standard input redirected to a file.
struct Outcome {
    int rc;
    bv_import_result result;
};

// The feed file lies beside the "in" and "out" folders, not inside them, so the checks of their
// contents do not see it.
Outcome run(const testsupport::TempDir &dir, unsigned char exit_status, const std::string &bytes,
            const std::string &dest) {
    std::string feed = dir.file("feed");
    {
        // The inner block closes the stream, which writes out its buffer before the file is opened
        // for reading.
        std::ofstream f(feed, std::ios::binary | std::ios::trunc);
        f.put(static_cast<char>(exit_status));
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // Keeps the real standard input so that it can be put back after the run; otherwise later
    // tests would read from this feed.
    int saved = dup(0);
    int fd = open(feed.c_str(), O_RDONLY | O_CLOEXEC);
    // The copy made by dup2 does not inherit O_CLOEXEC, so descriptor 0 stays open in the worker
    // while the original closes.
    dup2(fd, 0);
    close(fd);
    Outcome outcome{};
    static volatile int never = 0;
    outcome.rc = bv_mac_import(testsupport::program("fake-import-worker").c_str(),
                               testsupport::program("quorlin-engine").c_str(),
                               dir.file("in/volume.hc").c_str(), dest.c_str(), &never, nullptr,
                               nullptr, &outcome.result);
    dup2(saved, 0);
    close(saved);
    return outcome;
}

// The explicit length keeps the zero bytes inside the record. It must not exceed the size of the
// record; a smaller one, such as 100, gives a cut-off record.
std::string as_bytes(const bv_import_record &record, size_t length = sizeof(bv_import_record)) {
    return std::string(reinterpret_cast<const char *>(&record), length);
}

class ImportDriver : public ::testing::Test {
  protected:
    void SetUp() override {
        mkdir(dir_.file("in").c_str(), 0700);
        mkdir(dir_.file("out").c_str(), 0700);
        std::ofstream(dir_.file("in/volume.hc")) << std::string(4096, 'v');
    }
    void TearDown() override {
        // Checked after each test: the source must still be there, with nothing new beside it.
        EXPECT_EQ(entries(dir_.file("in")), std::vector<std::string>{"volume.hc"});
    }
    testsupport::TempDir dir_;
};

TEST_F(ImportDriver, PublishesAWellFormedSuccess) {
    std::string dest = dir_.file("out/new.xqm");
    Outcome o = run(dir_, 0, as_bytes(good_record()), dest);
    EXPECT_EQ(o.rc, 0);
    EXPECT_TRUE(o.result.published);
    EXPECT_EQ(o.result.record.size, 1u << 20);
    EXPECT_STREQ(o.result.record.report, "Filesystem @ LBA 0: FAT16/FAT12 filesystem");
    EXPECT_EQ(entries(dir_.file("out")), std::vector<std::string>{"new.xqm"});
    struct stat st {};
    ASSERT_EQ(stat(dest.c_str(), &st), 0);
    // The mask 07777 drops the file type but keeps the set-id and sticky bits, so those must be
    // clear too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 4);
}

TEST_F(ImportDriver, JudgesEveryWorkerOutcome) {
    bv_import_record failed = good_record();
    failed.status = -XQM_EACCES;
    bv_import_record positive = good_record();
    positive.status = 5;
    bv_import_record too_negative = good_record();
    // One below -4095, the lowest status that is still taken as an error code.
    too_negative.status = -4096;
    bv_import_record empty = good_record();
    empty.size = 0;
    bv_import_record uneven = good_record();
    // 1000 is one sector of 512 bytes and 488 bytes more.
    uneven.size = 1000;
    bv_import_record unterminated = good_record();
    // Fills the field to its last byte, so reading it as a C string would run past its end.
    std::memset(unterminated.report, 'x', sizeof(unterminated.report));
    bv_import_record sandbox = good_record();
    sandbox.status = -XQM_EPERM;
    struct Case {
        const char *name;
        unsigned char exit_status;
        std::string bytes;
        int expected;
    };
    // A well-formed negative status is handed on as the result. Whatever breaks the record's rules
    // becomes EIO, and so does a worker exit of 1, even with a good record.
    const Case cases[] = {
        {"worker status is the result", 0, as_bytes(failed), -XQM_EACCES},
        {"sandbox failure", 0, as_bytes(sandbox), -XQM_EPERM},
        {"worker exit 1", 1, as_bytes(good_record()), -XQM_EIO},
        {"short record", 0, as_bytes(good_record(), 100), -XQM_EIO},
        {"no record", 0, "", -XQM_EIO},
        {"positive status", 0, as_bytes(positive), -XQM_EIO},
        {"status below -4095", 0, as_bytes(too_negative), -XQM_EIO},
        {"no data", 0, as_bytes(empty), -XQM_EIO},
        {"data not whole sectors", 0, as_bytes(uneven), -XQM_EIO},
        {"report without terminator", 0, as_bytes(unterminated), -XQM_EIO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = run(dir_, c.exit_status, c.bytes, dir_.file("out/new.xqm"));
        EXPECT_EQ(o.rc, c.expected);
        EXPECT_FALSE(o.result.published);
        EXPECT_TRUE(entries(dir_.file("out")).empty());
    }
}

TEST_F(ImportDriver, RefusesPathsBeforeStartingAnything) {
    struct Case {
        const char *name;
        std::string source;
        std::string dest;
        int expected;
    };
    // A single folder name of 1100 bytes, far above the 255 that Linux file systems commonly
    // allow.
    const std::string long_dir(1100, 'd');
    const Case cases[] = {
        {"empty source name", dir_.file("in/"), dir_.file("out/new.xqm"), -XQM_EINVAL},
        {"dot destination", dir_.file("in/volume.hc"), dir_.file("out/."), -XQM_EINVAL},
        {"dot-dot destination", dir_.file("in/volume.hc"), dir_.file("out/.."), -XQM_EINVAL},
        {"destination folder too long", dir_.file("in/volume.hc"), "/" + long_dir + "/x",
         -XQM_ENAMETOOLONG},
        {"missing destination folder", dir_.file("in/volume.hc"), dir_.file("none/new.xqm"),
         -XQM_ENOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bv_import_result result{};
        static volatile int never = 0;
        // /bin/false would fail without sending a record, so the specific codes expected here have
        // to come from the driver's own checks of the paths.
        EXPECT_EQ(bv_mac_import("/bin/false", "/bin/false", c.source.c_str(), c.dest.c_str(),
                                &never, nullptr, nullptr, &result),
                  c.expected);
        EXPECT_TRUE(entries(dir_.file("out")).empty());
    }
    // A raised cancellation flag stops before the output is created.
    bv_import_result result{};
    // Raised from the start, with both paths valid, so that only the flag can be the reason for
    // stopping.
    static volatile int raised = 1;
    EXPECT_EQ(bv_mac_import("/bin/false", "/bin/false", dir_.file("in/volume.hc").c_str(),
                            dir_.file("out/new.xqm").c_str(), &raised, nullptr, nullptr, &result),
              -XQM_ECANCELED);
    EXPECT_TRUE(entries(dir_.file("out")).empty());
}

}  // namespace
