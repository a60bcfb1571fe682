// The model's activities with the engine of this build on small containers:
// the checks, the export and the re-key with their stages, progress and
// results; refusals, failures and cancellations (also an engine stopped from
// outside); the history's length.
#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app_model_support.h"
#include "testsupport/credential_request.h"
#include "testsupport/fixtures.h"
#include "testsupport/process.h"

namespace quorlin::app {
namespace {

// Runs the app model against real containers and a real engine process, then checks where a job's
// outcome shows: the activity while it runs, the newest history record, the notice, the library
// entry and the files on disk. The fixture copies a container into a temporary folder, adds it and
// waits for its inspection; its run helper then performs one operation and collects a snapshot at
// each activity change until the job is gone. Tests that must act while a job is running call
// perform directly and wait themselves. A notice stays in the model until it is cleared, so the
// tests reset it before a step whose own notice they check.
constexpr const char *kPassword = "correct horse";

// The names in a folder, "." and ".." left out.
std::set<std::string> namesIn(const std::string &folder) {
    // A set makes the comparison independent of the order the folder is read in, and the result is
    // a finished copy, so a caller may delete files while walking through it. Subfolders are
    // listed by name but not entered. A missing folder throws.
    std::set<std::string> names;
    for (const auto &item : std::filesystem::directory_iterator(folder)) {
        names.insert(item.path().filename().string());
    }
    return names;
}

// The engine this process started, once it runs: a child of this process
// named quorlin-engine; 0 when there is none.
pid_t engineChild() {
    // Process folders in /proc have purely numeric names; everything else there is passed over.
    for (const auto &item : std::filesystem::directory_iterator("/proc")) {
        const std::string name = item.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // A process can end between the listing and this read. The line then stays empty, no
        // closing parenthesis is found and the entry is skipped.
        std::ifstream stat(item.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // "pid (comm) state ppid ..."
        const auto close = line.rfind(')');
        // The last parenthesis is the one that counts, because a process name may itself contain
        // spaces or parentheses. Linux cuts the name in this field to 15 characters;
        // "quorlin-engine" has 14, so it appears whole.
        if (close == std::string::npos || line.find("(quorlin-engine)") == std::string::npos) {
            continue;
        }
        // For "812 (quorlin-engine) S 800 ..." the rest is " S 800 ...", which gives state 'S' and
        // parent 800.
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        // The parent test keeps out engines started by other processes, such as a test running in
        // parallel. A zombie has already ended and is only waiting to be reaped, so it is no
        // target for a signal.
        if (parent == getpid() && state != 'Z') {
            return std::stoi(name);
        }
    }
    return 0;
}

// What an activity looked like each time the activities changed.
struct Seen {
    // Values copied out of the activity, since the activity itself is gone from the model by the
    // time a test looks at them. The fraction is empty as long as no progress has been reported.
    QString title;
    std::optional<double> fraction;
    bool cancellable;
};

// Fixture for one container and its operations. An entry returned by addContainer is a snapshot:
// later changes show in model.entries(), while the snapshot keeps the id by which run finds the
// activity.
class Activities : public ModelTest {
  protected:
    // A copy of the committed compressed AES container in a folder of its
    // own, added to the library and inspected.
    LibraryEntry addContainer(AppModel &model, const std::string &name) {
        // The result is ignored on purpose of reuse: when the folder already exists the call fails
        // harmlessly and the copy below still has its place.
        mkdir(temp_.file("work").c_str(), 0700);
        const std::string path = temp_.file("work/" + name);
        std::filesystem::copy_file(testsupport::container_fixture("f7-aes.xqm"), path);
        // Adding starts an inspection that counts as an activity, so an empty activity list means
        // the entry's facts, or its error, are in place.
        model.add({fileUrl(path)});
        EXPECT_TRUE(waitFor([&] { return model.activities().empty(); }));
        return model.entries().back();
    }
    OperationCredentials credentials(const char *password = kPassword) {
        OperationCredentials c;
        c.password = password;
        return c;
    }
    // Runs one operation to its end, keeping what its activity showed.
    std::vector<Seen> run(AppModel &model, const LibraryEntry &entry, EngineOperation operation,
                          std::optional<std::string> output, const OperationCredentials &c,
                          const std::function<void(const Seen &)> &onChange = nullptr) {
        std::vector<Seen> seen;
        // Connected before perform, so that the very first change is caught even when it is
        // signalled from inside that call. The slot runs directly in the signalling call, which
        // lets onChange act on the job at exactly the state it was shown.
        const auto connection = QObject::connect(&model, &AppModel::activitiesChanged, [&] {
            const auto activity = model.activities().find(entry.id);
            // The signal also comes when an activity is removed; there is nothing to record then.
            if (activity != model.activities().end()) {
                seen.push_back(Seen{activity->second.title, activity->second.fraction,
                                    activity->second.cancellable});
                if (onChange) {
                    onChange(seen.back());
                }
            }
        });
        model.perform(entry, operation, std::move(output), c);
        // Waits for this entry alone, whatever other entries are doing. If perform refuses the
        // operation there is no activity, the wait ends at once and the returned list is empty.
        EXPECT_TRUE(waitFor([&] { return !model.activities().contains(entry.id); }));
        // The slot refers to the local list, so it must be disconnected before the function
        // returns.
        QObject::disconnect(connection);
        return seen;
    }
};

// Runs four operations one after the other on the same entry, which must remain the first in the
// library. The re-key comes last because its copy joins as a second entry.
TEST_F(Activities, ChecksExportAndRekeyOfASmallContainer) {
    AppModel &model = makeModel();
    const LibraryEntry entry = addContainer(model, "Photos.xqm");
    ASSERT_TRUE(entry.info.has_value()) << entry.lastError.value_or("");
    EXPECT_FALSE(entry.info->verified());     // inspected only
    EXPECT_TRUE(model.operations().empty());  // an inspection makes no record

    // Titles allowed after the first one, for all operations together. The test does not demand
    // that each appears or in which order; it fails on a title that is neither listed here nor the
    // operation's first.
    const std::set<QString> stageTitles = {"Capturing Remote Container",
                                           "Checking Remote Capture",
                                           "Preparing Repair Copy",
                                           "Repairing Filesystem",
                                           "Checking Filesystem",
                                           "Reading Device",
                                           "Preparing Filesystem",
                                           "Initializing Encrypted Container",
                                           "Re-encoding",
                                           "Import from VeraCrypt",
                                           "Verifying New Container",
                                           "Finishing",
                                           "Checking Files"};
    const std::string exported = temp_.file("work/Photos-decrypted.img");
    const std::string copy = temp_.file("work/Photos-new-password.xqm");
    const struct {
        EngineOperation operation;
        const char *firstTitle;
        std::optional<std::string> output;
        const char *detail;
    } cases[] = {
        {EngineOperation::verify, "Checking Credentials", std::nullopt,
         "Credentials and structure checked"},
        {EngineOperation::verifyFull, "Verify All Data", std::nullopt,
         "All logical data verified."},
        {EngineOperation::exportImage, "Exporting", exported, "Decrypted image saved"},
        {EngineOperation::rekey, "Re-encoding", copy,
         "New password copy verified and saved. Original kept."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.operation)));
        // Both are cleared for each case, so that the history being shown and the absence of a
        // notice at the end are the work of this operation and not of the one before.
        model.setShowOperations(false);
        model.setNotice(std::nullopt);
        OperationCredentials creds = credentials();
        // The new password goes to every case, so the checks and the export must also succeed when
        // these fields are filled in.
        creds.newPassword = "battery staple";
        creds.confirmation = "battery staple";
        const LibraryEntry before = model.entries()[0];
        bool cancelledAtPublishing = false;
        bool waited = false;
        const std::vector<Seen> seen =
            run(model, entry, c.operation, c.output, creds, [&](const Seen &now) {
                // Past publishing, Cancel does nothing, and quitting waits
                // for the job instead of stopping it.
                if (!now.cancellable && !cancelledAtPublishing) {
                    // Set before the calls below: a change signalled from inside them would
                    // otherwise enter this block again.
                    cancelledAtPublishing = true;
                    model.cancel(entry.id);
                    model.cancelAndWait([&] { waited = true; });
                    // The callback must not run within the call, as the job is still going. That
                    // it did run by the end of the job is checked after run returns.
                    EXPECT_FALSE(waited);
                }
            });
        // An operation that stayed cancellable to its end never asked to wait, so both are false;
        // otherwise both must be true.
        EXPECT_EQ(waited, cancelledAtPublishing);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front().title, c.firstTitle);
        EXPECT_TRUE(seen.front().cancellable);
        // No fraction yet at the start, which is different from a fraction of 0.
        EXPECT_FALSE(seen.front().fraction.has_value());
        bool published = false;
        for (const Seen &s : seen) {
            EXPECT_TRUE(s.title == c.firstTitle || stageTitles.contains(s.title))
                << s.title.toStdString();
            if (s.fraction) {
                EXPECT_GE(*s.fraction, 0.0);
                EXPECT_LE(*s.fraction, 1.0);
            }
            // Once not cancellable, never cancellable again.
            EXPECT_FALSE(published && s.cancellable);
            // Latches at the first snapshot that cannot be cancelled. A sequence of yes, no, yes
            // would fail at the third snapshot, because published is already true there.
            published = published || !s.cancellable;
        }
        EXPECT_EQ(cancelledAtPublishing, published);
        // The engine's progress lines move the fraction (a credentials check
        // reports none).
        EXPECT_EQ(c.operation != EngineOperation::verify,
                  std::any_of(seen.begin(), seen.end(),
                              [](const Seen &s) { return s.fraction.has_value(); }));

        ASSERT_FALSE(model.operations().empty());
        const OperationRecord &record = model.operations().front();
        EXPECT_TRUE(record.succeeded) << record.detail.toStdString();
        EXPECT_EQ(record.detail, c.detail);
        EXPECT_EQ(record.name, "Photos.xqm");
        // The record names the output file for the export and the re-key, and holds none for the
        // two checks.
        EXPECT_EQ(record.output, c.output);
        EXPECT_TRUE(model.showOperations());
        EXPECT_FALSE(model.notice().has_value());
        // Nothing may be left running or held for the job once its activity is gone.
        EXPECT_EQ(AppModelTestAccess::taskCount(model), 0u);

        const LibraryEntry &after = model.entries()[0];
        if (c.operation == EngineOperation::rekey) {
            // The source is left as it was; the copy joins, selected.
            EXPECT_EQ(after, before);
            ASSERT_EQ(model.entries().size(), 2u);
            const LibraryEntry &added = model.entries()[1];
            EXPECT_EQ(added.path, copy);
            // The copy counts as verified without a separate check by the user, unlike a container
            // that was just added and only inspected.
            EXPECT_TRUE(added.info && added.info->verified());
            EXPECT_TRUE(added.lastChecked.has_value());
            EXPECT_EQ(model.selection(), added.id);
            EXPECT_EQ(model.filter(), LibraryFilter::all);
            // A re-key must have reached the stage where Cancel no longer works; for the other
            // operations the test leaves that open.
            EXPECT_TRUE(published);
        } else {
            ASSERT_TRUE(after.info.has_value());
            EXPECT_TRUE(after.info->verified());
            EXPECT_TRUE(after.lastChecked.has_value());
            EXPECT_FALSE(after.lastError.has_value());
        }
        // What the store loads must already match the model after each operation, so a restart at
        // this point would show the same library.
        EXPECT_EQ(store().load(), model.entries());
    }
    struct stat st {};
    EXPECT_EQ(stat(exported.c_str(), &st), 0);
    // The exact set also proves that no temporary or partial file stayed beside the outputs.
    EXPECT_EQ(
        namesIn(temp_.file("work")),
        (std::set<std::string>{"Photos.xqm", "Photos-decrypted.img", "Photos-new-password.xqm"}));
}

// The steps build on each other: the same entry goes through failed jobs, refusals and finally its
// removal, and the count of history records tells a job that failed from one that never started.
TEST_F(Activities, RefusalsAndFailures) {
    AppModel &model = makeModel();
    const LibraryEntry entry = addContainer(model, "Box.xqm");
    // The credentials are given a span, which does not own its bytes, so the array has to outlive
    // the operations that use it.
    const std::array<std::uint8_t, 32> keyfile{};

    // A wrong password: the entry, the history and the alert tell.
    run(model, entry, EngineOperation::verify, std::nullopt, credentials("wrong"));
    const std::string credentialsMessage =
        "Credentials could not be checked. The password did not match the container's header, or "
        "that header is damaged: if the password is right, keep the file as it is and restore the "
        "container from a backup.";
    EXPECT_EQ(model.entries()[0].lastError, credentialsMessage);
    ASSERT_EQ(model.operations().size(), 1u);
    EXPECT_FALSE(model.operations()[0].succeeded);
    EXPECT_EQ(model.operations()[0].detail.toStdString(), credentialsMessage);
    ASSERT_TRUE(model.notice().has_value());
    EXPECT_EQ(model.notice()->title, "Operation Could Not Finish");
    EXPECT_EQ(model.notice()->message.toStdString(), credentialsMessage);

    // A copy that fails adds the advice about the original.
    model.setNotice(std::nullopt);
    OperationCredentials rekey = credentials("wrong");
    rekey.newPassword = rekey.confirmation = "new one";
    run(model, entry, EngineOperation::rekey, temp_.file("work/copy.xqm"), rekey);
    ASSERT_TRUE(model.notice().has_value());
    EXPECT_EQ(model.notice()->message.toStdString(),
              credentialsMessage +
                  "\n\nOriginal kept. If a new file exists, verify it before using it. Restart "
                  "from the original after an interruption; do not rename or use a .partial "
                  "file.");
    // The failed copy must not join the library.
    EXPECT_EQ(model.entries().size(), 1u);

    // A failed replacement leaves the facts of a fresh inspection.
    model.setNotice(std::nullopt);
    OperationCredentials replace = credentials("wrong");
    replace.newPassword = replace.confirmation = "new one";
    run(model, entry, EngineOperation::replace, std::nullopt, replace);
    // The facts are still there after the failure, but they come from an inspection, which does
    // not make an entry verified.
    ASSERT_TRUE(model.entries()[0].info.has_value());
    EXPECT_FALSE(model.entries()[0].info->verified());
    EXPECT_EQ(model.entries()[0].lastError, credentialsMessage);

    // The kit refuses before anything starts: an alert, no activity.
    model.setNotice(std::nullopt);
    // Taken before the refused call, to show that a refusal adds no record to the history.
    const std::size_t records = model.operations().size();
    OperationCredentials mismatch = credentials();
    mismatch.newPassword = "one";
    mismatch.confirmation = "two";
    model.perform(entry, EngineOperation::rekey, std::nullopt, mismatch);
    // Checked without waiting: the mismatch must be refused inside perform, before an engine is
    // involved.
    EXPECT_TRUE(model.activities().empty());
    ASSERT_TRUE(model.notice().has_value());
    EXPECT_EQ(model.notice()->title, "Operation Could Not Finish");
    EXPECT_EQ(model.operations().size(), records);

    // A second operation on a busy entry is refused; silently, unless a new
    // keyfile was already written.
    model.setNotice(std::nullopt);
    // Called directly instead of through run, which would wait for the end; the entry has to stay
    // busy for the two calls that follow.
    model.perform(entry, EngineOperation::verify, std::nullopt, credentials());
    ASSERT_TRUE(model.activities().contains(entry.id));
    model.perform(entry, EngineOperation::verifyFull, std::nullopt, credentials());
    EXPECT_FALSE(model.notice().has_value());
    OperationCredentials withKeyfile = credentials();
    withKeyfile.newKeyfile = std::span<const std::uint8_t>(keyfile);
    // The same refusal as above, but the user now has a keyfile on disk that belongs to no
    // container, so silence would hide it.
    model.perform(entry, EngineOperation::convert, temp_.file("work/other.xqm"), withKeyfile);
    ASSERT_TRUE(model.notice().has_value());
    EXPECT_EQ(model.notice()->title, "Operation Could Not Finish");
    EXPECT_EQ(model.notice()->message,
              "Operation cancelled\n\nThe keyfile remains where you saved it. Choose a new "
              "keyfile location if you retry.");
    // The first check is still running and must end before the entry is removed below.
    ASSERT_TRUE(waitFor([&] { return model.activities().empty(); }));
    EXPECT_EQ(model.activities().size(), 0u);

    // An entry removed after its sheet opened.
    model.setNotice(std::nullopt);
    model.remove(entry);
    // Passes the snapshot of an entry the library no longer has, as a sheet left open would.
    model.perform(entry, EngineOperation::verify, std::nullopt, credentials());
    ASSERT_TRUE(model.notice().has_value());
    EXPECT_EQ(model.notice()->title, "Container Changed");
    EXPECT_EQ(model.notice()->message,
              "Select the container again before starting this operation.");
    EXPECT_TRUE(model.activities().empty());
}

TEST_F(Activities, CancellingLeavesNothingBehind) {
    AppModel &model = makeModel();
    const LibraryEntry entry = addContainer(model, "Box.xqm");
    const std::array<std::uint8_t, 32> keyfile{};
    // Acts on every change, so the first cancel comes as soon as the activity appears, and later
    // ones must do no harm.
    const auto cancelAtOnce = [&](const Seen &) { model.cancel(entry.id); };

    // An export, stopped as the app quits: a short record, no alert, no
    // output.
    bool waited = false;
    run(model, entry, EngineOperation::exportImage, temp_.file("work/Box.img"), credentials(),
        [&](const Seen &) { model.cancelAndWait([&] { waited = true; }); });
    EXPECT_TRUE(waited);
    // Exactly one record: the successful inspection made none, and a cancelled export makes one.
    ASSERT_EQ(model.operations().size(), 1u);
    EXPECT_EQ(model.operations()[0].detail, "Operation cancelled");
    EXPECT_FALSE(model.operations()[0].succeeded);
    EXPECT_FALSE(model.notice().has_value());
    EXPECT_TRUE(model.showOperations());

    // A conversion given a new keyfile: the longer text and the keyfile
    // sentence, in an alert too.
    OperationCredentials convert = credentials();
    convert.newPassword = convert.confirmation = "new one";
    convert.outputAlgorithm = 9;
    convert.keyfile = std::span<const std::uint8_t>(keyfile);
    convert.newKeyfile = std::span<const std::uint8_t>(keyfile);
    run(model, entry, EngineOperation::convert, temp_.file("work/Box-converted.xqm"), convert,
        cancelAtOnce);
    const QString expected =
        "Operation cancelled. Original kept. If a new file exists, verify it before using "
        "it.\n\nThe keyfile remains where you saved it. Choose a new keyfile location if you "
        "retry.";
    ASSERT_EQ(model.operations().size(), 2u);
    EXPECT_EQ(model.operations()[0].detail, expected);
    ASSERT_TRUE(model.notice().has_value());
    EXPECT_EQ(model.notice()->title, "Operation Could Not Finish");
    EXPECT_EQ(model.notice()->message, expected);

    // The entry is as it was, and nothing was written beside it.
    EXPECT_EQ(model.entries().size(), 1u);
    EXPECT_FALSE(model.entries()[0].lastError.has_value());
    EXPECT_EQ(namesIn(temp_.file("work")), (std::set<std::string>{"Box.xqm"}));
}

// An engine stopped from outside (killed, or terminated as the system shuts
// down) while it writes a copy: the job fails, but the original it only read
// is as it was and needs no attention; it still opens with its password.
TEST_F(Activities, AnEngineStoppedFromOutsideLeavesTheOriginalAsItWas) {
    mkdir(temp_.file("work").c_str(), 0700);
    const std::string path = temp_.file("work/Large.xqm");
    // The size argument is 64 << 20 = 67108864. The copy must last long enough for a signal to
    // arrive between its first progress and its end.
    const auto created = testsupport::run_program(
        "quorlin-engine", {"create", path, std::to_string(64 << 20), "ext4", "DATA"},
        testsupport::rekey_request("", kPassword, 9));
    ASSERT_EQ(created.exit_code, 0) << created.err;
    AppModel &model = makeModel();
    model.add({fileUrl(path)});
    ASSERT_TRUE(waitFor([&] { return model.activities().empty(); }));
    const struct {
        const char *name;
        int signal;
        // Compared as the beginning of the detail, which may go on after it. SIGKILL gives the
        // engine no chance to report anything, while SIGTERM can be handled, hence the two texts.
        const char *detail;
    } stops[] = {
        {"killed", SIGKILL, "The engine stopped before completing the operation."},
        {"terminated", SIGTERM, "The operation was cancelled. The original is unchanged."},
    };
    for (const auto &stop : stops) {
        SCOPED_TRACE(stop.name);
        model.setNotice(std::nullopt);
        // Taken anew in each round, because the check that ends a round updates the entry.
        const LibraryEntry before = model.entries()[0];
        OperationCredentials rekey = credentials();
        rekey.newPassword = rekey.confirmation = "battery staple";
        const std::string copy = temp_.file("work/Large-new-password.xqm");
        model.perform(before, EngineOperation::rekey, copy, rekey);
        // Stopped while it copies: once it has reported progress.
        pid_t engine = 0;
        ASSERT_TRUE(waitFor([&] {
            // Once found, the process id is kept, so /proc is not searched again while waiting for
            // progress.
            engine = engine != 0 ? engine : engineChild();
            const auto activity = model.activities().find(before.id);
            return engine != 0 && activity != model.activities().end() &&
                   activity->second.fraction.value_or(0) > 0;
        }));
        // The wait above guarantees a real process id here. With 0, kill would signal the whole
        // process group of the test.
        ASSERT_EQ(kill(engine, stop.signal), 0);
        ASSERT_TRUE(waitFor([&] { return model.activities().empty(); }));

        ASSERT_FALSE(model.operations().empty());
        EXPECT_FALSE(model.operations().front().succeeded);
        EXPECT_TRUE(model.operations().front().detail.startsWith(stop.detail))
            << model.operations().front().detail.toStdString();
        ASSERT_TRUE(model.notice().has_value());
        EXPECT_EQ(model.notice()->title, "Operation Could Not Finish");
        ASSERT_EQ(model.entries().size(), 1u);
        EXPECT_FALSE(model.entries()[0].lastError.has_value()) << *model.entries()[0].lastError;
        // Compares the whole entry, so a job that failed may not touch any of its compared facts,
        // the time of the last check included.
        EXPECT_EQ(model.entries()[0], before);
        EXPECT_EQ(store().load(), model.entries());
        EXPECT_FALSE(std::filesystem::exists(copy));

        run(model, before, EngineOperation::verify, std::nullopt, credentials());
        EXPECT_TRUE(model.operations().front().succeeded)
            << model.operations().front().detail.toStdString();
        EXPECT_FALSE(model.entries()[0].lastError.has_value());
        // What a killed engine left beside the output goes, for the next
        // round.
        for (const std::string &name : namesIn(temp_.file("work"))) {
            // Matched by prefix because the rest of the name is not fixed.
            if (name.starts_with(".quorlin-rekey-")) {
                std::filesystem::remove(temp_.file("work/" + name));
            }
        }
    }
}

// A folder of a small filesystem of its own, filled to the brim: unmounted
// again when the object goes. Empty when this process cannot mount one.
class FullFolder {
  public:
    explicit FullFolder(const std::string &path) : path_(path) {
        mkdir(path_.c_str(), 0700);
        // Mounting needs privileges a test process often lacks. On failure the folder stays an
        // ordinary empty one, mounted() is false and the destructor leaves it alone.
        if (mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") !=
            0) {
            return;
        }
        mounted_ = true;
        std::ofstream filler(path_ + "/filler", std::ios::binary);
        const std::string block(4096, 'x');
        // The 256 KiB hold at most 64 blocks of 4096 bytes. Flushing each block makes the full
        // filesystem show at once: the failed flush marks the stream, and the next write ends the
        // loop.
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
            filler.flush();
        }
    }
    ~FullFolder() {
        if (mounted_) {
            // A lazy unmount detaches the folder even if some file in it is still open.
            umount2(path_.c_str(), MNT_DETACH);
        }
    }
    // A copy would unmount the same folder a second time, or while the other object still needs
    // it.
    FullFolder(const FullFolder &) = delete;
    FullFolder &operator=(const FullFolder &) = delete;
    bool mounted() const { return mounted_; }

  private:
    std::string path_;
    bool mounted_ = false;
};

// An export or a copy into a folder that fills is the folder's failure: it
// is shown for the operation, and the container it read keeps its state.
TEST_F(Activities, AFullDestinationLeavesTheSourceAsItWas) {
    AppModel &model = makeModel();
    const LibraryEntry entry = addContainer(model, "Box.xqm");
    // Verified first, so that the entry has a check result and time that the failures below could
    // spoil.
    run(model, entry, EngineOperation::verify, std::nullopt, credentials());
    ASSERT_FALSE(model.entries()[0].lastError.has_value());
    // A local object, so it is unmounted at the end of the test body, before the fixture and its
    // temporary folder go.
    const FullFolder full(temp_.file("full"));
    if (!full.mounted()) {
        GTEST_SKIP() << "this process cannot mount a small filesystem";
    }
    const struct {
        EngineOperation operation;
        const char *output;
        std::string message;
    } cases[] = {
        {EngineOperation::exportImage, "full/Box.img",
         "There is not enough space for the complete decrypted image. Nothing was exported; "
         "free some space or choose another folder."},
        {EngineOperation::convert, "full/Box-copy.xqm",
         "There is not enough space for a complete second container. The original is "
         "unchanged."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.operation)));
        model.setNotice(std::nullopt);
        const LibraryEntry before = model.entries()[0];
        OperationCredentials creds = credentials();
        creds.newPassword = creds.confirmation = "battery staple";
        creds.outputAlgorithm = 9;
        run(model, before, c.operation, temp_.file(c.output), creds);
        ASSERT_FALSE(model.operations().empty());
        EXPECT_FALSE(model.operations().front().succeeded);
        EXPECT_EQ(model.operations().front().detail.toStdString(), c.message);
        ASSERT_TRUE(model.notice().has_value());
        EXPECT_EQ(model.notice()->title, "Operation Could Not Finish");
        ASSERT_EQ(model.entries().size(), 1u);
        EXPECT_FALSE(model.entries()[0].lastError.has_value()) << *model.entries()[0].lastError;
        EXPECT_EQ(model.entries()[0], before);
        // Only the filler remains: a job that ran out of space must remove whatever it had begun
        // to write.
        EXPECT_EQ(namesIn(temp_.file("full")), std::set<std::string>{"filler"});
    }
}

TEST_F(Activities, TheHistoryKeepsTheNewestThirty) {
    AppModel &model = makeModel();
    std::vector<QString> finished;
    // Notes the newest name at each change, since inspections need not finish in the order the
    // files were added. The record must already be in the history when the signal comes.
    QObject::connect(&model, &AppModel::operationsChanged,
                     [&] { finished.push_back(model.operations().front().name); });
    // Each empty file's inspection fails and leaves a record.
    QList<QUrl> files;
    for (int i = 0; i < 31; ++i) {
        files.push_back(fileUrl(makeFile("empty " + std::to_string(i) + ".xqm")));
    }
    model.add(files);
    ASSERT_TRUE(waitFor([&] { return model.activities().empty(); }));
    // One signal for each finished inspection, even for the one that pushes an old record out.
    ASSERT_EQ(finished.size(), 31u);
    ASSERT_EQ(model.operations().size(), 30u);
    for (std::size_t i = 0; i < 30; ++i) {
        // Index 0 must match finished[30], the last to end, and index 29 must match finished[1].
        // finished[0], the oldest, is the one dropped.
        EXPECT_EQ(model.operations()[i].name, finished[30 - i]);  // newest first
    }
}

}  // namespace
}  // namespace quorlin::app
