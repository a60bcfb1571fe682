// The table of the kinds of mount: the names records carry, the programs
// each kind runs and the choices the service reads from it.
#include "quorlin/mount_backend.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using quorlin::directReader;
using quorlin::mountBackend;
using quorlin::MountBackend;
using quorlin::MountBackendKind;
using quorlin::MountRoad;
using quorlin::servingFilesystem;

constexpr const char *kExtSuperblock = "Linux Ext2/3/4 Superblock verified @ LBA 2";

TEST(MountBackendTable, RowsByRecordedName) {
    const struct {
        std::optional<std::string> name;
        MountBackendKind kind;
        const char *worker;
        bool filesystemProcess;
        const char *guard;
        MountRoad road;
    } cases[] = {
        {std::nullopt, MountBackendKind::diskImage, "quorlin-mount-worker", false, nullptr,
         MountRoad::diskImage},
        {"exfat", MountBackendKind::exfat, "quorlin-exfat-worker", true, nullptr,
         MountRoad::direct},
        {"ext4", MountBackendKind::ext4, "quorlin-ext4-worker", true, nullptr, MountRoad::direct},
        {"ntfs", MountBackendKind::ntfs, "quorlin-ntfs-worker", true, nullptr, MountRoad::direct},
        {"apfs", MountBackendKind::apfs, "quorlin-apfs-worker", false, "quorlin-apfs-guard",
         MountRoad::writableImage},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.value_or("(none)"));
        const MountBackend *row = mountBackend(c.name);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->kind, c.kind);
        EXPECT_EQ(std::string(row->worker), c.worker);
        EXPECT_EQ(row->filesystemProcess, c.filesystemProcess);
        EXPECT_EQ(row->guard == nullptr ? std::string() : std::string(row->guard),
                  c.guard == nullptr ? std::string() : std::string(c.guard));
        EXPECT_EQ(row->road, c.road);
        // The kind's own row, and its name back.
        EXPECT_EQ(&mountBackend(c.kind), row);
        EXPECT_EQ(row->name == nullptr ? std::nullopt : std::optional<std::string>(row->name),
                  c.name);
    }
    // Names are compared exactly; another build's name has no row.
    for (const char *unknown : {"EXT4", "ext", "fat", "", "hfs"}) {
        EXPECT_EQ(mountBackend(std::optional<std::string>(unknown)), nullptr) << unknown;
    }
}

// Only ext reads directly when read-only; every other guest goes through the
// disk image. Without a filesystem type the older filesystem text decides.
TEST(MountBackendTable, DirectReaders) {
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

// What each kind writes, which clients may ask it to, and how its volume
// shows the access.
TEST(MountBackendTable, Writing) {
    const struct {
        MountBackendKind kind;
        const char *filesystemType;
        bool alwaysWrites;
        bool toldToWrite;
        std::int64_t writeRequestVersion;
        bool volumeShowsAccess;
    } cases[] = {
        {MountBackendKind::exfat, "exfat", true, false, 6, true},
        {MountBackendKind::ext4, "ext", false, true, 7, false},
        {MountBackendKind::ntfs, "ntfs", true, false, 7, true},
        {MountBackendKind::apfs, "apfs", true, false, 7, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.filesystemType);
        const MountBackend &row = mountBackend(c.kind);
        EXPECT_EQ(row.alwaysWrites, c.alwaysWrites);
        EXPECT_EQ(row.toldToWrite(), c.toldToWrite);
        EXPECT_EQ(row.writeRequestVersion, c.writeRequestVersion);
        EXPECT_EQ(row.volumeShowsAccess, c.volumeShowsAccess);
        EXPECT_EQ(servingFilesystem(std::string(c.filesystemType)), &row);
    }
    EXPECT_FALSE(mountBackend(MountBackendKind::diskImage).writesOnRequest);
    EXPECT_EQ(servingFilesystem(std::string("fat")), nullptr);
    EXPECT_EQ(servingFilesystem(std::nullopt), nullptr);
}

}  // namespace
