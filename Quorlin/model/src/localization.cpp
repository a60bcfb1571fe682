// Looking texts up by their English wording, and the line-by-line translation
// of diagnostics that arrive in English from the kit, the service and the
// engine.
#include "quorlin_app/localization.h"

#include <QtCore/QStringList>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "quorlin/mount_messages.h"

namespace quorlin::app {

// The English translations built into the app (generated from
// translations/quorlin_en.ts).
extern const unsigned char kEnglishTranslations[];
extern const std::size_t kEnglishTranslationsSize;

namespace {

// Line prefixes that the service puts before another message; only the
// first that matches is taken, so "Cleanup: The mount worker stopped. ..."
// translates "Cleanup: " and looks the rest up whole.
constexpr std::array<const char *, 6> kPrefixes = {
    "Cleanup: ",
    "Automatic unmount: ",
    MountText::workerStopped,
    MountText::serviceUnreachable,
    MountText::serviceDirectoryNotPrivate,
    "The guest filesystem did not mount read-only at its private location. Observed: ",
};

constexpr const char *kPartitionStart = MountText::imageVolumeCount;
// %@ takes the translated volume count, and %d the highest number that can be chosen.
constexpr const char *kPartitionTemplate =
    "This image contains %@. Choose a partition number in Advanced, from 1 to %d.";
constexpr const char *kPartitionCount = "%d data volumes";
constexpr const char *kKeyringStart = "Saved credentials are unavailable (keyring ";
constexpr const char *kKeyringTemplate = "Saved credentials are unavailable (keyring %d).";
constexpr const char *kKeyringAdvice =
    "Unlock your login keyring and mount manually. After rebuilding this preview, you may need "
    "to remove its old saved credential from the keyring before saving again.";

// The run of characters right after `start` that `accept` admits, read as a
// 32-bit signed number; none when the run is empty or is no such number.
template <class Accept>
std::optional<std::int32_t> numberAfter(const QString &line, qsizetype start, Accept accept) {
    qsizetype end = start;
    while (end < line.size() && accept(line.at(end))) {
        ++end;
    }
    if (end == start) {
        return std::nullopt;
    }
    // toInt also refuses what the accepted characters allow but no int holds: 2147483648, a lone
    // minus sign or 1-2.
    bool ok = false;
    const int value = line.mid(start, end - start).toInt(&ok, 10);
    if (!ok) {
        return std::nullopt;
    }
    return value;
}

bool isDigit(QChar c) {
    // ASCII digits only; QChar::isDigit would also admit the decimal digits of other scripts.
    return c >= u'0' && c <= u'9';
}

}  // namespace

bool loadTranslations(QTranslator &translator, const QLocale &locale, const QString &programs) {
    // Translation files under the given directory come first; the built-in English serves when the
    // directory is empty or has no file that fits the locale.
    if (!programs.isEmpty() &&
        translator.load(locale, QStringLiteral("quorlin"), QStringLiteral("_"),
                        programs + QStringLiteral("/translations"))) {
        return true;
    }
    // The translator reads this array in place rather than copying it, which works because the
    // array lives as long as the program.
    return translator.load(kEnglishTranslations, static_cast<int>(kEnglishTranslationsSize));
}

Localizer::Localizer(const QTranslator *translator, QLocale locale)
    : translator_(translator), locale_(std::move(locale)) {}

QString Localizer::text(const char *english) const {
    return text(english, -1);
}

QString Localizer::text(const QString &english) const {
    const QByteArray key = english.toUtf8();
    return text(key.constData(), -1);
}

QString Localizer::text(const char *english, int count) const {
    if (translator_ != nullptr) {
        QString translated = translator_->translate(kContext, english, nullptr, count);
        // An empty result means no translation, so the English wording, which is also the lookup
        // key, is shown instead.
        if (!translated.isEmpty()) {
            return translated;
        }
    }
    return QString::fromUtf8(english);
}

QString Localizer::diagnostic(const QString &text) const {
    // Blank lines are kept so the joined text has the same line breaks as the original.
    QStringList lines = text.split(u'\n', Qt::KeepEmptyParts);
    for (QString &line : lines) {
        std::optional<QString> prefix;
        for (const char *candidate : kPrefixes) {
            const QString english = QString::fromUtf8(candidate);
            if (line.startsWith(english)) {
                line = this->text(candidate) + details(line.mid(english.size()));
                prefix = english;
                // The line now starts with translated text, so no further prefix may be tried on
                // it.
                break;
            }
        }
        if (!prefix) {
            line = details(line);
        }
    }
    return lines.join(u'\n');
}

QString Localizer::details(const QString &line) const {
    const QString partitionStart = QString::fromUtf8(kPartitionStart);
    if (line.startsWith(partitionStart)) {
        const auto count = numberAfter(line, partitionStart.size(), isDigit);
        if (count && *count > 0) {
            const QString n = QString::number(*count);
            const QString sentence = partitionStart + n +
                                     " data volumes. Choose a partition number in Advanced, "
                                     "from 1 to " +
                                     n + ".";
            // The sentence is rebuilt from the parsed number and must match entirely. A count
            // written 03 parses as 3, so the rebuilt line differs and the original goes to the
            // plain lookup below.
            if (line == sentence) {
                // The count picks the plural form and is written the locale's way, while the end
                // of the range stays plain digits: 1200 gives "1,200 data volumes" in US English
                // but "from 1 to 1200". %d is filled here before the phrase goes into the
                // template, whose own %d replacement would otherwise hit it too.
                const QString volumes =
                    text(kPartitionCount, *count).replace("%d", locale_.toString(*count));
                return text(kPartitionTemplate).replace("%@", volumes).replace("%d", n);
            }
        }
    }
    const QString keyringStart = QString::fromUtf8(kKeyringStart);
    if (line.startsWith(keyringStart)) {
        const auto status =
            numberAfter(line, keyringStart.size(), [](QChar c) { return isDigit(c) || c == u'-'; });
        if (status) {
            const QString s = QString::number(*status);
            const QString sentence = keyringStart + s + "). " + QString::fromUtf8(kKeyringAdvice);
            if (line == sentence) {
                // The status sentence and the advice are separate keys, so one translation of the
                // advice serves whatever the status is.
                return text(kKeyringTemplate).replace("%d", s) + " " + text(kKeyringAdvice);
            }
        }
    }
    return text(line);
}

QString Localizer::byteCount(std::uint64_t bytes) const {
    // Counts above 2^63 - 1 are capped, as the cast would otherwise make them negative. SI units
    // step by 1000, so 1500000 shows as 1.5 MB in English.
    const auto largest = static_cast<std::uint64_t>(std::numeric_limits<qint64>::max());
    const qint64 shown = static_cast<qint64>(bytes > largest ? largest : bytes);
    return locale_.formattedDataSize(shown, 1, QLocale::DataSizeSIFormat);
}

}  // namespace quorlin::app
