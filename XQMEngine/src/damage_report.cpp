// The export's report of the ranges it wrote as zeros: the opening (a file cut
// short, or data that failed authentication), what the ranges held, and the
// road from the image to a usable container, each step named in the order in
// which it works and none named where it gives up.
#include "damage_report.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "engine/container_steps.h"
#include "platform/clock.h"
#include "xqm/compressed.h"
#include "xqm/container.h"
#include "xqm/event_lines.h"

namespace {

// Where the filesystems keep what every checker reads first: a boot sector
// at 0, ext4's superblock at 1024.
constexpr uint64_t kFirstRecordsEnd = 2048;
// The time the walk of the image's records may take.
constexpr uint64_t kWalkNanoseconds = 60ull * 1000 * 1000 * 1000;

constexpr char kConvertChecked[] =
    "convert the checked image into a new container (brimvale convert IMAGE NEW_FILE)";

const char *volume_name(image_filesystem kind) {
    switch (kind) {
        case image_filesystem::ext4:
            return "ext4";
        case image_filesystem::exfat:
            return "exFAT";
        case image_filesystem::ntfs:
            return "NTFS";
        case image_filesystem::fat32:
            return "FAT32";
        case image_filesystem::fat:
            return "FAT";
        case image_filesystem::apfs:
            return "APFS";
        case image_filesystem::unknown:
            break;
    }
    return "";
}

// The walk of the image's filesystem: 0 when it was read to the end.
int walk_image(image_filesystem kind, const damaged_image &image, damage_holders *holders) {
    switch (kind) {
        case image_filesystem::ext4:
            return map_ext4_damage(image, holders);
        case image_filesystem::exfat:
            return map_exfat_damage(image, holders);
        case image_filesystem::ntfs:
            return map_ntfs_damage(image, holders);
        case image_filesystem::fat32:
            return map_fat32_damage(image, holders);
        default:
            // FAT12/16 volumes are too small to be containers' guests, and
            // nothing here reads an APFS volume's trees.
            return -1;
    }
}

// "a", "a and b", "a, b and c"; with more counted than named, "a, b and 3
// more".
std::string listed(const std::vector<std::string> &items, uint64_t count) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        const bool last = i + 1 == items.size() && count <= items.size();
        text += (i == 0 ? "" : last ? " and " : ", ") + items[i];
    }
    if (count > items.size()) {
        text += " and " + std::to_string(count - items.size()) + " more";
    }
    return text;
}

std::vector<std::string> shown(const damage_names &kind) {
    std::vector<std::string> names;
    for (const std::string &name : kind.names) {
        // Paths are the guest's; anything else is the walk's own words.
        names.push_back(name.rfind('/', 0) == 0 || name.rfind(".../", 0) == 0
                            ? printable_guest_name(name)
                            : name);
    }
    return names;
}

std::string plural(uint64_t count, const char *one, const char *many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// What the ranges held, as sentences, each with a leading space.
std::string holders_text(const damage_holders &holders, uint64_t ranges, image_filesystem kind) {
    std::string text;
    const auto subject = [&] {
        const char *said = text.empty() ? (ranges == 1 ? "The range" : "The ranges")
                                        : (ranges == 1 ? "It" : "They");
        return std::string(" ") + said;
    };
    if (holders.files.count != 0) {
        text += subject() + " held data of " + plural(holders.files.count, "file", "files") +
                ", which " + (holders.files.count == 1 ? "reads" : "read") +
                " as zeros there, in the image and in any container made from it: " +
                listed(shown(holders.files), holders.files.count) + ".";
    }
    if (holders.lost_files.count != 0) {
        text += subject() + " held the records of " +
                plural(holders.lost_files.count, "file or folder", "files and folders") +
                ", which " + (holders.lost_files.count == 1 ? "is" : "are") +
                " lost whole: " + listed(shown(holders.lost_files), holders.lost_files.count) + ".";
    }
    if (holders.folders.count != 0) {
        text += subject() + " held entries of " +
                plural(holders.folders.count, "folder", "folders") +
                ", whose files and folders can no longer be reached by path: " +
                listed(shown(holders.folders), holders.folders.count) + ".";
    }
    if (!holders.records.empty()) {
        text += subject() + " held the " + volume_name(kind) +
                " volume's own records: " + listed(holders.records, holders.records.size()) + ".";
    }
    if (holders.by_number) {
        // Where e2fsck gathers the files it finds in no folder.
        text +=
            " A file or folder named by its inode number is in no folder that still reads: "
            "e2fsck puts it in lost+found under # and that number.";
    }
    if (text.empty()) {
        text = std::string(" No file, folder or record of the ") + volume_name(kind) +
               " volume was found in " + (ranges == 1 ? "the range." : "the ranges.");
    }
    if (holders.looked_into != 0) {
        text += " Only the first " + std::to_string(holders.looked_into) +
                " bytes of the ranges were looked into.";
    }
    return text;
}

// Where the root folder is gone and the checker cannot make it again: ext4's
// e2fsck makes a new one and gathers what it finds into lost+found, the
// others do not.
std::string lost_root_text(image_filesystem kind) {
    std::string text;
    switch (kind) {
        case image_filesystem::exfat:
            text =
                " Without its root folder, which also held the entries of its cluster bitmap and "
                "up-case table, no file or folder of the volume can be reached by path, in the "
                "image or in any container made from it; fsck.exfat rebuilds none of them and "
                "gives up on the image.";
            break;
        case image_filesystem::ntfs:
            text =
                " Without its root folder no file or folder of the volume can be reached by path, "
                "in the image or in any container made from it; ntfsfix does not rebuild it and "
                "gives up on the image.";
            break;
        default:
            text = std::string(
                       " Without its root folder no file or folder of the volume can be reached "
                       "by path, in the image or in any container made from it, and ") +
                   (kind == image_filesystem::fat32 ? "fsck.fat" : "its checker") +
                   " does not rebuild it.";
            break;
    }
    return text;
}

bool root_beyond_checker(const damage_holders &holders, image_filesystem kind) {
    return holders.root_folder && kind != image_filesystem::ext4;
}

// exFAT's checker gives up on a lost cluster bitmap or up-case table, and the
// filesystem process reads such a volume read-only with the standard table.
constexpr char kExfatTablesRoad[] =
    " fsck.exfat rebuilds neither a lost cluster bitmap nor a lost up-case table and gives up on "
    "the image: convert the image as it is into a new container (brimvale convert IMAGE "
    "NEW_FILE) and copy the files from the new container mounted read-only.";

// The road from the image, in the order it works.
std::string road_text(xqm_container *source, const exported_damage &damage, bool cut, bool mapped,
                      const damage_holders &holders, image_filesystem kind) {
    if (mapped && root_beyond_checker(holders, kind)) {
        return lost_root_text(kind) +
               " The data of the files below it is still in the image, but no tool here finds "
               "it by name: " +
               (cut ? "copy the container again from the file it was copied from, or restore it "
                      "from a backup."
                    : "restore the container from a backup.");
    }
    // A blank first sector stops a checker's plain run: the step of the
    // image's filesystem that takes its backup comes first, where one is
    // intact. The ranges come in order.
    if (!damage.listed.empty() && damage.listed[0].offset < kFirstRecordsEnd) {
        bool checks = false;
        const std::string step = first_records_step(source, &checks);
        if (!cut) {
            return " Run the filesystem's checker or recovery tools on the image to recover what "
                   "they can. " +
                   step;
        }
        return " " + step + (checks ? std::string(" Then ") + kConvertChecked + "." : "");
    }
    if (mapped && kind == image_filesystem::exfat && holders.exfat_tables) {
        return kExfatTablesRoad;
    }
    std::string note;
    const std::string checker = checker_step(source, &note);
    // Where the walk told what the ranges held, exFAT's note on a lost
    // bitmap or up-case table is said only where it applies, above.
    if (mapped && kind == image_filesystem::exfat) {
        note.clear();
    }
    if (cut) {
        return " Check the image with " + checker + ", then " + kConvertChecked + "." + note;
    }
    return " Run the filesystem's checker or recovery tools on the image to recover what they "
           "can. Its checker: " +
           checker + "." + note;
}

}  // namespace

std::string damaged_export_message(xqm_container *source, int image, const exported_damage &damage,
                                   const volatile int *cancellation) {
    const size_t listed_count = damage.listed.size();
    uint64_t length = 0;
    uint64_t recorded = 0;
    const bool cut =
        xqm_compressed_cut_short(xqm_container_compressed(source), &length, &recorded) != 0;
    char opening[1024];
    const char *more = listed_count < damage.count ? " Only the first 1000 are listed." : "";
    static_assert(BV_EVENT_DAMAGED_RANGES_LISTED == 1000);
    if (cut) {
        std::snprintf(
            opening, sizeof opening,
            "The container file is cut short: it holds %llu bytes where its header records "
            "%llu, and what it held past its end is lost. The decrypted image was exported with "
            "the %llu range%s (%llu bytes) whose data was lost or failed authentication written "
            "as zeros; %s listed by offset and length in bytes.%s",
            static_cast<unsigned long long>(length), static_cast<unsigned long long>(recorded),
            static_cast<unsigned long long>(damage.count), damage.count == 1 ? "" : "s",
            static_cast<unsigned long long>(damage.bytes), damage.count == 1 ? "it is" : "they are",
            more);
    } else {
        std::snprintf(
            opening, sizeof opening,
            "The container's data failed authentication in %llu damaged range%s (%llu bytes). The "
            "decrypted image was exported with %s written as zeros; %s listed by offset and "
            "length in bytes.%s",
            static_cast<unsigned long long>(damage.count), damage.count == 1 ? "" : "s",
            static_cast<unsigned long long>(damage.bytes),
            damage.count == 1 ? "that range" : "those ranges",
            damage.count == 1 ? "it is" : "they are", more);
    }

    const image_filesystem kind = first_records_filesystem(source);
    damage_holders holders;
    bool mapped = false;
    struct stat st {};
    if (image >= 0 && fstat(image, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) == xqm_image_size(source)) {
        const damaged_image read(image, static_cast<uint64_t>(st.st_size), damage.listed,
                                 bv_uptime_ticks() + kWalkNanoseconds, cancellation);
        mapped = walk_image(kind, read, &holders) == 0;
        if (mapped && listed_count < damage.count && holders.looked_into == 0) {
            holders.looked_into = read.damaged_bytes();
        }
    }
    std::string message = opening;
    if (mapped) {
        message += holders_text(holders, damage.count, kind);
    } else if (kind == image_filesystem::apfs) {
        message += " Which files the ranges held cannot be told from an APFS image here.";
    } else {
        message += " Which files the ranges held could not be told from the image.";
    }
    message += road_text(source, damage, cut, mapped, holders, kind);
    return message + " The container is unchanged.";
}
