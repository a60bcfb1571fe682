// The rules by which the sheets check what the user typed, apart from the
// widgets that show them.
#pragma once

#include <QtCore/QLocale>
#include <QtCore/QString>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorlin/engine_records.h"
#include "quorlin_app/localization.h"

namespace quorlin::views {

// The largest container size, in MiB, is one below this: its byte count
// still fits a signed 64-bit value.
inline constexpr std::uint64_t kSizeLimitMiB = std::uint64_t{1} << 43;

// A container size as typed: ASCII digits with an optional leading "+",
// from 1 to 2^43 - 1. None for anything else.
std::optional<std::uint64_t> parseSizeMiB(std::string_view text);

// A whole number as typed: an optional leading "+" or "-", then ASCII digits
// only, within the signed 64-bit range. None for anything else.
std::optional<std::int64_t> parseWholeNumber(std::string_view text);

// The volume name a new container's file name proposes: the name without
// its extension, upper-cased, its ASCII letters, digits and "_" kept, at
// most 11 of them; "BRIMVALE" when none remains.
std::string defaultVolumeName(std::string_view outputPath);

// Whether `label` may name a new volume of `filesystem` ("exfat", "fat32",
// "apfs", "ext4" or "ntfs").
bool validVolumeLabel(std::string_view filesystem, std::string_view label);

// The volume-name rule shown under the name for `filesystem` (English key).
const char *volumeNameRule(std::string_view filesystem);

// The notice shown under a cipher, by its exact name; none for a cipher
// without one.
struct CipherNotice {
    const char *text;
    // Shown as a warning rather than as secondary information.
    bool warning;
};
std::optional<CipherNotice> cipherNotice(std::string_view cipher);

// The password generator's starting length for a cipher's limit: 24 without
// a limit, else the limit within 1 to 24.
int generatorLength(std::optional<std::int64_t> limit);
// The longest length the generator offers: the limit, at most 128.
int generatorMaximum(std::int64_t limit);

// The largest custom inactivity period, in minutes: one year.
inline constexpr std::int64_t kMaxIdleMinutes = 525600;
// Custom minutes as typed, from 1 to one year; none for anything else.
std::optional<std::int64_t> parseIdleMinutes(std::string_view text);

// The guest filesystems that experimental writes support here, as the table
// of mount backends has them, listed in the way of `locale` (that of en_US
// for the C locale): "exFAT, ext4, and NTFS".
QString writableFilesystems(const QLocale &locale);

// The number of UTF-8 bytes of a text.
std::int64_t utf8Length(const QString &text);

// "name · size · path" of a removable device; "name · size" without the path.
QString deviceDescription(const ImagingDevice &device, const app::Localizer &localizer,
                          bool withPath);

}  // namespace quorlin::views
