// Validation of mount preferences and the derivation of unique volume names.
#include "quorlin/mount_preferences.h"

#include <set>

#include "platform/text.h"
#include "xqm/mount_options.h"

namespace quorlin {

namespace {

// The limit counts bytes, not characters, so 100 ASCII letters fit but only 50 letters of two
// bytes each.
constexpr std::size_t kLabelLimit = 100;
// Staying 20 bytes under kLabelLimit lets a derived name take a suffix such as " (12)" without
// being cut a second time.
constexpr std::size_t kDerivedLimit = 80;
constexpr std::int64_t kIdleMax = 31536000;  // 365 days

const char kLabelMessage[] =
    "Use a mount label of 1 to 100 UTF-8 bytes without slashes, colons, control characters, a "
    "leading dot, or surrounding spaces. Worker status filenames are reserved.";
const char kWriteLoginMessage[] =
    "Experimental write mounts must be started manually. Turn off mount after sign-in or use "
    "read-only access.";
const char kIdleMessage[] =
    "Choose an inactivity period from one second to one year, or turn automatic unmounting off.";

// The scalars of a UTF-8 text with their byte offsets; false when ill-formed.
struct Scalar {
    std::size_t offset, length;
    std::uint32_t value;
};

// Empty text succeeds with an empty list. On failure `out` still holds the scalars before the bad
// one, so callers must not use it unless the result is true.
bool scalars(std::string_view text, std::vector<Scalar> &out) {
    out.clear();
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 0;
        const int32_t c = bv_text_scalar_at(text, i, &length);
        if (c < 0) {
            return false;
        }
        out.push_back({i, length, static_cast<std::uint32_t>(c)});
        i += length;
    }
    return true;
}

// isValid refuses a name holding one of these, while unique turns each into a hyphen.
bool forbiddenInName(std::uint32_t c) {
    return c == '/' || c == ':' || c == '\\' || bv_text_is_control_or_format(c);
}

// Trims scalars matching `drop` from both ends.
template <class Drop>
std::string trim(std::string_view text, Drop drop) {
    std::vector<Scalar> list;
    if (!scalars(text, list)) {
        return std::string(text);
    }
    std::size_t first = 0, last = list.size();
    while (first < last && drop(list[first].value)) {
        ++first;
    }
    while (last > first && drop(list[last - 1].value)) {
        --last;
    }
    // Must come before the lines below: with nothing left, list[first] and list[last - 1] would
    // lie outside the kept range, or outside an empty list.
    if (first == last) {
        return {};
    }
    const std::size_t begin = list[first].offset;
    const std::size_t end = list[last - 1].offset + list[last - 1].length;
    return std::string(text.substr(begin, end - begin));
}

// Removes whole grapheme clusters from the end while the text is longer than
// `limit` bytes.
std::string shorten(std::string text, std::size_t limit) {
    // The loop ends only if each cut makes the text shorter, so the start of the last cluster must
    // lie before the end of the text.
    while (text.size() > limit) {
        text.resize(bv_text_last_grapheme_start(text));
    }
    return text;
}

// The last path component without its extension.
std::string baseFileName(std::string_view path) {
    // The size test keeps a lone "/" from being emptied here; it then gives an empty name, since
    // nothing follows its slash.
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    const auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Only the last dot counts: "disk.tar.gz" gives "disk.tar", while "disk." keeps its dot
    // because nothing follows it.
    const auto dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension.
    if (dot != std::string_view::npos && dot > 0 && dot + 1 < name.size()) {
        name = name.substr(0, dot);
    }
    return std::string(name);
}

}  // namespace

// Stops at the first broken rule, so a caller gets one failure even when several fields are wrong.
void MountPreferences::validate() const {
    if (volumeLabel && !MountNaming::isValid(*volumeLabel)) {
        throw EngineFailure("label", kLabelMessage);
    }
    if (!readOnly && mountOnLogin) {
        throw EngineFailure("writeLogin", kWriteLoginMessage);
    }
    // Both ends are allowed, 1 and 31536000. Zero is refused rather than read as "off"; an absent
    // value is what passes unchecked.
    if (idleSeconds && (*idleSeconds < 1 || *idleSeconds > kIdleMax)) {
        throw EngineFailure("idle", kIdleMessage);
    }
}

// Checks only presence and type. Ranges and label rules wait for validate, which the caller has to
// run separately.
MountPreferences MountPreferences::fromJson(const Json &value) {
    json::ObjectReader r(value);
    MountPreferences p;
    p.readOnly = r.required<bool>("readOnly");
    p.idleSeconds = r.optional<std::int64_t>("idleSeconds");
    p.mountOnLogin = r.required<bool>("mountOnLogin");
    p.volumeLabel = r.optional<std::string>("volumeLabel");
    // An option missing from the JSON leaves no entry in the map, which is how applyMountOptions
    // later tells "not set" from false or empty text.
    for (const bv_mount_option_field &field : kMountOptionFields) {
        if (field.json_key == nullptr) {
            continue;
        }
        // The reader refuses a value of the wrong type.
        if (field.flag != nullptr) {
            if (const auto flag = r.optional<bool>(field.json_key)) {
                p.mountOptions[field.json_key] = *flag;
            }
        } else if (const auto text = r.optional<std::string>(field.json_key)) {
            p.mountOptions[field.json_key] = *text;
        }
    }
    return p;
}

Json MountPreferences::toJson() const {
    json::ObjectWriter w;
    writeFields(w);
    return w.take();
}

void MountPreferences::writeFields(json::ObjectWriter &w) const {
    w.required("readOnly", readOnly);
    w.optional("idleSeconds", idleSeconds);
    w.required("mountOnLogin", mountOnLogin);
    w.optional("volumeLabel", volumeLabel);
    for (const auto &[key, value] : mountOptions) {
        w.raw(key, value);
    }
}

// Overwrites just the options that were given; the other fields of `options` keep what the caller
// put there.
void MountPreferences::applyMountOptions(bv_mount_options &options) const {
    for (const bv_mount_option_field &field : kMountOptionFields) {
        const auto found =
            field.json_key != nullptr ? mountOptions.find(field.json_key) : mountOptions.end();
        if (found == mountOptions.end()) {
            continue;
        }
        // fromJson took only values of the field's type.
        if (field.flag != nullptr) {
            // A stored value of another type would make get throw, so code that fills mountOptions
            // without fromJson must keep to the field's type.
            options.*field.flag = found->second.get<bool>();
        } else {
            options.*field.text = found->second.get<std::string>();
        }
    }
}

const std::vector<std::string> &MountNaming::reservedNames() {
    static const std::vector<std::string> names = {"worker.json", "worker.log", "activity.sock",
                                                   "session.json"};
    return names;
}

// Two names count as equal when their folded forms match, the same test unique makes through its
// set.
bool MountNaming::sameName(std::string_view a, std::string_view b) {
    return bv_text_fold(a) == bv_text_fold(b);
}

bool MountNaming::isValid(std::string_view name) {
    // Ruling out the empty name first makes front() valid here and guarantees at least one scalar
    // for list.front() and list.back() below.
    if (name.empty() || name.size() > kLabelLimit || name.front() == '.') {
        return false;
    }
    std::vector<Scalar> list;
    if (!scalars(name, list)) {
        return false;
    }
    if (bv_text_is_space_or_newline(list.front().value) ||
        bv_text_is_space_or_newline(list.back().value)) {
        return false;
    }
    for (const Scalar &s : list) {
        if (forbiddenInName(s.value)) {
            return false;
        }
    }
    for (const std::string &reserved : reservedNames()) {
        if (sameName(name, reserved)) {
            return false;
        }
    }
    return true;
}

// Picks a base from the label or the file name, then numbers it until its folded form is not in
// `used`. The result is not recorded anywhere, so a caller naming several volumes must add each
// one to `used` before the next call.
std::string MountNaming::unique(std::string_view sourcePath,
                                const std::optional<std::string> &label,
                                const std::vector<std::string> &used) {
    std::string base;
    if (label) {
        base = *label;  // callers validate preferences first
    } else {
        const std::string raw = baseFileName(sourcePath);
        std::string replaced;
        std::vector<Scalar> list;
        // Ill-formed text leaves `replaced` empty, which leads to the fixed name below.
        if (scalars(raw, list)) {
            for (const Scalar &s : list) {
                if (forbiddenInName(s.value)) {
                    replaced += '-';
                } else {
                    replaced.append(raw, s.offset, s.length);
                }
            }
        }
        std::string derived = trim(replaced, [](std::uint32_t c) {
            return c == '.' || bv_text_is_space_or_newline(c) != 0;
        });
        // Shortening comes after trimming, so the cut may expose a new space at the end; the
        // isValid test on the next line still covers that.
        derived = shorten(std::move(derived), kDerivedLimit);
        // Also catches reserved names: "worker.json.img" loses its extension, becomes
        // "worker.json" and is replaced by the fixed name.
        base = isValid(derived) ? derived : "Brimvale";
    }

    std::set<std::string> taken;
    for (const std::string &name : used) {
        taken.insert(bv_text_fold(name));
    }
    if (taken.count(bv_text_fold(base)) == 0) {
        return base;
    }
    // With "Disk" and "Disk (2)" taken, the result is "Disk (3)". The search ends because `taken`
    // is finite and the suffix changes on every pass.
    for (std::size_t n = 2;; ++n) {
        const std::string suffix = " (" + std::to_string(n) + ")";
        std::string shortened = base;
        // Each pass cuts a fresh copy of the base, so losses do not add up. A 100-byte label with
        // the 4-byte suffix " (2)" is cut to at most 96 bytes.
        while (!shortened.empty() && shortened.size() + suffix.size() > kLabelLimit) {
            shortened.resize(bv_text_last_grapheme_start(shortened));
        }
        std::string candidate = shortened + suffix;
        if (taken.count(bv_text_fold(candidate)) == 0) {
            return candidate;
        }
    }
}

}  // namespace quorlin
