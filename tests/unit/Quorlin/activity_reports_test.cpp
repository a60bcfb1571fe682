// What the engine's stage and progress reports do to an activity, including
// reports that arrive after their activity has ended.
#include <gtest/gtest.h>

#include <string>

#include "app_model_support.h"

namespace quorlin::app {
namespace {

using ActivityReports = ModelTest;

TEST_F(ActivityReports, StagesRetitleAndPublishingEndsCancelling) {
    AppModel &model = makeModel();
    const Uuid id = Uuid::random();
    const struct {
        const char *stage;
        const char *title;
    } stages[] = {
        {"network-copying", "Capturing Remote Container"},
        {"network-verifying", "Checking Remote Capture"},
        {"repair-copying", "Preparing Repair Copy"},
        {"repairing", "Repairing Filesystem"},
        {"repair-verifying", "Checking Filesystem"},
        {"imaging", "Reading Device"},
        {"formatting", "Preparing Filesystem"},
        {"initializing", "Initializing Encrypted Container"},
        {"reencoding", "Re-encoding"},
        {"importing", "Import from VeraCrypt"},
        {"verifying", "Verifying New Container"},
        {"hashing-source", "Checking Files"},
        {"hashing-replacement", "Checking Files"},
        {"hashing-original", "Checking Files"},
        {"something-new", "Finishing"},
        {"", "Finishing"},
        {"Verifying", "Finishing"},
    };
    // Writing the activity afresh under the same id puts the title back to "Exporting" and
    // cancellable back to true, so a title left by one row cannot pass for the result of the next.
    // The last rows pin the fallback: an unknown stage, an empty one and "Verifying" with a
    // capital each give "Finishing", so stage names are matched by case.
    for (const auto &s : stages) {
        SCOPED_TRACE(s.stage);
        AppModelTestAccess::setActivity(model, Activity{id, "Exporting", {}, true, false, {}});
        AppModelTestAccess::reportStage(model, id, s.stage);
        EXPECT_EQ(model.activities().at(id).title, s.title);
        EXPECT_TRUE(model.activities().at(id).cancellable);
    }
    // The last row left a cancellable activity already titled "Finishing", so the flag is the part
    // that shows what publishing does.
    AppModelTestAccess::reportStage(model, id, "publishing");
    EXPECT_EQ(model.activities().at(id).title, "Finishing");
    EXPECT_FALSE(model.activities().at(id).cancellable);
    // Later stages never make it cancellable again.
    AppModelTestAccess::reportStage(model, id, "verifying");
    EXPECT_FALSE(model.activities().at(id).cancellable);

    AppModelTestAccess::reportProgress(model, id, 0.25);
    // 0.25 has an exact binary form, so the doubles may be compared with EXPECT_EQ.
    EXPECT_EQ(model.activities().at(id).fraction, 0.25);
}

TEST_F(ActivityReports, LateReportsChangeNothing) {
    AppModel &model = makeModel();
    int changes = 0;
    // Connected without a context object, the lambda runs inside the emit, so the count is up to
    // date when it is compared.
    QObject::connect(&model, &AppModel::activitiesChanged, [&] { ++changes; });
    const Uuid gone = Uuid::random();
    AppModelTestAccess::reportStage(model, gone, "publishing");
    AppModelTestAccess::reportProgress(model, gone, 0.5);
    // An update that looked the id up with a map's operator[] would leave a new entry here.
    EXPECT_TRUE(model.activities().empty());
    EXPECT_EQ(changes, 0);

    // Cancelling what does not run, or may no longer be stopped, does
    // nothing; waiting with nothing running ends at once.
    model.cancel(gone);
    // No events are run between the call and the check, so the callback has to run before
    // cancelAndWait returns.
    bool done = false;
    model.cancelAndWait([&] { done = true; });
    EXPECT_TRUE(done);
}

TEST_F(ActivityReports, KeyfileSentence) {
    AppModel &model = makeModel();
    EXPECT_EQ(model.keyfileFailure("It failed.", false), "It failed.");
    EXPECT_EQ(model.keyfileFailure("It failed.", true),
              "It failed.\n\nThe keyfile remains where you saved it. Choose a new keyfile "
              "location if you retry.");
}

}  // namespace
}  // namespace quorlin::app
