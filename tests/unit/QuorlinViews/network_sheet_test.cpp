// The network location sheet: its enable rule and what a refusal shows.
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

#include "quorlin_views/network_sheet.h"
#include "views_support.h"

namespace quorlin::views {
namespace {

// Types server, share and path into a NetworkSheet and watches its confirm button, its error line
// and the calls the model records. The sheet judges the form of a location itself and enables the
// button only for a well-formed one. Whether such a location is accepted is left to the model,
// which can refuse it, for instance as already listed. A refusal keeps the sheet open with the
// model's message, and an accepted location closes it.
class NetworkSheetTest : public SheetTest {};

TEST_F(NetworkSheetTest, SaveLocationFollowsTheLocationRules) {
    NetworkSheet sheet(model_);
    sheet.open();
    auto *server = child<QLineEdit>(&sheet, "server");
    auto *share = child<QLineEdit>(&sheet, "share");
    auto *path = child<QLineEdit>(&sheet, "path");
    auto *save = child<QPushButton>(&sheet, "confirm");
    EXPECT_FALSE(save->isEnabled());
    // Apart from the last, each refused row breaks a rule in one field. A port must lie within 1
    // to 65535, so 0 and 65536 fail while 445 passes. Server names take no trailing space and no
    // letter outside ASCII. A share is a single name. A path is relative, with no empty part, no
    // "..", no slash at its end and no colon.
    const struct {
        const char *server;
        const char *share;
        const char *path;
        bool enabled;
    } cases[] = {
        {"nas.local", "backups", "disks/photos.xqm", true},
        {"192.168.1.20:445", "backups", "photos.xqm", true},
        {"nas.local ", "backups", "photos.xqm", false},
        {"nas.local:0", "backups", "photos.xqm", false},
        {"nas.local:65536", "backups", "photos.xqm", false},
        {"n\xc3\xa4s", "backups", "photos.xqm", false},
        {"nas.local", "..", "photos.xqm", false},
        {"nas.local", "a/b", "photos.xqm", false},
        {"nas.local", "", "photos.xqm", false},
        {"nas.local", "backups", "/photos.xqm", false},
        {"nas.local", "backups", "disks//photos.xqm", false},
        {"nas.local", "backups", "disks/", false},
        {"nas.local", "backups", "../photos.xqm", false},
        {"nas.local", "backups", "photos.xqm:stream", false},
        {"nas.local", "backups", "", false},
        {"", "", "", false},
    };
    for (const auto &c : cases) {
        server->setText(QString::fromUtf8(c.server));
        share->setText(c.share);
        path->setText(c.path);
        // Checked only after the third field is set, since between the calls the fields mix two
        // rows.
        EXPECT_EQ(save->isEnabled(), c.enabled) << c.server << " " << c.share << " " << c.path;
    }
    // Return with the button disabled saves nothing; Escape closes.
    save->click();
    // The last row of the table left every field empty, so the button is disabled here.
    EXPECT_TRUE(model_.calls.empty());
    sheet.reject();
    EXPECT_FALSE(sheet.isVisible());
    // Closing also resets the model's flag, so that model and screen agree that the sheet is gone.
    EXPECT_FALSE(model_.showNetworkPicker);
}

TEST_F(NetworkSheetTest, SavedOrRefusedByTheModel) {
    // Set before the sheet confirms, so that the first attempt is refused although the location is
    // well formed.
    model_.refuseNetwork = EngineFailure("networkSource", "That location is already listed.");
    NetworkSheet sheet(model_);
    sheet.open();
    child<QLineEdit>(&sheet, "server")->setText("nas.local");
    child<QLineEdit>(&sheet, "share")->setText("backups");
    child<QLineEdit>(&sheet, "path")->setText("photos.xqm");
    auto *error = child<QLabel>(&sheet, "error");
    EXPECT_FALSE(shown(error));
    child<QPushButton>(&sheet, "confirm")->click();
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_TRUE(shown(error));
    EXPECT_EQ(error->text(), "That location is already listed.");
    EXPECT_EQ(error->property("tone").toString(), "warning");
    // The typed text survives a refusal, so the user can correct it and try again.
    EXPECT_EQ(child<QLineEdit>(&sheet, "path")->text(), "photos.xqm");

    // The second attempt uses the same sheet and fields; only the model's answer has changed.
    model_.refuseNetwork.reset();
    child<QPushButton>(&sheet, "confirm")->click();
    EXPECT_FALSE(sheet.isVisible());
    // The refused attempt is recorded as well: one call for each click.
    ASSERT_EQ(model_.calls.size(), 2u);
    const NetworkSource expected{"nas.local", "backups", "photos.xqm", std::nullopt};
    EXPECT_EQ(model_.calls.back().source, expected);
}

}  // namespace
}  // namespace quorlin::views
