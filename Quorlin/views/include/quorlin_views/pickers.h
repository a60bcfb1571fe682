// How a new container is encrypted and compressed: the cipher picker with
// the notice of the chosen cipher, and the compression picker. The embedding
// sheet owns the values; a change is announced at once.
#pragma once

#include <QtWidgets/QLabel>
#include <QtWidgets/QWidget>

#include <cstdint>
#include <string>
#include <vector>

#include "quorlin/engine_records.h"
#include "quorlin_app/localization.h"

class QComboBox;

namespace quorlin::views {

// The one-line notice of a cipher, by its exact name; hidden for a cipher
// without one.
class CipherDescription final : public QLabel {
    Q_OBJECT

  public:
    CipherDescription(const app::Localizer &localizer, const std::string &cipher,
                      QWidget *parent = nullptr);
    void setCipher(const std::string &cipher);

  private:
    const app::Localizer &localizer_;
};

// "Encryption Algorithm": the ciphers the engine offers for new containers,
// in its order, after "Automatic" (255) when `automatic`; the notice of the
// selected cipher below. An algorithm the list lacks shows no selection and
// is kept until the user picks an entry.
class CipherPicker final : public QWidget {
    Q_OBJECT

  public:
    CipherPicker(const app::Localizer &localizer, std::uint32_t algorithm,
                 std::vector<CreationCipher> ciphers, bool automatic, QWidget *parent = nullptr);

    std::uint32_t algorithm() const { return algorithm_; }
    void setAlgorithm(std::uint32_t algorithm);
    const std::vector<CreationCipher> &ciphers() const { return ciphers_; }
    void setCiphers(std::vector<CreationCipher> ciphers);

  signals:
    // The user picked an entry.
    void algorithmChanged(std::uint32_t algorithm);

  private:
    void rebuild();
    void showSelection();

    const app::Localizer &localizer_;
    std::uint32_t algorithm_;
    std::vector<CreationCipher> ciphers_;
    bool automatic_;
    QComboBox *picker_;
    CipherDescription *description_;
};

// "Compression": "Off" ("off") and "Fast (LZ4)" ("fast"), after "Keep Current
// Setting" ("") when `copying`; the storage hint below, always.
class CompressionPicker final : public QWidget {
    Q_OBJECT

  public:
    CompressionPicker(const app::Localizer &localizer, const std::string &selection, bool copying,
                      QWidget *parent = nullptr);

    const std::string &selection() const { return selection_; }
    void setSelection(const std::string &selection);

  signals:
    void selectionChanged(const std::string &selection);

  private:
    std::string selection_;
    QComboBox *picker_;
};

}  // namespace quorlin::views
