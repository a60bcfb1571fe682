// The status badge of each state of an entry, and the progress row of an
// activity.
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

#include "quorlin_window/status_view.h"
#include "window_support.h"

namespace quorlin::window {
namespace {

using StatusBadges = WindowTest;

// Runs statusBadge over a table of entry, activity and session combinations, then ActivityProgress
// over a set of fractions. Each badge row builds its own entry, optional session and optional
// activity, so no state passes from one row to the next. The progress test needs a model before
// its loop, because every widget is built over it, and it checks both what the bar shows and that
// a click reaches the callback.
TEST_F(StatusBadges, TheFirstRuleThatAppliesWins) {
    struct Row {
        const char *what;
        Json info;  // null: never checked
        bool lastError;
        const char *phase;  // null: no session
        bool writable;
        bool activity;
        const char *title;
        BadgeColor color;
    };
    const Json recovery = {{"recoveryRequired", true}};
    // Some rows satisfy several conditions at once to pin the precedence: the first has an
    // activity and a mounted session and expects the activity's title, and "recovery before an
    // error" sets both flags and expects "Recovery needed".
    const Row rows[] = {
        {"activity over a mounted session", Json::object(), false, "mounted", false, true,
         "Checking", BadgeColor::secondary},
        {"mounted read-only", Json::object(), false, "mounted", false, false, "Mounted read-only",
         BadgeColor::green},
        {"mounted read-write", Json::object(), false, "mounted", true, false, "Mounted read-write",
         BadgeColor::green},
        {"session starting", Json::object(), false, "starting", false, false, "Recovery needed",
         BadgeColor::orange},
        {"write failed", Json::object(), false, "writeFailed", true, false, "Recovery needed",
         BadgeColor::orange},
        {"recovery before an error", recovery, true, nullptr, false, false, "Recovery needed",
         BadgeColor::orange},
        {"error without a check", nullptr, true, nullptr, false, false, "Needs attention",
         BadgeColor::orange},
        {"never checked", nullptr, false, nullptr, false, false, "Not checked",
         BadgeColor::secondary},
        {"unverified check",
         {{"verified", false}},
         false,
         nullptr,
         false,
         false,
         "Not checked",
         BadgeColor::secondary},
        {"verified", Json::object(), false, nullptr, false, false, "Checked", BadgeColor::green},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // A null info leaves entry.info unset, while an empty object still goes through makeInfo.
        // That alone separates "never checked" (Not checked) from "verified" (Checked).
        LibraryEntry entry = entryFor("disk.xqm", row.info);
        if (row.lastError) {
            entry.lastError = "The container could not be read.";
        }
        std::optional<MountSession> session;
        // Without a phase the optional stays empty, so the badge has to come from the entry or the
        // activity.
        if (row.phase != nullptr) {
            session = app::makeSession(entry.path, row.phase);
            // exFAT writes; ext4 without preferences does not.
            session->filesystemBackend = row.writable ? "exfat" : "ext4";
        }
        std::optional<app::Activity> activity;
        if (row.activity) {
            activity = app::Activity{entry.id, QStringLiteral("Checking")};
        }
        const Badge badge = statusBadge(entry, activity, session);
        EXPECT_EQ(badge.title.toStdString(), row.title);
        EXPECT_EQ(badge.activity, row.activity);
        EXPECT_EQ(badge.color, row.color);
    }
}

TEST_F(StatusBadges, ProgressFollowsTheFractionAndTheCancelFlag) {
    makeModel();
    struct Row {
        std::optional<double> fraction;
        bool cancellable;
        int maximum;  // 0: indeterminate
        int value;
    };
    // The bar counts in thousandths, so 0.5 gives 500 of 1000. A fraction of 0.0 still has the
    // range 1000; a missing one gives the maximum 0.
    for (const Row &row : {Row{std::nullopt, true, 0, 0}, Row{0.0, true, 1000, 0},
                           Row{0.5, false, 1000, 500}, Row{1.0, true, 1000, 1000}}) {
        app::Activity activity{Uuid::random(), QStringLiteral("Copying"), row.fraction,
                               row.cancellable};
        int cancelled = 0;
        // The callback holds a reference to the counter, which is declared first and so outlives
        // the widget.
        ActivityProgress progress(*model_, activity, [&cancelled] { ++cancelled; });
        EXPECT_EQ(progress.bar()->maximum(), row.maximum);
        if (row.maximum != 0) {
            EXPECT_EQ(progress.bar()->value(), row.value);
        }
        // This has to be an ASSERT: a missing button would otherwise be dereferenced by the click
        // below.
        ASSERT_EQ(progress.cancelButton() != nullptr, row.cancellable);
        if (row.cancellable) {
            progress.cancelButton()->click();
            EXPECT_EQ(cancelled, 1);
        }
    }
}

}  // namespace
}  // namespace quorlin::window
