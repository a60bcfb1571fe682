// The app's texts in the user's language: every fixed text is looked up with
// its English wording as the key, diagnostics of the kit, the service and the
// engine are translated line by line, and byte counts follow the user's
// locale.
#pragma once

#include <QtCore/QLocale>
#include <QtCore/QString>
#include <QtCore/QTranslator>

#include <cstdint>

namespace quorlin::app {

// Loads the app's translations for `locale` into `translator`: those in the
// folder "translations" under `programs` (the folder of the app's programs;
// empty: none) when one is there for the language, else the English ones
// built into the app, which give the texts with a count their English
// plural forms. False when none loads.
bool loadTranslations(QTranslator &translator, const QLocale &locale, const QString &programs);

class Localizer {
  public:
    // The translation context of every text of the app.
    static constexpr const char *kContext = "Quorlin";

    // `translator` (not owned, may be null: English only) must outlive this
    // object; `locale` formats numbers and byte counts.
    explicit Localizer(const QTranslator *translator = nullptr, QLocale locale = QLocale::system());

    // The translation of an English text, or the text itself when the
    // translator has none.
    QString text(const char *english) const;
    QString text(const QString &english) const;
    // The plural form of `english` for `count`, the same fallback.
    QString text(const char *english, int count) const;

    // A diagnostic of several lines: known line prefixes are translated apart
    // from the rest of their line, the partition-count and keyring sentences
    // are rebuilt from translatable templates, every other line is looked
    // up whole.
    QString diagnostic(const QString &text) const;

    // A byte count in decimal units (1000 bytes to the kB), as file sizes are
    // shown; counts beyond the signed 64-bit range show as its largest value.
    QString byteCount(std::uint64_t bytes) const;

    const QLocale &locale() const { return locale_; }

  private:
    QString details(const QString &line) const;

    const QTranslator *translator_;
    QLocale locale_;
};

}  // namespace quorlin::app
