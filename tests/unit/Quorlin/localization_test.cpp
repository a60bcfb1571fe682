// The app's texts through a translator keyed by the English wording: missing
// keys stay English, diagnostics translate line by line with their known
// prefixes and the two numbered sentences rebuilt, and byte counts follow the
// locale.
#include <QtCore/QHash>
#include <QtCore/QTranslator>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "app_model_support.h"
#include "quorlin_app/localization.h"

namespace quorlin::app {
namespace {

// A translation table in memory, as a compiled one would answer: the text
// for the key in the app's context, a plural form chosen by the count, and
// nothing for a key it lacks.
class TableTranslator final : public QTranslator {
  public:
    // A null QString is how a QTranslator says it has no text. Both a foreign context and a key
    // missing from the table end in one, since QHash::value returns a default-constructed QString
    // for an absent key.
    QString translate(const char *context, const char *sourceText, const char *,
                      int n) const override {
        // QByteArray compares the characters, not the pointers. A lookup made under another
        // context would find nothing, and the German expectations below would then fail with
        // English text.
        if (QByteArray(context) != Localizer::kContext) {
            return {};
        }
        const QString key = QString::fromUtf8(sourceText);
        // The counted key is answered ahead of the table, which holds one text per key and can't
        // depend on n. "(eins)" marks the singular so that a test sees which form was chosen, and
        // %d stays in the text for the localizer to fill in.
        if (key == "%d data volumes") {
            return n == 1 ? "%d Datenträger (eins)" : "%d Datenträger";
        }
        return table_.value(key);
    }

  private:
    // Prefix keys keep their trailing space, so the translated prefix joins the rest of the line
    // directly. The keyring message takes two keys, one for the sentence with the number and one
    // for the advice after it; the expected German text joins both with a space.
    QHash<QString, QString> table_ = {
        {"Cleanup: ", "Aufräumen: "},
        {"The mount worker stopped. ", "Der Einhängedienst hat angehalten. "},
        {"Automatic unmount: ", "Automatisches Auswerfen: "},
        {"The engine failed.", "Die Engine ist gescheitert."},
        {"This image contains %@. Choose a partition number in Advanced, from 1 to %d.",
         "Dieses Abbild enthält %@. Wählen Sie unter Erweitert eine Partition von 1 bis %d."},
        {"Saved credentials are unavailable (keyring %d).",
         "Gespeicherte Zugangsdaten sind nicht verfügbar (Schlüsselbund %d)."},
        {"Unlock your login keyring and mount manually. After rebuilding this preview, you may "
         "need to remove its old saved credential from the keyring before saving again.",
         "Entsperren Sie Ihren Schlüsselbund."},
        {"Favorites", "Favoriten"},
    };
};

// The numbers are passed as text so that a case can write what an integer would not keep, such as
// "03" or 99999999999, and can make the two places differ.
std::string partitions(const std::string &first, const std::string &second) {
    return "This image contains " + first +
           " data volumes. Choose a partition number in Advanced, from 1 to " + second + ".";
}

// The status is text for the same reason: "+5", "007" and a lone "-" must reach the localizer
// exactly as spelled.
std::string keyring(const std::string &status) {
    return "Saved credentials are unavailable (keyring " + status +
           "). Unlock your login keyring and mount manually. After rebuilding this preview, you "
           "may need to remove its old saved credential from the keyring before saving again.";
}

TEST(Localization, DiagnosticsLineByLine) {
    TableTranslator translator;
    const Localizer german(&translator, QLocale(QLocale::German, QLocale::Germany));
    const std::string volumes3 =
        "Dieses Abbild enthält 3 Datenträger. Wählen Sie unter Erweitert eine Partition von 1 "
        "bis 3.";
    const std::string keyringDe =
        "Gespeicherte Zugangsdaten sind nicht verfügbar (Schlüsselbund -25308). Entsperren Sie "
        "Ihren Schlüsselbund.";
    // The rows serve two loops. The German localizer must turn `in` into `out`, and the English
    // one must give `in` back, so a new row has to hold for both or be excepted in the second
    // loop.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"The engine failed.", "Die Engine ist gescheitert."},
        {"Not in the table.", "Not in the table."},
        // Empty lines and a trailing line feed stay.
        {"The engine failed.\n\nNot in the table.\n",
         "Die Engine ist gescheitert.\n\nNot in the table.\n"},
        // One prefix per line; the rest is looked up whole.
        {"Cleanup: The mount worker stopped. The engine failed.",
         "Aufräumen: The mount worker stopped. The engine failed."},
        {"The mount worker stopped. The engine failed.",
         "Der Einhängedienst hat angehalten. Die Engine ist gescheitert."},
        {"Automatic unmount: " + partitions("3", "3"), "Automatisches Auswerfen: " + volumes3},
        {"cleanup: The engine failed.", "cleanup: The engine failed."},
        // The partition count: one number, greater than 0, in both places.
        {partitions("3", "3"), volumes3},
        {partitions("1", "1"),
         "Dieses Abbild enthält 1 Datenträger (eins). Wählen Sie unter Erweitert eine Partition "
         "von 1 bis 1."},
        {partitions("1234", "1234"),
         "Dieses Abbild enthält 1.234 Datenträger. Wählen Sie unter Erweitert eine Partition von "
         "1 bis 1234."},
        {partitions("3", "4"), partitions("3", "4")},
        {partitions("0", "0"), partitions("0", "0")},
        {partitions("03", "03"), partitions("03", "03")},
        {partitions("99999999999", "99999999999"), partitions("99999999999", "99999999999")},
        {partitions("3", "3") + " More.", partitions("3", "3") + " More."},
        // The keyring status: a signed 32-bit number written plainly.
        {keyring("-25308"), keyringDe},
        {keyring("+5"), keyring("+5")},
        {keyring("007"), keyring("007")},
        {keyring("-"), keyring("-")},
        {keyring("5-3"), keyring("5-3")},
        {keyring("2147483648"), keyring("2147483648")},
        {"The engine failed.\n" + keyring("-25308"), "Die Engine ist gescheitert.\n" + keyringDe},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        // The comparison is made on std::string, which GoogleTest prints as readable text when a
        // case fails.
        EXPECT_EQ(german.diagnostic(QString::fromStdString(c.in)).toStdString(), c.out);
    }

    // Without a translation every text shows exactly as written.
    const Localizer english(nullptr, QLocale(QLocale::English, QLocale::UnitedStates));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        // The one exception comes from the locale, not from a translation: the volume count is
        // grouped even in English, so 1234 reads "1,234 data volumes", while the upper bound stays
        // "from 1 to 1234" because it is a number to type in.
        EXPECT_EQ(english.diagnostic(QString::fromStdString(c.in)).toStdString(),
                  c.in == partitions("1234", "1234") ? partitions("1,234", "1234") : c.in);
    }
}

TEST(Localization, FixedTextsFallBackToEnglish) {
    TableTranslator translator;
    const Localizer german(&translator, QLocale(QLocale::German, QLocale::Germany));
    // A literal and a QString must find the same table entry, so both ways of calling text() are
    // checked with one key.
    EXPECT_EQ(german.text("Favorites"), "Favoriten");
    EXPECT_EQ(german.text(QString("Favorites")), "Favoriten");
    EXPECT_EQ(german.text("Needs Attention"), "Needs Attention");
    // A default-constructed localizer has been given no translator, and must still answer with the
    // key itself.
    const Localizer none;
    EXPECT_EQ(none.text("Favorites"), "Favorites");
}

TEST(Localization, ByteCountsInDecimalUnits) {
    const Localizer english(nullptr, QLocale(QLocale::English, QLocale::UnitedStates));
    const Localizer german(nullptr, QLocale(QLocale::German, QLocale::Germany));
    // This is 2^63 - 1, or 9223372036854775807 bytes, which reads 9.2 EB. The last row passes the
    // unsigned maximum, about 18.4 EB, and still expects 9.2 EB: counts beyond the signed range
    // are capped at its end.
    const std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
    const struct {
        std::uint64_t bytes;
        const char *english;
        const char *german;
    } cases[] = {
        {0, "0 bytes", "0 Bytes"},
        {999, "999 bytes", "999 Bytes"},
        {1000, "1.0 kB", "1,0 kB"},
        {1536000, "1.5 MB", "1,5 MB"},
        {4000000000, "4.0 GB", "4,0 GB"},
        {largest, "9.2 EB", "9,2 EB"},
        {std::numeric_limits<std::uint64_t>::max(), "9.2 EB", "9,2 EB"},
    };
    // The units step by 1000, not 1024: 1000 bytes already read 1.0 kB, and 1536000 is 1.536 MB,
    // shown with one decimal as 1.5. The two locales differ in the decimal sign and in the capital
    // of "Bytes".
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(english.byteCount(c.bytes).toStdString(), c.english);
        EXPECT_EQ(german.byteCount(c.bytes).toStdString(), c.german);
    }
}

}  // namespace
}  // namespace quorlin::app
