// Which actions each entry offers in each state of the model, and what a
// chosen action asks for: the output file's panel and the sheet request.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app_model_support.h"

namespace quorlin::app {
namespace {

// The order fixes the digit positions in the expected strings below: "000000010" has its 1 in
// eighth place and so offers importVeracrypt alone. Moving or adding an action means rewriting
// each of those strings.
constexpr UnlockAction kActions[] = {
    UnlockAction::mount,  UnlockAction::verify,          UnlockAction::exportImage,
    UnlockAction::rekey,  UnlockAction::convert,         UnlockAction::replace,
    UnlockAction::repair, UnlockAction::importVeracrypt, UnlockAction::verifyFull,
};

using Availability = ModelTest;

// One row per situation: what each action of kActions gives ("1" offered,
// "0" not), and whether Recover Replacement is offered.
TEST_F(Availability, EveryActionInEveryState) {
    struct Row {
        const char *what;
        // Null leaves the entry without facts, while an empty object gives it makeInfo's healthy
        // defaults. The first two rows show that both offer the same actions.
        Json info;  // null: never checked
        bool network = false;
        // Puts the model (and the entry the action is asked for) in the state.
        std::function<void(AppModel &, LibraryEntry &)> state = nullptr;
        // Several facts act together. With recoveryRequired alone, just the import is left; adding
        // recoveryCopyAvailable gives "011111011", which brings back everything but mount and
        // repair, and adding keyfileRequired turns repair on as well. Rows for network entries
        // keep "110000101" whether or not recovery is required.
        const char *offered;  // mount verify export rekey convert replace repair import full
        bool recover = false;
    };
    // Shared by the later rows that change the model's state, so that their result can be set
    // against the "recovery required" row: the same facts, but Recover Replacement is no longer
    // offered.
    const Json recovery = {{"recoveryRequired", true}};
    const Row rows[] = {
        {"never checked", nullptr, false, nullptr, "111111111"},
        {"checked", Json::object(), false, nullptr, "111111111"},
        {"recovery required", recovery, false, nullptr, "000000010", true},
        {"recovery copy available",
         {{"recoveryRequired", true}, {"recoveryCopyAvailable", true}},
         false,
         nullptr,
         "011111011"},
        {"recovery copy and keyfile",
         {{"recoveryRequired", true}, {"recoveryCopyAvailable", true}, {"keyfileRequired", true}},
         false,
         nullptr,
         "011111111"},
        // Mounted read-only (the sheet locks it so) and exported at the last
        // committed state until a repair.
        {"write recovery required",
         {{"recoveryRequired", true}, {"writeRecoveryRequired", true}},
         false,
         nullptr,
         "101000110"},
        {"write recovery with a damaged checkpoint",
         {{"recoveryRequired", true},
          {"writeRecoveryRequired", true},
          {"recoveryCopyAvailable", true}},
         false,
         nullptr,
         "011111011"},
        {"copy available without recovery",
         {{"recoveryCopyAvailable", true}},
         false,
         nullptr,
         "111111011"},
        {"unencrypted image", {{"plaintext", true}}, false, nullptr, "111111011"},
        {"disc image", {{"isCD", true}}, false, nullptr, "111111011"},
        {"network", nullptr, true, nullptr, "110000101"},
        {"network, recovery required", recovery, true, nullptr, "110000101"},
        {"running operation", nullptr, false,
         [](AppModel &m, LibraryEntry &e) {
             // The activity is keyed by the entry's own id, which is what ties the running
             // operation to this entry.
             AppModelTestAccess::setActivity(m, Activity{e.id, "Exporting", {}, true, false, {}});
         },
         "000000000"},
        {"mounted", recovery, false,
         [](AppModel &m, LibraryEntry &e) {
             // The session is tied to the entry by its path. Even in the "detached" phase it
             // blocks the import that these facts would otherwise leave on.
             AppModelTestAccess::setSessions(m, {makeSession(e.path, "detached")});
         },
         "000000000"},
        {"unmounting all", nullptr, false,
         [](AppModel &m, LibraryEntry &) { AppModelTestAccess::setUnmountingAll(m, true); },
         "000000000"},
        {"restarting the service", nullptr, false,
         [](AppModel &m, LibraryEntry &) { AppModelTestAccess::setRestartingService(m, true); },
         "000000000"},
        {"removed", recovery, false, [](AppModel &m, LibraryEntry &e) { m.remove(e); },
         "000000010"},
        {"re-located", recovery, false, [](AppModel &, LibraryEntry &e) { e.path += ".old"; },
         "000000010"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        LibraryEntry entry =
            row.network
                ? LibraryEntry::forNetwork(NetworkSource{"nas.local", "share", "Box.xqm", {}})
                : LibraryEntry::forFile(makeFile("Box.xqm"));
        if (!row.info.is_null()) {
            entry.info = makeInfo(row.info);
        }
        AppModel &model = modelWith({entry});
        if (row.state) {
            // Runs after the model has loaded the library, and gets the test's own copy of the
            // entry. The "re-located" row therefore changes the path in the copy while the model
            // keeps the old one, and the entry asked about no longer matches the library.
            row.state(model, entry);
        }
        std::string offered;
        for (UnlockAction action : kActions) {
            offered += model.canOperate(entry, action) ? '1' : '0';
        }
        // Comparing the nine answers as one string shows the whole row when it fails, not just the
        // first action that differs.
        EXPECT_EQ(offered, row.offered);
        EXPECT_EQ(model.canRecoverReplacement(entry), row.recover);
    }
}

TEST_F(Availability, EntriesOfAnUnreadableLibraryRunButNothingIsImported) {
    mkdir(libraryDir().c_str(), 0700);
    // This library text is one the model cannot load. The entry added below still offers its other
    // actions, but the eighth digit, the import, is 0, although a loaded library offers it for an
    // entry without facts.
    writeFile(libraryFile(), R"({"version":2})");
    AppModel &model = makeModel();
    model.add({fileUrl(makeFile("Box.xqm"))});
    // The inspection that adding starts ends (an empty file has no facts).
    ASSERT_TRUE(waitFor([&] { return model.activities().empty(); }));
    // Read after the inspection has ended, because an activity under the entry's id would turn all
    // nine digits to 0, as in the "running operation" row above.
    const LibraryEntry entry = model.entries().front();
    std::string offered;
    for (UnlockAction action : kActions) {
        offered += model.canOperate(entry, action) ? '1' : '0';
    }
    EXPECT_EQ(offered, "111111101");
}

TEST_F(Availability, TheSelectionsMountAndCreation) {
    LibraryEntry healthy = LibraryEntry::forFile(makeFile("A.xqm"));
    LibraryEntry stuck = LibraryEntry::forFile(makeFile("B.xqm"));
    stuck.info = makeInfo({{"recoveryRequired", true}});
    AppModel &model = modelWith({healthy, stuck});
    // A freshly loaded model has nothing selected, so there is nothing to operate on.
    EXPECT_FALSE(model.canOperateOnSelection());
    model.setSelection(healthy.id);
    EXPECT_TRUE(model.canOperateOnSelection());
    // The recoveryRequired fact turns mounting off in the table above, and the selection follows
    // it.
    model.setSelection(stuck.id);
    EXPECT_FALSE(model.canOperateOnSelection());
    // An id that matches no entry counts as no usable selection.
    model.setSelection(Uuid::random());
    EXPECT_FALSE(model.canOperateOnSelection());

    const struct {
        const char *what;
        std::function<void(AppModel &)> state;
        bool canCreate;
    } cases[] = {
        {"idle", [](AppModel &) {}, true},
        {"network sheet open", [](AppModel &m) { m.setShowNetworkPicker(true); }, true},
        {"device picker open", [](AppModel &m) { m.setShowDevicePicker(true); }, false},
        {"creation pending",
         [](AppModel &m) {
             m.setCreationRequest(CreationRequest{Uuid::random(), "/x.xqm", {}});
         },
         false},
        {"credentials pending",
         [&](AppModel &m) {
             m.setUnlockRequest(UnlockRequest{Uuid::random(), healthy, UnlockAction::verify, {}});
         },
         false},
        {"unmounting all", [](AppModel &m) { AppModelTestAccess::setUnmountingAll(m, true); },
         false},
        {"restarting", [](AppModel &m) { AppModelTestAccess::setRestartingService(m, true); },
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Building a fresh model per case keeps the states from adding up. It also destroys the
        // model made before it, so the reference named model above must not be used from this
        // point on.
        AppModel &fresh = modelWith({healthy});
        c.state(fresh);
        EXPECT_EQ(fresh.canCreate(), c.canCreate);
    }
}

// What each action asks for: the save panel of the actions that write a file
// (title, folder, proposed name, guidance), then the credentials sheet.
TEST_F(Availability, RequestsAskForTheOutputAndOpenTheSheet) {
    // Three texts serve the whole table: the actions that make a new encrypted copy share the
    // first, while repair and export have their own.
    const std::string copyMessage =
        "Choose a new filename in a private local folder. The original will be kept. Allow "
        "enough free space for a second full container.";
    const std::string repairMessage =
        "Repair checks a private temporary image and saves a new encrypted container. The "
        "original stays unchanged. Allow space for both images.";
    const std::string exportMessage =
        "Choose a new filename. The image will contain unencrypted data.";
    const struct {
        UnlockAction action;
        bool network;
        Json info;
        // Empty title: no panel. The folder is "folder" for the container's.
        const char *title;
        // Two rows with a panel expect no folder: the network repair, whose container has no local
        // folder, and the export, although its container is a local file.
        const char *folder;
        // The proposed name is the container's file name without folder and extension, plus a
        // suffix for the action: "dir/Box.xqm" gives "Box-repaired.xqm". The export also changes
        // the extension, from .xqm to .img.
        const char *name;
        std::string message;
        bool sheet;
    } cases[] = {
        {UnlockAction::convert, false, nullptr, "Convert Copy", "folder", "Photos-converted.xqm",
         copyMessage, true},
        {UnlockAction::rekey, false, nullptr, "Change Password", "folder",
         "Photos-new-password.xqm", copyMessage, true},
        {UnlockAction::importVeracrypt, false, nullptr, "Import from VeraCrypt", "folder",
         "Photos-imported.xqm", copyMessage, true},
        {UnlockAction::repair, false, nullptr, "Check and Repair Copy", "folder",
         "Photos-repaired.xqm", repairMessage, true},
        {UnlockAction::repair, true, nullptr, "Check and Repair Copy", "", "Box-repaired.xqm",
         repairMessage, true},
        {UnlockAction::exportImage, false, nullptr, "Export Decrypted Image", "",
         "Photos-decrypted.img", exportMessage, true},
        {UnlockAction::verify, false, nullptr, "", "", "", "", true},
        {UnlockAction::verifyFull, true, nullptr, "", "", "", "", true},
        {UnlockAction::replace, false, nullptr, "", "", "", "", true},
        {UnlockAction::replace, false, {{"plaintext", true}}, "", "", "", "", false},
        {UnlockAction::rekey, false, {{"plaintext", true}}, "", "", "", "", false},
        {UnlockAction::exportImage, true, nullptr, "", "", "", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(sheetTitle(c.action)) + (c.network ? " (network)" : ""));
        // files_ belongs to the fixture and outlives the models, so panels from earlier rows would
        // otherwise count towards the size checked below.
        files_.panels.clear();
        LibraryEntry entry =
            c.network
                ? LibraryEntry::forNetwork(NetworkSource{"nas.local", "share", "dir/Box.xqm", {}})
                : LibraryEntry::forFile(makeFile("Photos.xqm"));
        if (!c.info.is_null()) {
            entry.info = makeInfo(c.info);
        }
        AppModel &model = modelWith({entry});
        model.request(c.action, entry);
        const std::string output = temp_.file("out.bin");
        // A title in the row means that the action writes a file, so the panel comes first and the
        // sheet must not open until it is answered.
        if (*c.title != '\0') {
            ASSERT_EQ(files_.panels.size(), 1u);
            const FilePanel &panel = files_.panels[0];
            EXPECT_EQ(panel.title, c.title);
            EXPECT_EQ(panel.prompt, "Continue");
            EXPECT_EQ(panel.directory.toStdString(),
                      std::string(c.folder) == "folder" ? temp_.path() : "");
            EXPECT_EQ(panel.proposedName, c.name);
            EXPECT_EQ(panel.message.toStdString(), c.message);
            EXPECT_TRUE(panel.extensions.isEmpty());
            EXPECT_FALSE(model.unlockRequest().has_value());
            // Answering runs the model's callback before save returns, so the request can be
            // checked below without running events.
            files_.save(fileUrl(output));
        } else {
            EXPECT_TRUE(files_.panels.empty());
        }
        // These requests end with neither panel nor sheet. For an unencrypted image this is
        // stricter than canOperate, which gives 1 for both rekey and replace in the table above;
        // the network export is already a 0 there.
        if (!c.sheet) {
            EXPECT_FALSE(model.unlockRequest().has_value());
            continue;
        }
        ASSERT_TRUE(model.unlockRequest().has_value());
        EXPECT_EQ(model.unlockRequest()->entry, entry);
        EXPECT_EQ(model.unlockRequest()->action, c.action);
        // Actions without a panel must leave the output empty, so that a path from an earlier row
        // cannot slip in.
        EXPECT_EQ(model.unlockRequest()->output,
                  *c.title != '\0' ? std::optional<std::string>(output) : std::nullopt);
    }
}

TEST_F(Availability, TheOutputPanelsAnswerIsCheckedAgain) {
    LibraryEntry entry = LibraryEntry::forFile(makeFile("Photos.xqm"));
    const std::string output = temp_.file("copy.xqm");
    // Convert is allowed when the panel opens, and then either the state changes or the answer is
    // no use. In each case the model has to drop the request instead of relying on its first
    // check.
    const struct {
        const char *what;
        std::function<void(AppModel &)> meanwhile;
        std::optional<QUrl> answer;
    } cases[] = {
        {"cancelled", [](AppModel &) {}, std::nullopt},
        {"mounted meanwhile",
         [&](AppModel &m) { AppModelTestAccess::setSessions(m, {makeSession(entry.path)}); },
         fileUrl(output)},
        {"removed meanwhile", [&](AppModel &m) { m.remove(entry); }, fileUrl(output)},
        {"not a file", [](AppModel &) {}, QUrl("https://example.com/copy.xqm")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Saves the entry again, which undoes the removal made by the "removed meanwhile" case.
        AppModel &model = modelWith({entry});
        model.request(UnlockAction::convert, entry);
        c.meanwhile(model);
        // save() asserts that a panel is waiting, so a request refused too early would fail here
        // and not pass as a dropped answer.
        files_.save(c.answer);
        EXPECT_FALSE(model.unlockRequest().has_value());
    }
    // The model went away while the panel was open.
    AppModel &model = modelWith({entry});
    model.request(UnlockAction::convert, entry);
    // files_ still holds the callback of the destroyed model, and the save below runs it. No
    // expectation follows: the callback has to notice by itself that its model is gone.
    model_.reset();
    files_.save(fileUrl(output));
}

TEST_F(Availability, MountingWithoutFuseExplainsTheSetup) {
    LibraryEntry entry = LibraryEntry::forFile(makeFile("Photos.xqm"));
    AppModel &model = modelWith({entry});
    int backendSignals = 0;
    QObject::connect(&model, &AppModel::backendChanged, [&] { ++backendSignals; });
    model.request(UnlockAction::mount, entry);
    // Nothing was signalled before the request, so the single signal shows that asking to mount
    // judges the backend anew.
    EXPECT_EQ(backendSignals, 1);
    EXPECT_FALSE(model.backend().installed);
    EXPECT_FALSE(model.unlockRequest().has_value());
    ASSERT_TRUE(model.notice().has_value());
    EXPECT_EQ(model.notice()->title, "Mounting Setup");
    // The first part is taken from the model's own setup issue, so this test fixes how the notice
    // is put together and not the wording of the issue.
    EXPECT_EQ(model.notice()->message,
              QString::fromStdString(*model.backend().setupIssue()) +
                  "\n\nOpen Settings for installation instructions, then check again.");
    EXPECT_TRUE(files_.panels.empty());
}

TEST_F(Availability, MountingWithFuseOpensTheSheet) {
    // Looks at the machine's real root, unlike the other tests, so the result depends on where the
    // test runs and a machine without FUSE skips it.
    if (BackendAvailability::current("/").setupIssue()) {
        GTEST_SKIP() << "FUSE 3 is not installed here";
    }
    // Has to come before modelWith, because makeModel copies backendRoot_ into the setup and a
    // later change would not reach the model.
    backendRoot_ = "/";
    LibraryEntry entry = LibraryEntry::forFile(makeFile("Photos.xqm"));
    AppModel &model = modelWith({entry});
    model.request(UnlockAction::mount, entry);
    EXPECT_FALSE(model.notice().has_value());
    ASSERT_TRUE(model.unlockRequest().has_value());
    EXPECT_EQ(model.unlockRequest()->action, UnlockAction::mount);
    // Mounting writes no output file, so the sheet opens straight away and carries no path.
    EXPECT_FALSE(model.unlockRequest()->output.has_value());
}

TEST_F(Availability, NewContainersAndImports) {
    AppModel &model = makeModel();
    ImagingDevice device{"/dev/sdz", "Card", 7, 1 << 20};
    model.chooseNewContainer(device);
    ASSERT_EQ(files_.panels.size(), 1u);
    // A reference into a vector: the next panel may move the elements, so it is used just for the
    // checks that follow directly.
    const FilePanel &panel = files_.panels[0];
    EXPECT_EQ(panel.title, "New Container");
    EXPECT_EQ(panel.prompt, "Continue");
    EXPECT_EQ(panel.proposedName, "Untitled.xqm");
    EXPECT_EQ(panel.extensions, QStringList{"xqm"});
    EXPECT_EQ(panel.message,
              "Choose a new file in a private local folder. Existing files will "
              "never be replaced.");
    files_.save(fileUrl(temp_.file("New.xqm")));
    ASSERT_TRUE(model.creationRequest().has_value());
    EXPECT_EQ(model.creationRequest()->output, temp_.file("New.xqm"));
    // The device chosen before the panel must come through the callback unchanged.
    EXPECT_EQ(model.creationRequest()->sourceDevice, device);

    // A pending creation turns creating off: no second panel.
    model.chooseNewContainer(std::nullopt);
    // The import obeys the same condition as a new container, so the count stays at 1 after both
    // calls.
    model.chooseVeraCrypt();
    EXPECT_EQ(files_.panels.size(), 1u);
    // Clearing the pending creation allows creating again; otherwise the next call would show no
    // panel and save() would fail.
    model.setCreationRequest(std::nullopt);

    // canCreate is checked again once the file is chosen.
    model.chooseNewContainer(std::nullopt);
    // The panel is already showing when the device picker turns canCreate off, so the file chosen
    // next must not become a request.
    model.setShowDevicePicker(true);
    files_.save(fileUrl(temp_.file("Other.xqm")));
    EXPECT_FALSE(model.creationRequest().has_value());
    // The import below needs canCreate to hold again.
    model.setShowDevicePicker(false);

    // The VeraCrypt volume is asked for, then the import's output.
    files_.panels.clear();
    const std::string volume = makeFile("Old Volume.hc");
    model.chooseVeraCrypt();
    ASSERT_EQ(files_.panels.size(), 1u);
    EXPECT_EQ(files_.panels[0].title, "Choose VeraCrypt File");
    EXPECT_EQ(files_.panels[0].prompt, "Continue");
    EXPECT_FALSE(files_.panels[0].multipleFiles);
    // The callback shows the output panel before open returns, so the second panel is there at
    // once. Its name comes from the volume: "Old Volume.hc" gives "Old Volume-imported.xqm", in
    // the volume's own folder.
    files_.open({fileUrl(volume)});
    ASSERT_EQ(files_.panels.size(), 2u);
    EXPECT_EQ(files_.panels[1].title, "Import from VeraCrypt");
    EXPECT_EQ(files_.panels[1].proposedName, "Old Volume-imported.xqm");
    EXPECT_EQ(files_.panels[1].directory.toStdString(), temp_.path());
    files_.save(fileUrl(temp_.file("Imported.xqm")));
    ASSERT_TRUE(model.unlockRequest().has_value());
    EXPECT_EQ(model.unlockRequest()->action, UnlockAction::importVeracrypt);
    EXPECT_EQ(model.unlockRequest()->entry.path, volume);
    EXPECT_TRUE(model.entries().empty());  // the volume itself is not added
}

TEST_F(Availability, TheActionsFixedData) {
    const struct {
        UnlockAction action;
        const char *title;
        const char *button;
        bool changesEncryption;
        // Says whether a new encrypted container appears beside the old one. Replace is false
        // because it keeps the same path, and export is false although it writes a file, since
        // that file is a decrypted image.
        bool createsCopy;
    } rows[] = {
        {UnlockAction::mount, "Mount Container", "Mount", false, false},
        {UnlockAction::verify, "Check Credentials", "Check", false, false},
        {UnlockAction::exportImage, "Export Decrypted Image", "Export", false, false},
        {UnlockAction::rekey, "Change Password", "Create New Password Copy", true, true},
        {UnlockAction::convert, "Convert Copy", "Create Encrypted Copy", true, true},
        {UnlockAction::replace, "Re-encrypt at Same Path", "Replace and Keep Backup", true, false},
        {UnlockAction::repair, "Check and Repair Copy", "Repair Encrypted Copy", false, true},
        {UnlockAction::importVeracrypt, "Import from VeraCrypt", "Import", true, true},
        {UnlockAction::verifyFull, "Verify All Data", "Verify All Data", false, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.title);
        // EXPECT_STREQ compares the characters; EXPECT_EQ on two const char pointers would compare
        // addresses.
        EXPECT_STREQ(sheetTitle(row.action), row.title);
        EXPECT_STREQ(buttonText(row.action), row.button);
        EXPECT_EQ(changesEncryption(row.action), row.changesEncryption);
        EXPECT_EQ(createsCopy(row.action), row.createsCopy);
        // Mount is the one action here without an operation; the other eight must have one.
        EXPECT_EQ(operation(row.action).has_value(), row.action != UnlockAction::mount);
    }
    const struct {
        const char *raw;
        std::optional<LibraryFilter> filter;
        const char *title;
    } filters[] = {{"all", LibraryFilter::all, "All Containers"},
                   {"favorites", LibraryFilter::favorites, "Favorites"},
                   {"attention", LibraryFilter::attention, "Needs Attention"},
                   {"All", std::nullopt, nullptr},
                   {"", std::nullopt, nullptr}};
    for (const auto &f : filters) {
        // Raw names are matched by case: "all" gives a filter, while "All" and an empty name give
        // none.
        EXPECT_EQ(libraryFilterFromRaw(f.raw), f.filter) << f.raw;
        // Without a filter there is nothing to dereference and the row's title is null, so the way
        // back from filter to raw name is checked for the valid rows alone.
        if (f.filter) {
            EXPECT_EQ(rawValue(*f.filter), f.raw);
            EXPECT_STREQ(title(*f.filter), f.title);
        }
    }
}

}  // namespace
}  // namespace quorlin::app
