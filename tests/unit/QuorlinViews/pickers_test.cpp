// The cipher and compression pickers: their entries, the values they write,
// and the notice under a cipher.
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>

#include <gtest/gtest.h>

#include <vector>

#include "quorlin_views/pickers.h"
#include "views_support.h"

namespace quorlin::views {
namespace {

// Drives the two picker widgets directly, without a sheet around them. A test builds a picker with
// a start value, finds its combo box and label by object name, acts on the box as a user would,
// and reads back the value the picker holds and whether its notice shows. The cipher list is
// passed in, so no engine takes part. The ids and names here are the ones the expectations below
// refer to, such as 8 for XOR.
const std::vector<CreationCipher> kEngineCiphers = {
    {1, "SSE1", 128}, {8, "XOR", 128}, {9, "AES-256-XTS", 4096}, {10, "XChaCha20", 4096}};

QStringList entries(QComboBox *picker) {
    QStringList texts;
    for (int i = 0; i < picker->count(); ++i) {
        texts << picker->itemText(i);
    }
    return texts;
}

class Pickers : public SheetTest {};

TEST_F(Pickers, CipherPickerListsTheEnginesCiphersAndWritesTheChosenId) {
    for (const bool automatic : {false, true}) {
        CipherPicker picker(model_.localizer(), 9, kEngineCiphers, automatic);
        auto *box = child<QComboBox>(&picker, "cipherPicker");
        auto *notice = child<QLabel>(&picker, "cipherDescription");
        QStringList expected{"SSE1", "XOR", "AES-256-XTS", "XChaCha20"};
        if (automatic) {
            expected.prepend("Automatic");
        }
        EXPECT_EQ(entries(box), expected);
        EXPECT_EQ(notice->property("tone").toString(), "secondary");

        std::vector<std::uint32_t> written;
        // The lambda writes to a local by reference, so the vector is declared before the
        // connection and outlives the emits below.
        QObject::connect(&picker, &CipherPicker::algorithmChanged,
                         [&](std::uint32_t id) { written.push_back(id); });
        const int xor_ = box->findText("XOR");
        box->setCurrentIndex(xor_);
        // setCurrentIndex does not emit activated, which Qt keeps for a user's choice, so the test
        // emits it by hand after moving the box.
        emit box->activated(xor_);
        EXPECT_EQ(picker.algorithm(), 8u);
        EXPECT_TRUE(shown(notice));
        EXPECT_EQ(notice->property("tone").toString(), "warning");
        EXPECT_TRUE(notice->text().startsWith("XOR provides obfuscation only."));
        if (automatic) {
            box->setCurrentIndex(0);
            emit box->activated(0);
            EXPECT_EQ(picker.algorithm(), 255u);
            EXPECT_FALSE(shown(notice));
        }
        // With Automatic the writes end in 8 and then 255; without it the XOR choice is the last.
        EXPECT_EQ(written.back(), automatic ? 255u : 8u);
    }
}

TEST_F(Pickers, CipherPickerWithoutEntriesOrWithAnUnlistedId) {
    CipherPicker empty(model_.localizer(), 9, {}, false);
    EXPECT_EQ(child<QComboBox>(&empty, "cipherPicker")->count(), 0);
    EXPECT_FALSE(shown(child<QLabel>(&empty, "cipherDescription")));

    // An id the engine does not list shows no selection and is kept.
    CipherPicker unlisted(model_.localizer(), 42, kEngineCiphers, false);
    EXPECT_EQ(child<QComboBox>(&unlisted, "cipherPicker")->currentIndex(), -1);
    EXPECT_EQ(unlisted.algorithm(), 42u);
    EXPECT_FALSE(shown(child<QLabel>(&unlisted, "cipherDescription")));

    // A listed cipher can still have no notice: the list decides the entries, the name decides the
    // notice.
    CipherPicker other(model_.localizer(), 3, {{3, "GOST28147", 64}}, false);
    EXPECT_FALSE(shown(child<QLabel>(&other, "cipherDescription")));
}

TEST_F(Pickers, CompressionPickerEntriesAndValues) {
    const struct {
        bool copying;
        QStringList entries;
    } cases[] = {
        {false, {"Off", "Fast (LZ4)"}},
        {true, {"Keep Current Setting", "Off", "Fast (LZ4)"}},
    };
    for (const auto &c : cases) {
        CompressionPicker picker(model_.localizer(), "off", c.copying);
        auto *box = child<QComboBox>(&picker, "compressionPicker");
        EXPECT_EQ(entries(box), c.entries);
        EXPECT_EQ(box->currentText(), "Off");
        // The hint is shown whatever is selected, "Off" included.
        EXPECT_TRUE(shown(child<QLabel>(&picker, "compressionHint")));
        // Row 0 is "Off" in the first case and "Keep Current Setting" in the copying case, so the
        // same action has two expected results.
        box->setCurrentIndex(0);
        emit box->activated(0);
        EXPECT_EQ(picker.selection(), c.copying ? "" : "off");
        const int fast = box->findText("Fast (LZ4)");
        // The box itself is left on row 0 here, so the selection has to come from the index the
        // signal carries.
        emit box->activated(fast);
        EXPECT_EQ(picker.selection(), "fast");
    }
}

}  // namespace
}  // namespace quorlin::views
