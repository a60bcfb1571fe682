// The table of the kinds of mount: what every row must hold for the service,
// the workers' build and the records to agree on it, the lookups the service
// reads it through, the programs each row runs, and the direct workers' own
// kinds, which must say what their rows say.
#include "quorlin/mount_backend.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "testsupport/process.h"
#include "worker_kinds.h"

namespace {

using quorlin::directReader;
using quorlin::mountBackend;
using quorlin::MountBackend;
using quorlin::MountBackendKind;
using quorlin::mountBackends;
using quorlin::MountRoad;
using quorlin::servingFilesystem;

constexpr const char *kExtSuperblock = "Linux Ext2/3/4 Superblock verified @ LBA 2";

std::string text(const char *value) {
    return value == nullptr ? std::string("(none)") : std::string(value);
}

std::optional<std::string> optional_text(const char *value) {
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// Names, workers and kinds each belong to one row; the one row without a name
// is the read-only disk image, which a record without `filesystemBackend`
// means.
TEST(MountBackendTable, RowsAreUnique) {
    std::set<MountBackendKind> kinds;
    std::set<std::string> names;
    std::set<std::string> workers;
    std::set<std::string> types;
    int unnamed = 0;
    for (const MountBackend &row : mountBackends()) {
        SCOPED_TRACE(text(row.name));
        EXPECT_TRUE(kinds.insert(row.kind).second);
        EXPECT_TRUE(workers.insert(row.worker).second);
        if (row.name == nullptr) {
            ++unnamed;
            EXPECT_EQ(row.road, MountRoad::diskImage);
        } else {
            EXPECT_TRUE(names.insert(row.name).second);
        }
        if (row.filesystemType != nullptr) {
            EXPECT_TRUE(types.insert(row.filesystemType).second);
        }
    }
    EXPECT_EQ(unnamed, 1);
}

// Each road's rows carry what that road starts, and the flags agree with
// each other.
TEST(MountBackendTable, RoadsAndFlagsAgree) {
    for (const MountBackend &row : mountBackends()) {
        SCOPED_TRACE(text(row.name));
        switch (row.road) {
            case MountRoad::direct:
                // The direct workers are built as quorlin-<backend>-worker, each
                // with its filesystem process.
                ASSERT_NE(row.name, nullptr);
                EXPECT_EQ(std::string(row.worker), "quorlin-" + std::string(row.name) + "-worker");
                EXPECT_TRUE(row.filesystemProcess);
                EXPECT_EQ(row.guard, nullptr);
                EXPECT_NE(row.filesystemType, nullptr);
                break;
            case MountRoad::diskImage:
                // The disk image serves any guest read-only.
                EXPECT_FALSE(row.filesystemProcess);
                EXPECT_EQ(row.guard, nullptr);
                EXPECT_EQ(row.filesystemType, nullptr);
                EXPECT_FALSE(row.writesOnRequest);
                EXPECT_FALSE(row.alwaysWrites);
                break;
            case MountRoad::writableImage:
                EXPECT_FALSE(row.filesystemProcess);
                EXPECT_NE(row.guard, nullptr);
                EXPECT_NE(row.filesystemType, nullptr);
                break;
        }
        // A kind that always writes is one that writes; only one that writes
        // on request alone is told so.
        EXPECT_TRUE(!row.alwaysWrites || row.writesOnRequest);
        EXPECT_EQ(row.toldToWrite(), row.writesOnRequest && !row.alwaysWrites);
        EXPECT_EQ(row.writesOnRequest, row.writeRequestVersion > 0);
        // A legacy text belongs to a kind that reads its guest directly.
        EXPECT_TRUE(row.legacyFilesystem == nullptr || row.readsDirectly);
        EXPECT_TRUE(!row.readsDirectly || (row.road == MountRoad::direct && !row.alwaysWrites));
        EXPECT_LE(row.readOnlyVersion, row.writableVersion);
    }
}

// Every row is found by its recorded name, by its kind and by the guest type
// it serves; names are compared exactly, and another build's name has no row.
TEST(MountBackendTable, Lookups) {
    for (const MountBackend &row : mountBackends()) {
        SCOPED_TRACE(text(row.name));
        EXPECT_EQ(mountBackend(optional_text(row.name)), &row);
        EXPECT_EQ(&mountBackend(row.kind), &row);
        EXPECT_TRUE(quorlin::isMountBackend(optional_text(row.name), row.kind));
        if (row.filesystemType != nullptr) {
            EXPECT_EQ(servingFilesystem(std::string(row.filesystemType)), &row);
        }
    }
    for (const char *unknown : {"EXT4", "ext", "fat", "", "hfs"}) {
        EXPECT_EQ(mountBackend(std::optional<std::string>(unknown)), nullptr) << unknown;
    }
    EXPECT_FALSE(quorlin::isMountBackend(std::string("hfs"), MountBackendKind::diskImage));
    EXPECT_EQ(servingFilesystem(std::string("fat")), nullptr);
    EXPECT_EQ(servingFilesystem(std::nullopt), nullptr);
}

// The rows that read directly are found by their guest type, or without one
// by their legacy filesystem text; every other guest goes through the disk
// image. Only ext reads directly when read-only.
TEST(MountBackendTable, DirectReaders) {
    for (const MountBackend &row : mountBackends()) {
        if (row.filesystemType == nullptr) {
            continue;
        }
        SCOPED_TRACE(text(row.name));
        EXPECT_EQ(directReader(std::string(row.filesystemType), ""),
                  row.readsDirectly ? &row : nullptr);
        if (row.legacyFilesystem != nullptr) {
            EXPECT_EQ(directReader(std::nullopt, row.legacyFilesystem), &row);
        }
    }
    const struct {
        std::optional<std::string> type;
        std::string filesystem;
        std::optional<MountBackendKind> reader;
    } cases[] = {
        {"ext", "ext4 clean", MountBackendKind::ext4},
        {std::nullopt, kExtSuperblock, MountBackendKind::ext4},
        {"fat", kExtSuperblock, std::nullopt},
        {"exfat", "exFAT", std::nullopt},
        {"ntfs", "NTFS", std::nullopt},
        {"apfs", "APFS", std::nullopt},
        {std::nullopt, "exFAT", std::nullopt},
        {"ext4", "ext4 clean", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type.value_or("(none)") + " / " + c.filesystem);
        const MountBackend *row = directReader(c.type, c.filesystem);
        EXPECT_EQ(row ? std::optional(row->kind) : std::nullopt, c.reader);
    }
}

// What the kinds that clients and stored records already know promise them:
// which of them the service tells to write, from which mount request version
// a client may ask them to, and whether their volume shows the session's
// access. These are agreements with other programs, not rules of the table,
// so a new kind adds nothing here.
TEST(MountBackendTable, WritingAsShipped) {
    const struct {
        MountBackendKind kind;
        bool alwaysWrites;
        bool toldToWrite;
        std::int64_t writeRequestVersion;
        bool volumeShowsAccess;
    } cases[] = {
        {MountBackendKind::exfat, true, false, 6, true},
        {MountBackendKind::ext4, false, true, 7, false},
        {MountBackendKind::ntfs, true, false, 7, true},
        {MountBackendKind::apfs, true, false, 7, true},
    };
    for (const auto &c : cases) {
        const MountBackend &row = mountBackend(c.kind);
        SCOPED_TRACE(text(row.name));
        EXPECT_EQ(row.alwaysWrites, c.alwaysWrites);
        EXPECT_EQ(row.toldToWrite(), c.toldToWrite);
        EXPECT_EQ(row.writeRequestVersion, c.writeRequestVersion);
        EXPECT_EQ(row.volumeShowsAccess, c.volumeShowsAccess);
    }
}

// Every program a row names is built beside the others: its worker, the
// worker's filesystem process, its guard.
TEST(MountBackendTable, EveryProgramIsBuilt) {
    for (const MountBackend &row : mountBackends()) {
        SCOPED_TRACE(text(row.name));
        std::vector<std::string> programs{row.worker};
        if (row.filesystemProcess) {
            programs.push_back(std::string(row.worker) + "-filesystem");
        }
        if (row.guard != nullptr) {
            programs.push_back(row.guard);
        }
        for (const std::string &name : programs) {
            EXPECT_EQ(access(testsupport::program(name).c_str(), X_OK), 0) << name;
        }
    }
}

// Each direct row's worker is built from one kind file of its filesystem's
// folder, named after the row, which writes when the row writes: a worker
// that always writes refuses the argument "write" that the service sends to a
// row that is told to write.
TEST(MountBackendTable, DirectWorkersSayWhatTheirRowsSay) {
    std::set<std::string> kinds;
    for (const kittest::WorkerKindFile &file : kittest::worker_kind_files()) {
        SCOPED_TRACE(file.file_backend);
        ASSERT_NE(file.kind->backend, nullptr);
        EXPECT_EQ(std::string(file.kind->backend), file.file_backend);
        const MountBackend *row = mountBackend(std::string(file.kind->backend));
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->road, MountRoad::direct);
        EXPECT_EQ(std::string(row->worker),
                  "quorlin-" + std::string(file.file_backend) + "-worker");
        EXPECT_EQ(file.kind->always_writes, row->alwaysWrites);
        EXPECT_EQ(!file.kind->always_writes, row->toldToWrite());
        EXPECT_NE(file.kind->needs_recovery, nullptr);
        EXPECT_NE(file.kind->cannot_open, nullptr);
        kinds.insert(file.file_backend);
    }
    for (const MountBackend &row : mountBackends()) {
        if (row.road == MountRoad::direct) {
            EXPECT_EQ(kinds.count(row.name), 1u)
                << row.name << " has no filesystems/*/worker_kind/" << row.name << ".cpp";
        }
    }
}

}  // namespace
