// The library in the model: loading real library.json files (damaged ones
// left as they are), saving, adding, reopening, the lists the window and the
// menu show, favourites, removing and re-locating.
#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "app_model_support.h"

namespace quorlin::app {
namespace {

std::vector<std::string> names(const std::vector<LibraryEntry> &entries) {
    std::vector<std::string> out;
    for (const LibraryEntry &entry : entries) {
        out.push_back(entry.name());
    }
    return out;
}

using Library = ModelTest;

TEST_F(Library, MissingFileIsAnEmptyWritableLibrary) {
    AppModel &model = makeModel();
    EXPECT_TRUE(model.entries().empty());
    EXPECT_FALSE(model.notice().has_value());
    EXPECT_TRUE(model.libraryWritable());
    EXPECT_TRUE(model.canCreate());

    model.add({fileUrl(makeFile("First.xqm"))});
    ASSERT_EQ(store().load().size(), 1u);
    struct stat st {};
    ASSERT_EQ(stat(libraryFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Whatever stops the library from loading, the file stays byte for byte as it
// was, whatever the user changes afterwards; nothing is saved in that run.
TEST_F(Library, UnreadableLibraryIsLeftUnchanged) {
    const std::string good = R"({"version":1,"entries":[]})";
    const struct {
        const char *what;
        std::string text;
        const char *kitMessage;  // null: only the suffix is checked
    } cases[] = {
        {"a newer version", R"({"version":2,"entries":[]})",
         "This library needs a newer Brimvale version."},
        {"truncated", good.substr(0, good.size() - 3), nullptr},
        {"damaged entry", R"({"version":1,"entries":[{"id":"nope","path":"/x"}]})", nullptr},
        {"larger than the limit", std::string(LibraryStore::kMaxFileSize + 1, ' '),
         "The library must be a regular file smaller than 16 MB."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        mkdir(libraryDir().c_str(), 0700);
        writeFile(libraryFile(), c.text);
        AppModel &model = makeModel();
        EXPECT_TRUE(model.entries().empty());
        EXPECT_FALSE(model.libraryWritable());
        ASSERT_TRUE(model.notice().has_value());
        EXPECT_EQ(model.notice()->title, "Library Could Not Be Opened");
        EXPECT_TRUE(
            model.notice()->message.endsWith("\n\nYour library file has been left unchanged."));
        if (c.kitMessage != nullptr) {
            EXPECT_EQ(model.notice()->message,
                      QString(c.kitMessage) + "\n\nYour library file has been left unchanged.");
        }
        EXPECT_FALSE(model.canCreate());

        // Changes of this run stay in memory only, and adding says so.
        model.add({fileUrl(makeFile("Added.xqm"))});
        ASSERT_EQ(model.entries().size(), 1u);
        ASSERT_TRUE(model.notice().has_value());
        EXPECT_EQ(model.notice()->title, "Library Changes Are Not Saved");
        model.toggleFavorite(model.entries().front());
        EXPECT_TRUE(model.entries().front().favorite);
        EXPECT_TRUE(libraryText() == c.text);
    }
}

TEST_F(Library, LoadKeepsTheFirstOfEntriesThatResolveToOneFile) {
    const std::string real = makeFile("Real.xqm");
    ASSERT_EQ(symlink(real.c_str(), temp_.file("Link.xqm").c_str()), 0);
    LibraryEntry first = LibraryEntry::forFile(makeFile("Other.xqm"));
    LibraryEntry second = LibraryEntry::forFile(real);
    LibraryEntry third = LibraryEntry::forFile(real);
    third.path = temp_.file("Link.xqm");  // written before the link was resolved
    third.favorite = true;
    LibraryEntry fourth = LibraryEntry::forFile(makeFile("Last.xqm"));
    store().save({first, second, third, fourth});
    const std::string before = libraryText();

    AppModel &model = makeModel();
    ASSERT_EQ(model.entries().size(), 3u);
    EXPECT_EQ(model.entries()[0].id, first.id);
    EXPECT_EQ(model.entries()[1].id, second.id);
    EXPECT_EQ(model.entries()[2].id, fourth.id);
    EXPECT_EQ(libraryText(), before);  // not rewritten at start

    // The link of an entry is resolved on load too.
    store().save({third});
    AppModel &again = makeModel();
    ASSERT_EQ(again.entries().size(), 1u);
    EXPECT_EQ(again.entries()[0].path, real);
}

TEST_F(Library, LoadKeepsTheFirstOfEntriesWithOneId) {
    const LibraryEntry first = LibraryEntry::forFile(makeFile("First.xqm"));
    LibraryEntry sameId = LibraryEntry::forFile(makeFile("Second.xqm"));
    sameId.id = first.id;
    const LibraryEntry other = LibraryEntry::forFile(makeFile("Third.xqm"));
    store().save({first, sameId, other});

    AppModel &model = makeModel();
    EXPECT_EQ(model.entries(), (std::vector<LibraryEntry>{first, other}));
}

// Ids made in sequence or from a clock differ in a few of their bytes only,
// often only in the last ones: each family of such ids gets as many hashes
// as ids, and a set of them (as the model keeps of the missing files) has
// no crowded bucket.
TEST(LibraryIds, IdsThatDifferInAFewBytesSpreadOverTheBuckets) {
    constexpr std::uint32_t kCount = 10000;
    // `value` written high byte first over bytes [first, first + width) of a
    // fixed id.
    const auto with = [](std::array<std::uint8_t, 16> bytes, std::size_t first, std::size_t width,
                         std::uint64_t value) {
        for (std::size_t at = first + width; at-- > first; value >>= 8) {
            bytes[at] = static_cast<std::uint8_t>(value & 0xff);
        }
        return bytes;
    };
    const std::array<std::uint8_t, 16> base =
        Uuid::parse("0190F3A2-6C1E-7B3D-9F21-4A5B6C7D8E0F")->bytes();
    const struct {
        const char *what;
        std::function<std::array<std::uint8_t, 16>(std::uint32_t)> id;
    } families[] = {
        {"a counter in the last bytes", [&](std::uint32_t n) { return with(base, 12, 4, n); }},
        {"a counter in the last 8 bytes, from their top",
         [&](std::uint32_t n) { return with(base, 8, 8, std::uint64_t{n} << 40); }},
        {"one byte of the last 8 set at a time",
         [&](std::uint32_t n) { return with(base, 8 + n % 8, 1, 1 + n / 8 % 255); }},
        {"a counter in the first bytes", [&](std::uint32_t n) { return with(base, 0, 4, n); }},
        {"a clock in milliseconds first, a counter in the last bytes",
         [&](std::uint32_t n) {
             return with(with(base, 0, 6, 1700000000000 + n / 100), 14, 2, n % 100);
         }},
    };
    const UuidHash hash;
    for (const auto &family : families) {
        SCOPED_TRACE(family.what);
        std::unordered_set<Uuid, UuidHash> ids;
        std::unordered_set<std::size_t> hashes;
        for (std::uint32_t n = 0; n < kCount; ++n) {
            const Uuid id(family.id(n));
            if (ids.insert(id).second) {
                hashes.insert(hash(id));
            }
        }
        EXPECT_EQ(hashes.size(), ids.size());
        std::size_t crowded = 0;
        for (std::size_t bucket = 0; bucket < ids.bucket_count(); ++bucket) {
            crowded = std::max(crowded, ids.bucket_size(bucket));
        }
        EXPECT_LE(crowded, 16u) << "of " << ids.size() << " ids";
    }
}

// The library file never grows past what it can open again: new files that
// would take it over the limit are refused before anything is written.
TEST_F(Library, AdditionsThatWouldOutgrowTheLimitAreRefused) {
    // A library 64 bytes under the limit, written as the kit writes it
    // (compact, keys sorted): one entry carries a long error text.
    const LibraryEntry big = LibraryEntry::forFile(makeFile("Big.xqm"));
    const std::string head =
        R"({"entries":[{"added":0,"favorite":false,"id":")" + big.id.text() + R"(","lastError":")";
    const std::string tail = R"(","path":")" + big.path + R"("}],"version":1})";
    const std::size_t room = 64;
    mkdir(libraryDir().c_str(), 0700);
    writeFile(libraryFile(),
              head +
                  std::string(LibraryStore::kMaxFileSize - room - head.size() - tail.size(), 'x') +
                  tail);
    AppModel &model = makeModel();
    ASSERT_EQ(model.entries().size(), 1u);
    const std::string before = libraryText();
    ASSERT_EQ(before.size(), LibraryStore::kMaxFileSize - room);

    model.add({fileUrl(makeFile("One more.xqm")), fileUrl(makeFile("Another.xqm"))});
    EXPECT_EQ(model.entries().size(), 1u);
    ASSERT_TRUE(model.notice().has_value());
    EXPECT_EQ(model.notice()->title, "Containers Could Not Be Added");
    EXPECT_EQ(model.notice()->message.toStdString(), LibraryStore::kTooLargeToSave);
    EXPECT_TRUE(libraryText() == before) << "left as it was, and it opens";
    EXPECT_TRUE(model.activities().empty()) << "nothing refused is inspected";
}

// A name as a drop or the file manager hands it over: a file URL with the
// bytes that are not UTF-8 percent-encoded.
TEST_F(Library, FileNamesThatAreNotUtf8KeepTheirBytes) {
    const std::string path = makeFile("bad\xff\xfe name.xqm");
    AppModel &model = makeModel();
    const QUrl url = QUrl::fromEncoded(QByteArrayLiteral("file://") +
                                       QByteArray::fromStdString(path).toPercentEncoding("/"));
    model.add({url});
    ASSERT_EQ(model.entries().size(), 1u);
    EXPECT_EQ(model.entries()[0].path, path);
    EXPECT_EQ(store().load(), model.entries());

    // The engine reads the file itself: an empty file, not a missing one.
    ASSERT_TRUE(waitFor([&] { return model.activities().empty(); }));
    ASSERT_TRUE(model.entries()[0].lastError.has_value());
    EXPECT_EQ(model.entries()[0].lastError->find("No such file"), std::string::npos)
        << *model.entries()[0].lastError;
    AppModel &again = makeModel();
    ASSERT_EQ(again.entries().size(), 1u);
    EXPECT_EQ(again.entries()[0].path, path);
}

// A container whose file was deleted offers no mount or engine operation;
// located on a file that is there, it is whole again.
TEST_F(Library, MissingFilesOfferOnlyLocating) {
    LibraryEntry kept = LibraryEntry::forFile(makeFile("Kept.xqm"));
    LibraryEntry gone = LibraryEntry::forFile(makeFile("Gone.xqm"));
    kept.info = makeInfo();
    gone.info = makeInfo();
    AppModel &model = modelWith({kept, gone});
    ASSERT_EQ(unlink(gone.path.c_str()), 0);

    model.setSelection(gone.id);  // a selected entry is looked at at once
    for (UnlockAction action : {UnlockAction::mount, UnlockAction::verify, UnlockAction::rekey,
                                UnlockAction::exportImage, UnlockAction::verifyFull}) {
        EXPECT_FALSE(model.canOperate(gone, action)) << static_cast<int>(action);
        EXPECT_TRUE(model.canOperate(kept, action)) << static_cast<int>(action);
    }
    EXPECT_FALSE(model.canOperateOnSelection());
    model.request(UnlockAction::mount, gone);
    EXPECT_FALSE(model.unlockRequest().has_value());
    EXPECT_FALSE(model.notice().has_value()) << "refused silently";

    model.locate(gone);
    files_.open({fileUrl(makeFile("Found.xqm"))});
    ASSERT_EQ(model.entries()[1].id, gone.id);
    EXPECT_EQ(model.entries()[1].path, temp_.file("Found.xqm"));
    ASSERT_TRUE(waitFor([&] { return model.activities().empty(); }));  // its inspection
    EXPECT_TRUE(model.canOperate(model.entries()[1], UnlockAction::mount));
}

// The look at every file of the library (at each poll and when the window
// shows) marks the files that are gone and clears those that came back; an
// entry located or removed while it runs is judged by what it is now.
TEST_F(Library, TheLookAtTheWholeLibraryFollowsTheFiles) {
    const LibraryEntry kept = LibraryEntry::forFile(makeFile("Kept.xqm"));
    const LibraryEntry gone = LibraryEntry::forFile(makeFile("Gone.xqm"));
    const LibraryEntry moved = LibraryEntry::forFile(makeFile("Moved.xqm"));
    const LibraryEntry dropped = LibraryEntry::forFile(makeFile("Dropped.xqm"));
    ASSERT_EQ(unlink(gone.path.c_str()), 0);
    AppModel &model = modelWith({kept, gone, moved, dropped});
    // The poll's first look, over the library as it was read.
    ASSERT_TRUE(waitFor([&] { return model.isMissing(gone.id); }));
    model.stopSessionPolling();
    EXPECT_EQ(model.missingEntries().size(), 1u);

    // Back again, while two others go: one is located elsewhere and one
    // removed before the look's answer comes.
    writeFile(gone.path, "");
    ASSERT_EQ(unlink(moved.path.c_str()), 0);
    ASSERT_EQ(unlink(dropped.path.c_str()), 0);
    model.checkFiles();
    model.locate(moved);
    files_.open({fileUrl(makeFile("Elsewhere.xqm"))});
    model.remove(dropped);
    ASSERT_TRUE(waitFor([&] { return !model.isMissing(gone.id); }));
    EXPECT_TRUE(model.missingEntries().empty());

    // A look over the library as it now is.
    ASSERT_EQ(unlink(kept.path.c_str()), 0);
    model.checkFiles();
    ASSERT_TRUE(waitFor([&] { return model.isMissing(kept.id); }));
    EXPECT_EQ(model.missingEntries().size(), 1u);
}

// A container written while it was mounted takes more room afterwards: the
// end of its session reads the file's size again.
TEST_F(Library, StorageUsedIsReadAgainWhenASessionEnds) {
    LibraryEntry entry = LibraryEntry::forFile(makeFile("Written.xqm"));
    entry.info = makeInfo({{"allocatedSize", 0}});
    AppModel &model = modelWith({entry});
    ASSERT_TRUE(waitFor([&] { return clock_.pending() == 1; }));
    model.stopSessionPolling();
    std::vector<MountSession> sessions = {makeSession(entry.path)};
    service_->setScript([&](const MountRequest &request) {
        MountReply reply = emptyReply(request);
        reply.sessions = sessions;
        return std::optional(reply);
    });
    bool done = false;
    model.refreshSessions([&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    ASSERT_EQ(model.mountSessions().size(), 1u);

    writeFile(entry.path, std::string(256 * 1024, 'x'));
    struct stat st {};
    ASSERT_EQ(stat(entry.path.c_str(), &st), 0);
    const auto used = static_cast<std::uint64_t>(st.st_blocks) * 512;
    ASSERT_GT(used, 0u);
    sessions.clear();  // unmounted (here, or by the tool or the idle timer)
    done = false;
    model.refreshSessions([&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(model.entries()[0].info->allocatedSize, used);
    EXPECT_EQ(store().load()[0].info->allocatedSize, used);
}

TEST_F(Library, AFailedSaveIsReportedAndKeptInMemory) {
    LibraryEntry entry = LibraryEntry::forFile(makeFile("Box.xqm"));
    AppModel &model = modelWith({entry});
    // The folder now belongs to someone else: the kit refuses to write there.
    ASSERT_EQ(chown(libraryDir().c_str(), 12345, 12345), 0);
    model.toggleFavorite(entry);
    EXPECT_TRUE(model.entries()[0].favorite);
    // The file is written off the model's thread; its failure is told on it.
    ASSERT_TRUE(waitFor([&] { return model.notice().has_value(); }));
    EXPECT_EQ(model.notice()->title, "Library Could Not Be Saved");
    EXPECT_EQ(model.notice()->message,
              "The library directory must belong to your account and cannot be a symbolic "
              "link.");
    ASSERT_EQ(chown(libraryDir().c_str(), geteuid(), getegid()), 0);
    EXPECT_FALSE(store().load()[0].favorite) << "the old library stays";

    // The next save that succeeds writes the change, and tells nothing.
    model.setNotice(std::nullopt);
    model.persist();
    EXPECT_TRUE(store().load()[0].favorite);
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(model.notice().has_value());
}

// Changes that come faster than the file is written (a large library, one
// change after another on the model's thread) end with the last of them in
// the file, and quitting right after a change waits until it is there.
TEST_F(Library, TheLastChangeReachesTheFile) {
    std::vector<LibraryEntry> entries;
    for (int index = 0; index < 3000; ++index) {
        entries.push_back(
            LibraryEntry::forFile(temp_.file("Disk " + std::to_string(index) + ".xqm")));
    }
    AppModel &model = modelWith(entries);
    for (int index = 0; index < 40; ++index) {
        // Files that are not there are listed without an inspection.
        model.add({fileUrl(temp_.file("Burst " + std::to_string(index) + ".xqm"))});
        model.toggleFavorite(model.entries()[static_cast<std::size_t>(index)]);
    }
    EXPECT_EQ(store().load(), model.entries());

    model.add({fileUrl(temp_.file("Last.xqm"))});
    const std::vector<LibraryEntry> last = model.entries();
    model_.reset();
    EXPECT_EQ(store().load(), last);
}

TEST_F(Library, SaveReplacesTheFileWhole) {
    LibraryEntry entry = LibraryEntry::forFile(makeFile("Box.xqm"));
    AppModel &model = modelWith({entry});
    struct stat before {};
    ASSERT_EQ(stat(libraryFile().c_str(), &before), 0);
    model.toggleFavorite(entry);
    AppModelTestAccess::waitForSaves(model);
    struct stat after {};
    ASSERT_EQ(stat(libraryFile().c_str(), &after), 0);
    // A new file took the old one's name: a reader saw one or the other.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_TRUE(store().load()[0].favorite);
}

TEST_F(Library, AddingFilesAppendsSelectsAndSaves) {
    AppModel &model = makeModel();
    model.setSearch("Box");
    model.setFilter(LibraryFilter::favorites);
    int entrySignals = 0;
    QObject::connect(&model, &AppModel::entriesChanged, [&] { ++entrySignals; });
    const std::string a = makeFile("A.xqm"), b = makeFile("B.xqm"), c = makeFile("C.xqm");
    model.add({fileUrl(a), QUrl("https://example.com/D.xqm"), fileUrl(b), fileUrl(c)});

    EXPECT_EQ(names(model.entries()), (std::vector<std::string>{"A.xqm", "B.xqm", "C.xqm"}));
    EXPECT_EQ(model.selection(), model.entries()[2].id);
    EXPECT_EQ(model.filter(), LibraryFilter::all);
    EXPECT_EQ(model.search(), "Box");  // only a reopened entry clears it
    EXPECT_EQ(entrySignals, 1) << "the library changes once, however many files come";
    EXPECT_EQ(store().load(), model.entries());

    // Each new file is inspected; an empty file has no facts to read, which
    // its entry and the history tell without an alert.
    ASSERT_EQ(model.activities().size(), 3u);
    for (const LibraryEntry &entry : model.entries()) {
        ASSERT_TRUE(model.activities().contains(entry.id));
        EXPECT_EQ(model.activities().at(entry.id).title, "Inspecting");
    }
    ASSERT_TRUE(waitFor([&] { return model.activities().empty(); }));
    EXPECT_FALSE(model.notice().has_value());
    EXPECT_EQ(model.operations().size(), 3u);
    EXPECT_TRUE(model.showOperations());
    for (const LibraryEntry &entry : model.entries()) {
        EXPECT_TRUE(entry.lastError.has_value()) << entry.name();
        EXPECT_FALSE(entry.info.has_value());
    }
    for (const OperationRecord &record : model.operations()) {
        EXPECT_FALSE(record.succeeded);
    }
    EXPECT_EQ(store().load(), model.entries());
}

TEST_F(Library, AddingAKnownFileThroughALinkReopensIt) {
    const std::string real = makeFile("Photos.xqm");
    ASSERT_EQ(symlink(temp_.path().c_str(), temp_.file("linked").c_str()), 0);
    LibraryEntry entry = LibraryEntry::forFile(real);
    entry.lastOpened = Date{100};
    AppModel &model = modelWith({entry, LibraryEntry::forFile(makeFile("Other.xqm"))});
    model.setSearch("Oth");
    model.setFilter(LibraryFilter::attention);

    model.add({fileUrl(temp_.file("linked/Photos.xqm"))});
    ASSERT_EQ(model.entries().size(), 2u);
    EXPECT_EQ(model.selection(), entry.id);
    EXPECT_EQ(model.search(), "");
    EXPECT_EQ(model.filter(), LibraryFilter::all);
    EXPECT_GT(model.entries()[0].lastOpened->secondsSinceReferenceDate, 100);
    EXPECT_EQ(store().load(), model.entries());
}

TEST_F(Library, OpenPanelAddsTheChosenFiles) {
    AppModel &model = makeModel();
    model.chooseFiles();
    ASSERT_EQ(files_.panels.size(), 1u);
    EXPECT_EQ(files_.panels[0].title, "Open Containers");
    EXPECT_EQ(files_.panels[0].prompt, "Open");
    EXPECT_TRUE(files_.panels[0].multipleFiles);
    EXPECT_TRUE(files_.panels[0].extensions.isEmpty());
    files_.open({});  // Cancel
    EXPECT_TRUE(model.entries().empty());

    model.chooseFiles();
    files_.open({fileUrl(makeFile("X.xqm")), fileUrl(makeFile("Y.xqm"))});
    EXPECT_EQ(names(model.entries()), (std::vector<std::string>{"X.xqm", "Y.xqm"}));
}

TEST_F(Library, RecentEntriesAreTheFiveLastOpened) {
    std::vector<LibraryEntry> entries;
    // Opened at 10, 70, 30, 50, 60 (twice: library order decides), never
    // opened but added at 40.
    const struct {
        const char *name;
        double opened;  // 0: never
        double added;
    } rows[] = {{"a", 10, 1}, {"b", 70, 1}, {"c", 30, 1}, {"d", 50, 1},
                {"e", 60, 1}, {"f", 60, 1}, {"g", 0, 40}};
    for (const auto &row : rows) {
        LibraryEntry entry = LibraryEntry::forFile(temp_.file(row.name));
        entry.added = Date{row.added};
        entry.lastOpened = row.opened > 0 ? std::optional<Date>(Date{row.opened}) : std::nullopt;
        entries.push_back(entry);
    }
    AppModel &model = modelWith(entries);
    EXPECT_EQ(names(model.recentEntries()), (std::vector<std::string>{"b", "e", "f", "d", "g"}));
}

TEST_F(Library, VisibleEntriesFilterSearchAndSort) {
    auto entry = [&](const std::string &name) { return LibraryEntry::forFile(temp_.file(name)); };
    LibraryEntry disk10 = entry("Disk 10.xqm"), disk9 = entry("Disk 9.xqm");
    LibraryEntry ab = entry("AB.xqm"), cab = entry("cab.xqm"), other = entry("zeta.xqm");
    ab.favorite = true;
    other.favorite = true;
    cab.lastError = "The password is wrong.";
    disk9.info = makeInfo({{"recoveryRequired", true}});
    LibraryEntry mounted = entry("Mounted.xqm"), starting = entry("Starting.xqm"),
                 failed = entry("Failed.xqm");
    AppModel &model = modelWith({disk10, disk9, ab, cab, other, mounted, starting, failed});
    AppModelTestAccess::setSessions(
        model, {makeSession(mounted.path), makeSession(starting.path, "starting"),
                makeSession(failed.path, "writeFailed")});

    const struct {
        std::optional<LibraryFilter> filter;
        const char *search;
        std::vector<std::string> expected;
    } cases[] = {
        {LibraryFilter::all,
         "",
         {"AB.xqm", "cab.xqm", "Disk 9.xqm", "Disk 10.xqm", "Failed.xqm", "Mounted.xqm",
          "Starting.xqm", "zeta.xqm"}},
        {std::nullopt, "ab", {"AB.xqm", "cab.xqm"}},
        {LibraryFilter::all, "DISK", {"Disk 9.xqm", "Disk 10.xqm"}},
        {LibraryFilter::all, " ab", {}},  // not trimmed
        {LibraryFilter::favorites, "", {"AB.xqm", "zeta.xqm"}},
        {LibraryFilter::favorites, "z", {"zeta.xqm"}},
        {LibraryFilter::attention, "", {"cab.xqm", "Disk 9.xqm", "Failed.xqm", "Starting.xqm"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.search);
        model.setFilter(c.filter);
        model.setSearch(c.search);
        EXPECT_EQ(names(model.visibleEntries()), c.expected);
    }
}

// Numbers sort by value in the user's language, and under the C locale too.
TEST_F(Library, SortingFollowsTheLocaleWithNumbersByValue) {
    const char *files[] = {"Disk 10.xqm", "disk 2.xqm", "Disk 9.xqm", "Äpfel.xqm", "Zoo.xqm"};
    std::vector<LibraryEntry> entries;
    for (const char *name : files) {
        entries.push_back(LibraryEntry::forFile(temp_.file(name)));
    }
    store().save(entries);
    const std::vector<std::string> expected = {"Äpfel.xqm", "disk 2.xqm", "Disk 9.xqm",
                                               "Disk 10.xqm", "Zoo.xqm"};
    for (const QLocale &locale : {QLocale::c(), QLocale(QLocale::German, QLocale::Germany),
                                  QLocale(QLocale::English, QLocale::UnitedStates)}) {
        SCOPED_TRACE(locale.name().toStdString());
        Localizer localizer(nullptr, locale);
        EXPECT_EQ(names(makeModel(&localizer).visibleEntries()), expected);
        model_.reset();
    }
}

TEST_F(Library, FavoritesRemovalAndReopening) {
    LibraryEntry a = LibraryEntry::forFile(makeFile("A.xqm"));
    LibraryEntry b = LibraryEntry::forFile(makeFile("B.xqm"));
    LibraryEntry c = LibraryEntry::forFile(makeFile("C.xqm"));
    AppModel &model = modelWith({a, b, c});

    model.toggleFavorite(b);
    EXPECT_TRUE(store().load()[1].favorite);
    model.toggleFavorite(b);
    EXPECT_FALSE(store().load()[1].favorite);

    model.setSelection(b.id);
    model.remove(b);
    EXPECT_EQ(names(model.entries()), (std::vector<std::string>{"A.xqm", "C.xqm"}));
    EXPECT_FALSE(model.selection().has_value());
    EXPECT_EQ(store().load(), model.entries());
    EXPECT_EQ(access(b.path.c_str(), F_OK), 0);  // the file itself stays

    // A removed entry's favourite changes nothing and saves nothing.
    const std::string saved = libraryText();
    model.toggleFavorite(b);
    EXPECT_EQ(libraryText(), saved);

    // Reopening an entry no longer listed still selects and saves.
    model.setSearch("x");
    model.openRecent(b);
    EXPECT_EQ(model.selection(), b.id);
    EXPECT_EQ(model.search(), "");
    EXPECT_EQ(model.entries().size(), 2u);
}

TEST_F(Library, BusyOrMountedEntriesAreNotRemovedOrLocated) {
    LibraryEntry busy = LibraryEntry::forFile(makeFile("Busy.xqm"));
    LibraryEntry mounted = LibraryEntry::forFile(makeFile("Mounted.xqm"));
    AppModel &model = modelWith({busy, mounted});
    AppModelTestAccess::setActivity(model, Activity{busy.id, "Exporting", {}, true, false, {}});
    AppModelTestAccess::setSessions(model, {makeSession(mounted.path)});
    const std::string saved = libraryText();
    for (const LibraryEntry &entry : {busy, mounted}) {
        model.remove(entry);
        model.locate(entry);
    }
    EXPECT_EQ(model.entries().size(), 2u);
    EXPECT_TRUE(files_.panels.empty());
    EXPECT_EQ(libraryText(), saved);

    LibraryEntry network =
        LibraryEntry::forNetwork(NetworkSource{"nas.local", "share", "Box.xqm", {}});
    model.locate(network);
    EXPECT_TRUE(files_.panels.empty());
}

TEST_F(Library, LocatingRepointsAnEntry) {
    LibraryEntry lost = LibraryEntry::forFile(temp_.file("Gone.xqm"));
    lost.favorite = true;
    lost.info = makeInfo();
    lost.lastChecked = Date{5};
    lost.lastError = "The container file is missing.";
    lost.preferences = MountPreferences{};
    LibraryEntry other = LibraryEntry::forFile(makeFile("Other.xqm"));
    AppModel &model = modelWith({lost, other});

    // Onto a file another entry points to: that entry is selected, nothing
    // else changes.
    model.locate(lost);
    ASSERT_EQ(files_.panels.size(), 1u);
    EXPECT_EQ(files_.panels[0].title, "Locate Container");
    EXPECT_FALSE(files_.panels[0].multipleFiles);
    const std::string saved = libraryText();
    files_.open({fileUrl(other.path)});
    EXPECT_EQ(model.selection(), other.id);
    EXPECT_EQ(model.entries()[0], lost);
    EXPECT_EQ(libraryText(), saved);

    // Onto a new file: the path changes and the old facts go.
    const std::string found = makeFile("Found.xqm");
    model.locate(lost);
    files_.open({fileUrl(found)});
    const LibraryEntry &located = model.entries()[0];
    EXPECT_EQ(located.id, lost.id);
    EXPECT_EQ(located.path, found);
    EXPECT_FALSE(located.info || located.lastChecked || located.lastError);
    EXPECT_TRUE(located.favorite);
    EXPECT_EQ(located.added, lost.added);
    EXPECT_EQ(located.preferences, lost.preferences);
    EXPECT_EQ(store().load(), model.entries());
    // ...and its facts are read again.
    EXPECT_TRUE(model.activities().contains(lost.id));
}

TEST_F(Library, LocatingIsDroppedWhenTheEntryChangedMeanwhile) {
    LibraryEntry lost = LibraryEntry::forFile(temp_.file("Gone.xqm"));
    AppModel &model = modelWith({lost});
    const std::string found = makeFile("Found.xqm");

    model.locate(lost);
    AppModelTestAccess::setActivity(model, Activity{lost.id, "Inspecting", {}, true, false, {}});
    files_.open({fileUrl(found)});
    EXPECT_EQ(model.entries()[0].path, lost.path);

    LibraryEntry fresh = LibraryEntry::forFile(temp_.file("Gone.xqm"));
    AppModel &other = modelWith({fresh});
    other.locate(fresh);
    other.remove(fresh);
    files_.open({fileUrl(found)});
    EXPECT_TRUE(other.entries().empty());

    // The model went away while the panel was open.
    AppModel &gone = modelWith({fresh});
    gone.locate(fresh);
    model_.reset();
    files_.open({fileUrl(found)});
}

TEST_F(Library, ReplacingByPathKeepsTheOrderOfTheRest) {
    LibraryEntry a = LibraryEntry::forFile(makeFile("A.xqm"));
    LibraryEntry b = LibraryEntry::forFile(makeFile("B.xqm"));
    LibraryEntry c = LibraryEntry::forFile(makeFile("C.xqm"));
    AppModel &model = modelWith({a, b, c});
    LibraryEntry copy = LibraryEntry::forFile(b.path);
    model.replaceByPath(copy);
    ASSERT_EQ(model.entries().size(), 3u);
    EXPECT_EQ(model.entries()[0].id, a.id);
    EXPECT_EQ(model.entries()[1].id, c.id);
    EXPECT_EQ(model.entries()[2].id, copy.id);
}

TEST_F(Library, EveryAssignmentIsPublished) {
    AppModel &model = makeModel();
    int count = 0;
    for (auto signal : {&AppModel::selectionChanged, &AppModel::filterChanged,
                        &AppModel::searchChanged, &AppModel::noticeChanged,
                        &AppModel::showOperationsChanged, &AppModel::showDevicePickerChanged,
                        &AppModel::showNetworkPickerChanged, &AppModel::backendChanged,
                        &AppModel::unlockRequestChanged, &AppModel::creationRequestChanged}) {
        QObject::connect(&model, signal, [&] { ++count; });
    }
    // Assigning the value a property already has still notifies.
    model.setSelection(std::nullopt);
    model.setFilter(LibraryFilter::all);
    model.setSearch("");
    model.setNotice(std::nullopt);
    model.setShowOperations(false);
    model.setShowDevicePicker(false);
    model.setShowNetworkPicker(false);
    model.setBackend(model.backend());
    model.setUnlockRequest(std::nullopt);
    model.setCreationRequest(std::nullopt);
    EXPECT_EQ(count, 10);
}

}  // namespace
}  // namespace quorlin::app
