// libexfat's time conversions, replaced under their own names. The kit's
// wrap a year past 2107 into the format's seven bits of years, drop the
// hundredths of a second that exFAT keeps for modification times, and write
// local time with the offset of the moment the volume was mounted. These
// store what exFAT can hold as Linux's own exFAT driver does: UTC (offset 0,
// marked valid), clamped to 1980-01-01 00:00:00 .. 2107-12-31 23:59:59, with
// the hundredths where the format has a field for them (not for access
// times, which it keeps to two seconds).
//
// libexfat keeps a node's times as a time_t of whole seconds; the hundredths
// ride in the bits above the seconds (exfat_time_kept), where no time the
// volume holds reaches. Every libexfat road that sets a node's time sets
// whole seconds (hundredths 0) and every road that reads one comes through
// the conversions here or exfat_time_shown.
#include "exfat_internal.h"

#include <time.h>

#include <cstdint>

namespace {

constexpr int kHundredthsShift = 40;
constexpr int64_t kSecondsMask = (int64_t{1} << kHundredthsShift) - 1;
constexpr int64_t kDay = 86400;
constexpr int kFirstYear = 1980;
// The offset field: bit 7 marks the lower seven bits (a signed count of
// 15 minutes east of UTC) as valid.
constexpr uint8_t kOffsetValid = 0x80;

// Seconds west of UTC of this machine's local time at mount: the time of an
// entry whose writer recorded no offset is taken as local time, as libexfat
// takes it.
long local_offset = 0;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

struct Civil {
    int64_t year;
    unsigned month;
    unsigned day;
};

Civil civil_from_days(int64_t days) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146097);
    const unsigned year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned shifted_month = (5 * day_of_year + 2) / 153;
    const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    return {static_cast<int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

time_t pack(int64_t seconds, int64_t hundredths) {
    return static_cast<time_t>(seconds | (hundredths << kHundredthsShift));
}

}  // namespace

time_t exfat_time_kept(const struct timespec &time, bool hundredths) {
    int64_t seconds = time.tv_sec;
    int64_t parts = time.tv_nsec / 10000000;
    if (seconds < kExfatFirstTime) {
        seconds = kExfatFirstTime;
        parts = 0;
    } else if (seconds > kExfatLastTime) {
        seconds = kExfatLastTime;
        parts = 0;
    }
    if (!hundredths) {
        seconds -= seconds % 2;
        parts = 0;
    }
    return pack(seconds, parts);
}

struct timespec exfat_time_shown(time_t kept) {
    if (kept < 0) {
        return {kept, 0};
    }
    return {static_cast<time_t>(kept & kSecondsMask),
            static_cast<long>(kept >> kHundredthsShift) * 10000000};
}

extern "C" {

void exfat_tzset(void) {
    tzset();
    const time_t now = time(nullptr);
    struct tm utc {};
    if (gmtime_r(&now, &utc) == nullptr) {
        local_offset = 0;
        return;
    }
    // mktime decides whether summer time is in effect.
    utc.tm_isdst = -1;
    local_offset = static_cast<long>(mktime(&utc) - now);
}

time_t exfat_exfat2unix(le16_t date, le16_t time, uint8_t centisec, uint8_t tzoffset) {
    const uint16_t day_bits = le16_to_cpu(date);
    const uint16_t time_bits = le16_to_cpu(time);
    const unsigned day = day_bits & 0x1f;
    const unsigned month = day_bits >> 5 & 0xf;
    const int64_t year = kFirstYear + (day_bits >> 9);
    const unsigned two_seconds = time_bits & 0x1f;
    const unsigned minute = time_bits >> 5 & 0x3f;
    const unsigned hour = time_bits >> 11;
    if (day == 0 || month == 0 || month > 12) {
        exfat_error("bad date");
        return 0;
    }
    if (hour > 23 || minute > 59 || two_seconds > 29) {
        exfat_error("bad time");
        return 0;
    }
    if (centisec > 199) {
        exfat_error("bad centiseconds count");
        return 0;
    }
    int64_t seconds = days_from_civil(year, month, day) * kDay + hour * 3600 + minute * 60 +
                      two_seconds * 2 + centisec / 100;
    if ((tzoffset & kOffsetValid) != 0) {
        // Seven bits, signed: the sign bit moved to the top of a byte.
        const auto quarters = static_cast<int8_t>(static_cast<uint8_t>(tzoffset << 1)) / 2;
        seconds -= static_cast<int64_t>(quarters) * 15 * 60;
    } else {
        seconds += local_offset;
    }
    return pack(seconds, centisec % 100);
}

void exfat_unix2exfat(time_t unix_time, le16_t *date, le16_t *time, uint8_t *centisec,
                      uint8_t *tzoffset) {
    // A kept time is in range already; one libexfat took from the clock is
    // brought into it here.
    const struct timespec shown = exfat_time_shown(unix_time);
    const struct timespec stored = exfat_time_shown(exfat_time_kept(shown, true));
    const int64_t seconds = stored.tv_sec;
    const Civil civil = civil_from_days(seconds / kDay);
    const int64_t of_day = seconds % kDay;
    *date = cpu_to_le16(
        static_cast<uint16_t>(civil.day | civil.month << 5 | (civil.year - kFirstYear) << 9));
    *time = cpu_to_le16(
        static_cast<uint16_t>(of_day % 60 / 2 | (of_day / 60 % 60) << 5 | (of_day / 3600) << 11));
    if (centisec != nullptr) {
        *centisec = static_cast<uint8_t>(of_day % 2 * 100 + stored.tv_nsec / 10000000);
    }
    *tzoffset = kOffsetValid;
}

}  // extern "C"
