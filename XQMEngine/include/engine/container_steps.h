// The container steps the engine and the mount workers take alike: the error
// line of a failed open, the regular-file check, and the credential checks.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

struct xqm_container;

// The filesystem an image of the container holds, told by what still reads
// of its first records and of the backups each filesystem keeps of them.
enum class image_filesystem : uint8_t { unknown, ext4, exfat, ntfs, fat32, fat, apfs };
image_filesystem first_records_filesystem(xqm_container *container);

// What an image of the container, read past its damage (or a container
// whose first sector reads), needs for its filesystem's checker, by what
// still reads of its first records and their backups: one or two sentences
// naming the steps of its own filesystem that work for that damage, IMAGE
// standing for the image's path. `checks`, when given: whether those steps
// end with the image checked (false where no backup is left to take).
std::string first_records_step(xqm_container *container, bool *checks = nullptr);

// The checker run that checks an image of the container for its filesystem
// (IMAGE standing for the image's path), or those of every filesystem when
// none is recognised; in `note`, a sentence (with a leading space) on what to
// do where that checker gives up, or "".
std::string checker_step(xqm_container *container, std::string *note);

// Prints the error line for a failed xqm_open_mode result on `path` (the
// container as the caller named it) and returns its exit status; 0 when the
// open succeeded.
int container_open_failure(int rc, const char *path);

// Fills st and refuses (with its error line) a container that is not a
// regular file: device access is not supported.
int require_regular_container(xqm_container *container, struct stat &st);

// Prints the error line for a failed xqm_set_credentials_with_keyfile result
// on `container` and returns its exit status; 0 when the credentials were set.
int credentials_failure(int rc, xqm_container *container);

// Prints the error line for a compressed container whose header authenticated
// but which is damaged or cut short where every use of it starts (an unlock
// that failed with -XQM_EILSEQ, or one that went on past that damage), naming
// what is damaged and what is left to do, and returns its exit status.
int damage_failure(xqm_container *container);

// Where the container holds one unpartitioned exFAT or NTFS volume whose
// root folder its image fails to read or holds blank (bv_image_volume_root),
// the text that says so, which no checker of theirs rebuilds:
// `before` + "exFAT" or "NTFS" + `after` opens it, followed by a colon and
// the rest. Empty for any other container, and where the root folder reads.
std::string lost_root_text(xqm_container *container, std::string_view before,
                           std::string_view after);

// Prints the error line for a compressed container whose file is cut short
// (xqm_compressed_cut_short), naming the cut and what is left to do, and
// returns its exit status; 0 for any other container. `credentials_checked`:
// the header authenticated under the credentials given.
int cut_short_failure(xqm_container *container, bool credentials_checked);

// A use that only reads the container (a read-only mount) goes on past the
// cut of a container file cut short, what the cut took reading as damaged
// (-XQM_EILSEQ): call before its credentials are set. Nothing can be written
// through such a handle. Any other container is left as it is.
void read_past_cut(xqm_container *container);

// After the credentials of such a use were set: prints the error line of a
// container cut short whose cut took what every read starts from (the record
// that locates all of its data, or its first sector) and returns its exit
// status; 0 for any other container.
int cut_read_failure(xqm_container *container);

// What the texts say of a container whose records that locate none of its
// data are damaged (xqm_compressed_records_damaged): "the container's
// allocation records, which track its free space, failed authentication and
// are damaged", or as much of the kind for the records found damaged.
std::string damaged_records_clause(xqm_container *container);

// Prints the error line for a container that is not a plain image and whose
// file holds no header but what is left of a compressed container's
// (xqm_container_header_lost), or that is an unencrypted guest's image whose
// first records are blank and whose backup of them is intact
// (xqm_container_plain_backup), and returns its exit status; 0 otherwise.
int lost_header_failure(xqm_container *container, const char *path);

// Prints the error line for a file that xqm_try_plaintext did not confirm as
// an unencrypted image but that keeps in clear what only an unencrypted
// exFAT, FAT32 or NTFS volume keeps (a backup of its first records, or the
// FAT that an intact FAT32 boot sector describes): a plain image whose first
// records are damaged, not an encrypted container, named with the step of its
// filesystem that repairs it; returns its exit status, 0 otherwise.
int damaged_plain_image_failure(xqm_container *container, const char *path);

// Prints the error line for a failed xqm_verify_credentials result, or for an
// image with an incomplete final sector, and returns its exit status; 0 when
// the unlocked container holds whole sectors of a supported filesystem.
int verification_failure(int verified, xqm_container *container);
