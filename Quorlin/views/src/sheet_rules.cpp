/*
 * Holds the rules by which sheets check and word their input: sizes and numbers typed as text,
 * volume names for each filesystem, cipher notices, generator lengths and the UTF-8 size of a
 * password. The functions keep no state, so they can be called in any order. Parsers return no
 * value for bad input instead of a substitute, and leave the message to the caller. Volume name
 * checks and the texts explaining them are separate functions, so a changed limit has to be
 * changed in both.
 */
#include "quorlin_views/sheet_rules.h"

#include <QtCore/QStringList>
#include <QtCore/QStringView>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "quorlin/mount_backend.h"

namespace quorlin::views {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool allDigits(std::string_view text) {
    // The check for empty text is needed because all_of is true for an empty range.
    return !text.empty() && std::all_of(text.begin(), text.end(), isDigit);
}

// A byte that no volume name of any filesystem may hold.
bool forbiddenByte(unsigned char byte) {
    // Bytes of 0x80 and above pass, so names with non-ASCII letters in UTF-8 are accepted.
    return byte <= 0x1F || byte == '/' || byte == ':' || byte == 0x7F;
}

bool noForbiddenByte(std::string_view label) {
    return std::none_of(label.begin(), label.end(),
                        [](char c) { return forbiddenByte(static_cast<unsigned char>(c)); });
}

bool fatByte(char c) {
    return (c >= 'A' && c <= 'Z') || isDigit(c) || c == ' ' || c == '_';
}

// The name users know the guest filesystem of a kind of mount by; none for
// the disk image, which serves any guest.
const char *guestTitle(MountBackendKind kind) {
    switch (kind) {
        case MountBackendKind::diskImage:
            return nullptr;
        case MountBackendKind::exfat:
            return "exFAT";
        case MountBackendKind::ext4:
            return "ext4";
        case MountBackendKind::ntfs:
            return "NTFS";
        case MountBackendKind::apfs:
            return "APFS";
    }
    return nullptr;
}

}  // namespace

QString writableFilesystems(const QLocale &locale) {
    QStringList names;
    for (const MountBackend &backend : mountBackends()) {
        const char *title = guestTitle(backend.kind);
        if (backend.writesHere() && title != nullptr) {
            names.push_back(QString::fromLatin1(title));
        }
    }
    // The C locale stands for no particular language, so the list is joined in the US English way
    // instead.
    return (locale.language() == QLocale::C ? QLocale(QLocale::English, QLocale::UnitedStates)
                                            : locale)
        .createSeparatedList(names);
}

std::optional<std::uint64_t> parseSizeMiB(std::string_view text) {
    // from_chars accepts no leading plus sign, so one is removed here: "+12" gives 12. A minus
    // sign fails the digit check, a lone "+" leaves empty text and fails too, and a number too
    // large for 64 bits is caught by the error code.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (!allDigits(text)) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    if (value < 1 || value >= kSizeLimitMiB) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::int64_t> parseWholeNumber(std::string_view text) {
    // The minus sign is parsed together with the digits, so the lowest value,
    // -9223372036854775808, is accepted although its positive counterpart would overflow. A plus
    // sign is dropped, and "+-5" fails because only one sign is removed.
    std::string digits;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        if (text.front() == '-') {
            digits = "-";
        }
        text.remove_prefix(1);
    }
    if (!allDigits(text)) {
        return std::nullopt;
    }
    digits.append(text);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

// Builds a name that fits the strictest label rule, 11 characters, and so suits the other
// filesystems as well. For "my-disk 01.img" the stem is "my-disk 01"; the hyphen and space are
// dropped and the letters raised, which gives "MYDISK01". If nothing usable remains, a fixed name
// is returned.
std::string defaultVolumeName(std::string_view outputPath) {
    const std::string stem = std::filesystem::path(outputPath).stem().string();
    std::string name;
    for (char c : stem) {
        if (name.size() == 11) {
            break;
        }
        if (c >= 'a' && c <= 'z') {
            name.push_back(static_cast<char>(c - 'a' + 'A'));
        } else if ((c >= 'A' && c <= 'Z') || isDigit(c) || c == '_') {
            name.push_back(c);
        }
    }
    return name.empty() ? std::string("BRIMVALE") : name;
}

bool validVolumeLabel(std::string_view filesystem, std::string_view label) {
    if (label.empty() || label.front() == ' ' || label.back() == ' ') {
        return false;
    }
    if (filesystem == "ntfs") {
        // Converted because this limit counts UTF-16 units, in which a character outside the basic
        // plane takes two.
        const QString text = QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size()));
        return text.size() <= 128 && noForbiddenByte(label);
    }
    if (filesystem == "apfs") {
        return label.size() <= 255 && noForbiddenByte(label);
    }
    if (filesystem == "ext4") {
        return label.size() <= 16 && noForbiddenByte(label);
    }
    // Any other filesystem name ends here, under the narrowest rule; lowercase letters are
    // refused, not converted.
    return label.size() <= 11 && std::all_of(label.begin(), label.end(), fatByte);
}

const char *volumeNameRule(std::string_view filesystem) {
    if (filesystem == "ntfs") {
        return "Use up to 128 UTF-16 units, without slashes, colons, control characters, or "
               "surrounding spaces.";
    }
    if (filesystem == "ext4") {
        return "Use up to 16 UTF-8 bytes, without slashes, colons, control characters, or "
               "surrounding spaces.";
    }
    if (filesystem == "apfs") {
        return "Use up to 255 UTF-8 bytes, without slashes, colons, control characters, or "
               "surrounding spaces.";
    }
    return "Use 1 to 11 uppercase letters, digits, spaces, or underscores. This is the name "
           "shown in the file manager.";
}

std::optional<CipherNotice> cipherNotice(std::string_view cipher) {
    if (cipher == "SSE1") {
        return CipherNotice{
            "AES-256-XTS is recommended. Read the SSE1 security notice in "
            "Important Information and Licenses.",
            true};
    }
    if (cipher == "XChaCha20") {
        return CipherNotice{
            "AES-256-XTS is recommended. Read the XChaCha20 security notice in "
            "Important Information and Licenses.",
            true};
    }
    if (cipher == "AES-256-XTS") {
        return CipherNotice{"AES with 256-bit keys in XTS mode for disk encryption.", false};
    }
    if (cipher == "XOR") {
        return CipherNotice{
            "XOR provides obfuscation only. It does not protect confidential "
            "data. AES-256-XTS is recommended.",
            true};
    }
    return std::nullopt;
}

int generatorLength(std::optional<std::int64_t> limit) {
    if (!limit) {
        return 24;
    }
    // A limit of 10 gives 10, 64 gives 24, and 0 or less gives 1.
    return static_cast<int>(std::clamp<std::int64_t>(*limit, 1, 24));
}

int generatorMaximum(std::int64_t limit) {
    return static_cast<int>(std::clamp<std::int64_t>(limit, 1, 128));
}

std::optional<std::int64_t> parseIdleMinutes(std::string_view text) {
    const auto minutes = parseWholeNumber(text);
    if (!minutes || *minutes < 1 || *minutes > kMaxIdleMinutes) {
        return std::nullopt;
    }
    return minutes;
}

// Adds up the encoded size unit by unit: "aé€" gives 1 + 2 + 3 = 6. A surrogate pair adds 4 and
// skips its second unit, so that it is not counted twice.
std::int64_t utf8Length(const QString &text) {
    // Counted from the UTF-16 units, so that no further copy of a password
    // is made.
    std::int64_t bytes = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text.at(i).unicode();
        if (unit < 0x80) {
            bytes += 1;
        } else if (unit < 0x800) {
            bytes += 2;
        } else if (QChar::isHighSurrogate(unit) && i + 1 < text.size() &&
                   text.at(i + 1).isLowSurrogate()) {
            bytes += 4;
            ++i;
        } else {
            // An unpaired surrogate also lands here; its 3 bytes equal the size of the replacement
            // character U+FFFD.
            bytes += 3;
        }
    }
    return bytes;
}

QString deviceDescription(const ImagingDevice &device, const app::Localizer &localizer,
                          bool withPath) {
    const QString separator = QStringLiteral(" \u00B7 ");
    QString text =
        QString::fromStdString(device.name) + separator + localizer.byteCount(device.size);
    if (withPath) {
        text += separator + QString::fromStdString(device.path);
    }
    return text;
}

}  // namespace quorlin::views
