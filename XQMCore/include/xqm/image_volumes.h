// The data volumes of a disk image as the disk-image worker serves them and
// the mount service chooses among them: the image itself when it starts with
// a guest filesystem, else the partitions of its MBR or, behind a protective
// MBR, its GPT that hold one. Both sides read the same image through this one
// reader, so the service's partition number N always names the worker's file
// "volume-N.raw". Pure: the bytes come from the caller.
#pragma once

#include <cstddef>
#include <cstdint>

// Supplies exactly `length` bytes of the image at `offset`: 0, or -1.
typedef int (*bv_image_source)(void *context, void *buffer, size_t length, uint64_t offset);

// One data volume: "fat", "exfat", "ntfs" or "apfs", where it starts and how
// long it is.
struct bv_image_volume {
    const char *kind;
    uint64_t offset;
    uint64_t length;
};

// At most this many volumes are listed.
inline constexpr size_t BV_IMAGE_VOLUMES_MAX = 16;

// Fills `out` with the image's data volumes in the order of their partition
// entries (EFI system partitions and partitions that pass the image's end are
// skipped): the count, 0 when the image holds none a driver here mounts.
size_t bv_image_volumes(bv_image_source source, void *context, uint64_t image_size,
                        bv_image_volume out[BV_IMAGE_VOLUMES_MAX]);

// Whether the volumes are partitions (served as files of their own) rather
// than the image itself.
inline bool bv_image_partitioned(const bv_image_volume *volumes, size_t count) {
    return count > 0 && volumes[0].offset != 0;
}

// The guest volume's own name as UTF-8, NUL-terminated, into `out` of `size`
// bytes: FAT's label, exFAT's label or NTFS's volume name. 0, or -1 when the
// volume has none, it cannot be read or it does not fit (APFS names are not
// read here).
int bv_image_volume_label(bv_image_source source, void *context, uint64_t image_size,
                          const bv_image_volume *volume, char *out, size_t size);

// How a guest volume's root folder, where every path starts, reads: intact
// (or nothing tells otherwise), unreadable (the image failed a read of it:
// its data there is damaged or lost) or blank (it reads, but holds no
// folder: zeros, where an image exported with damaged ranges as zeros had
// its root folder in one). Read are exFAT's first cluster of it, NTFS's
// record of it and the first block of its index, and FAT's first sector of
// it, whose empty root folder looks blank and so reads only as intact or
// unreadable; APFS volumes read as intact.
enum class bv_volume_root : uint8_t { intact, unreadable, blank };
bv_volume_root bv_image_volume_root(bv_image_source source, void *context, uint64_t image_size,
                                    const bv_image_volume *volume);
