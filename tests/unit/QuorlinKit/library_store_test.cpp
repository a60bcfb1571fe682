// The library file, its directory and entries, and the application lock,
// with real processes for the atomic save and the lock holder.
#include "quorlin/library_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

namespace {

using quorlin::EngineFailure;
using quorlin::Json;
using quorlin::LibraryEntry;
using quorlin::LibraryLock;
using quorlin::LibraryStore;
using quorlin::NetworkSource;
namespace json = quorlin::json;

// Gives the code of the failure, or an empty string when the operation returned normally. The
// message is set only when a failure was caught, so a string used for several calls keeps its
// earlier text otherwise.
std::string failure(auto &&operation, std::string *message = nullptr) {
    try {
        operation();
    } catch (const EngineFailure &f) {
        if (message != nullptr) {
            *message = f.message();
        }
        return f.code();
    }
    return "";
}

// Goes around the store, so the directory has to exist already and the file gets whatever mode the
// umask leaves. The temporary stream closes at the end of the statement, so the content is there
// for the next call.
void writeFile(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Each call of store() builds a new object on the same path, so what a test loads after saving can
// only have come from the disk. The directory itself is not created here: tests that place files
// in it by hand make it first.
class Library : public ::testing::Test {
  protected:
    std::string dir() const { return temp_.file("Quorlin"); }
    LibraryStore store() const { return LibraryStore(dir()); }
    // Several tests compare resolved paths with names built from this directory, which works only
    // while its own path contains no symbolic link.
    testsupport::TempDir temp_;
};

TEST_F(Library, MissingFileIsAnEmptyLibrary) {
    // At this point not even the directory exists.
    EXPECT_TRUE(store().load().empty());
    ASSERT_EQ(mkdir(dir().c_str(), 0700), 0);
    // A link to nothing counts as a missing file. A link to a file that exists is refused instead,
    // as LinksAndForeignDirectoriesAreRefused shows.
    ASSERT_EQ(symlink("nowhere.json", store().file().c_str()), 0);  // dangling
    EXPECT_TRUE(store().load().empty());
}

TEST_F(Library, SaveAndLoadRoundTrip) {
    // Neither "a" nor the file exists, so the ".." has to be folded without help from the disk.
    LibraryEntry local = LibraryEntry::forFile(temp_.file("a/../Tax.xqm"));
    EXPECT_EQ(local.path, temp_.file("Tax.xqm"));
    EXPECT_EQ(local.name(), "Tax.xqm");
    EXPECT_EQ(local.lastOpened, local.added);
    EXPECT_FALSE(local.bookmark.has_value());
    local.favorite = true;
    local.lastError = "The password is wrong.";
    local.fullVerificationFailure = "Full verification failed: the data is damaged.";
    quorlin::MountPreferences prefs;
    prefs.idleSeconds = 600;
    prefs.volumeLabel = "Taxes";
    local.preferences = prefs;
    local.bookmark = quorlin::Bytes{1, 2, 3};

    LibraryEntry remote =
        LibraryEntry::forNetwork(NetworkSource{"nas.local:445", "share", "dir/Box.xqm", {}});
    EXPECT_EQ(remote.path, "smb://nas.local:445/share/dir/Box.xqm");
    EXPECT_EQ(remote.name(), "Box.xqm");
    // An entry for a local file starts as opened when it was added, while a network entry starts
    // as never opened.
    EXPECT_FALSE(remote.lastOpened.has_value());

    store().save({local, remote});
    // Comparing vectors also checks that the entries keep their order.
    EXPECT_EQ(store().load(), (std::vector<LibraryEntry>{local, remote}));

    struct stat st {};
    ASSERT_EQ(stat(store().file().c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so those have to be clear
    // too. The directory below was made by save() itself.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Compact, with sorted keys; absent optionals have no key.
    std::ifstream in(store().file());
    // Stream buffer iterators skip no white space, which the search for a newline depends on. The
    // parentheses around the first argument keep the line from being read as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_LT(text.find("\"entries\""), text.find("\"version\""));
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // The colon and space in the finding's own text do not match, since no quote stands before
    // them.
    EXPECT_EQ(text.find("\": "), std::string::npos);
    EXPECT_EQ(text.find("null"), std::string::npos);
}

// What a full verification found is one optional key of its entry: a
// library without it (written before it existed) loads as having none, and
// a key a reader does not know is skipped, as readers before it skip it.
TEST_F(Library, AFullVerificationFindingIsOneOptionalKey) {
    LibraryEntry entry = LibraryEntry::forFile(temp_.file("Box.xqm"));
    const std::string bare = LibraryStore::encode({entry});
    EXPECT_EQ(bare.find("fullVerificationFailure"), std::string::npos);
    entry.fullVerificationFailure = "Full verification failed.";
    const std::string marked = LibraryStore::encode({entry});
    // The comma belongs to the pattern because "id" is always written and sorts after this key.
    const std::string key = R"("fullVerificationFailure":"Full verification failed.",)";
    const std::size_t at = marked.find(key);
    ASSERT_NE(at, std::string::npos) << marked;

    std::string later = marked;
    // The replacement ends in a comma as well, so the document stays well formed. The new key is
    // now out of sorted order, which the reader has to accept.
    later.replace(at, key.size(), R"("aKeyOfALaterVersion":{"any":[1]},)");
    store().write(later);
    // What is expected is the same entry without the finding: the unknown key leaves no trace.
    LibraryEntry read = entry;
    read.fullVerificationFailure.reset();
    EXPECT_EQ(store().load(), std::vector<LibraryEntry>{read});
    store().write(marked);
    EXPECT_EQ(store().load(), std::vector<LibraryEntry>{entry});
}

// The file is the compact dump of the document's tree, byte for byte, for
// entries with every field (facts, preferences, a network source, a path
// that is not UTF-8, texts that need escapes) and bare ones.
TEST_F(Library, FileIsTheDocumentTreeDumped) {
    LibraryEntry full = LibraryEntry::forFile(temp_.file("bad\xff \"name\".xqm"));
    full.bookmark = quorlin::Bytes{1, 2, 3, 4};
    full.favorite = true;
    full.lastChecked = quorlin::Date{789456123.25};
    full.info = quorlin::ContainerInfo::fromJson(json::parse(
        R"({"format":"Compressed","cipher":"AES-256-XTS","filesystemType":"exfat",)"
        R"("filesystem":"exFAT volume, clean","size":1048576,"verified":true,)"
        R"("recoveryRequired":false,"plaintext":false,"isCD":false,"memoryLocked":true,)"
        R"("newPasswordLimit":4096,"filesystemPID":-1,"allocatedSize":524288,)"
        R"("compression":"fast","backupPath":"/b/\u00c5sa.xqm","keyfileMixed":false})"));
    full.lastError = "Line one\nLine \"two\"\t\\ end \xc3\xa9";
    full.fullVerificationFailure = "Full verification failed.";
    quorlin::MountPreferences preferences;
    preferences.readOnly = false;
    preferences.idleSeconds = 600;
    preferences.volumeLabel = "Taxes";
    full.preferences = preferences;
    LibraryEntry remote =
        LibraryEntry::forNetwork(NetworkSource{"nas.local:445", "share", "dir/Box.xqm", "VOL"});
    LibraryEntry bare = LibraryEntry::forFile(temp_.file("Bare.xqm"));
    // forFile() fills this in, so it has to be cleared for the entry to be written without the
    // key.
    bare.lastOpened.reset();
    const std::vector<LibraryEntry> entries = {full, remote, bare};

    json::ObjectWriter tree;
    // The version is set before the entries although it comes second in the file. The order of the
    // calls does not show in the text.
    tree.required("version", std::int64_t{1});
    tree.required("entries", entries);
    const std::string text = LibraryStore::encode(entries);
    EXPECT_EQ(text, json::dump(tree.take()));
    store().write(text);
    EXPECT_EQ(store().load(), entries);
    // An empty library still writes its list, because a document without "entries" does not load.
    EXPECT_EQ(LibraryStore::encode({}), R"({"entries":[],"version":1})");
}

// What load() refuses, save() never writes: the old library stays.
TEST_F(Library, SaveRefusesALibraryLargerThanLoadReads) {
    LibraryEntry entry = LibraryEntry::forFile(temp_.file("Big.xqm"));
    // A valid library has to be in place first, so that there is something the refused save could
    // damage.
    store().save({entry});
    std::ifstream in(store().file());
    const std::string before((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    // The filler alone brings the text up to the limit. The key, quotes, colon and comma around it
    // add 15 bytes more, so the new library is just too large.
    entry.lastError = std::string(LibraryStore::kMaxFileSize - before.size(), 'x');
    std::string message;
    EXPECT_EQ(failure([&] { store().save({entry}); }, &message), "library");
    EXPECT_EQ(message, LibraryStore::kTooLargeToSave);
    // A new stream opens the path again. The first one could still be reading the old file if a
    // save had replaced it.
    std::ifstream again(store().file());
    EXPECT_TRUE(std::string((std::istreambuf_iterator<char>(again)),
                            std::istreambuf_iterator<char>()) == before);
}

// A file name that is not UTF-8 cannot be JSON text: the entry keeps its
// bytes beside a readable form, and a reader that knows only "path" finds
// the readable one.
TEST_F(Library, PathThatIsNotUtf8KeepsItsBytes) {
    LibraryEntry entry = LibraryEntry::forFile(temp_.file("bad\xff.xqm"));
    EXPECT_EQ(entry.path, temp_.file("bad\xff.xqm"));
    const Json json = entry.toJson();
    // The bytes EF BF BD are U+FFFD, the replacement character, which stands here for the one bad
    // byte.
    EXPECT_EQ(json.at("path").get<std::string>(), temp_.file("bad\xef\xbf\xbd.xqm"));
    EXPECT_TRUE(json.contains("pathBytes"));
    // Equality holds only if the path is rebuilt from its bytes, since the readable form has lost
    // the 0xff.
    EXPECT_EQ(LibraryEntry::fromJson(json), entry);
    store().save({entry});
    EXPECT_EQ(store().load(), std::vector<LibraryEntry>{entry});

    // UTF-8 names are written as before, without the bytes beside them.
    EXPECT_FALSE(LibraryEntry::forFile(temp_.file("Åsa.xqm")).toJson().contains("pathBytes"));
    Json broken = json;
    // This is valid Base64, so the refusal is about the content: a path cannot contain a zero
    // byte.
    broken["pathBytes"] = "AA==";  // a single NUL
    EXPECT_EQ(failure([&] { LibraryEntry::fromJson(broken); }), "decode");
}

// Resolving a whole library at once gives each entry the path resolve()
// gives it on its own.
TEST_F(Library, ResolvingAllAtOnceIsResolvingEach) {
    ASSERT_EQ(mkdir(temp_.file("real").c_str(), 0700), 0);
    writeFile(temp_.file("real/a.xqm"), "");
    writeFile(temp_.file("real/b.xqm"), "");
    ASSERT_EQ(symlink(temp_.file("real").c_str(), temp_.file("linked").c_str()), 0);
    ASSERT_EQ(symlink("b.xqm", temp_.file("real/link.xqm").c_str()), 0);
    ASSERT_EQ(symlink("nowhere.xqm", temp_.file("real/dangling.xqm").c_str()), 0);
    std::vector<LibraryEntry> entries;
    // The list mixes existing files, links in the directory part, in the name and in both, missing
    // files, a missing directory, and a path with no file name.
    for (const std::string &path :
         {temp_.file("real/a.xqm"), temp_.file("linked/a.xqm"), temp_.file("linked/./b.xqm"),
          temp_.file("real/link.xqm"), temp_.file("linked/link.xqm"),
          temp_.file("real/dangling.xqm"), temp_.file("real/gone.xqm"),
          temp_.file("linked/gone.xqm"), temp_.file("nowhere/a.xqm"), std::string("/")}) {
        // The path is set directly because forFile() would already resolve it, leaving nothing for
        // the calls under test.
        LibraryEntry entry;
        entry.path = path;
        entries.push_back(entry);
    }
    entries.push_back(LibraryEntry::forNetwork(NetworkSource{"nas", "share", "x.xqm", {}}));
    // The copy is taken before anything is resolved, so both ways start from the same ids, dates
    // and paths.
    std::vector<LibraryEntry> each = entries;
    for (LibraryEntry &entry : each) {
        entry.resolve();
    }
    LibraryEntry::resolveAll(entries);
    EXPECT_EQ(entries, each);
    // Comparing the two results would also succeed if neither had changed anything, so two paths
    // are checked against known answers. Entry 4 passes through two links: "linked" leads to
    // "real", and link.xqm leads to b.xqm.
    EXPECT_EQ(entries[1].path, temp_.file("real/a.xqm"));
    EXPECT_EQ(entries[4].path, temp_.file("real/b.xqm"));
}

TEST_F(Library, BareEntryHasNoOptionalKeys) {
    LibraryEntry entry = LibraryEntry::forNetwork(NetworkSource{"h", "s", "p.xqm", {}});
    // A network entry has no date of last opening to begin with, so without its source only the
    // required keys remain.
    entry.network.reset();
    const Json json = entry.toJson();
    EXPECT_EQ(json.size(), 4u);  // id, path, favorite, added
    EXPECT_EQ(LibraryEntry::fromJson(json), entry);
    for (const char *key : {"id", "path", "favorite", "added"}) {
        // A new copy for each key, so that exactly one is missing at a time.
        Json broken = json;
        broken.erase(key);
        EXPECT_EQ(failure([&] { LibraryEntry::fromJson(broken); }), "decode") << key;
    }
}

TEST_F(Library, DocumentRules) {
    ASSERT_EQ(mkdir(dir().c_str(), 0700), 0);
    // An empty code means that the document loads, and an empty message means that the text is not
    // compared. Unknown keys are accepted, but one bad entry refuses the whole document. A newer
    // version has its own code, so it can be told from damage.
    struct Case {
        std::string text;
        std::string code;
        std::string message;
    } cases[] = {
        {R"({"version":1,"entries":[]})", "", ""},
        {R"({"version":1,"entries":[],"later":true})", "", ""},
        {R"({"version":2,"entries":[]})", "library",
         "This library needs a newer Brimvale version."},
        {R"({"version":1})", "decode", ""},
        {R"({"entries":[]})", "decode", ""},
        {R"({"version":1,"entries":[{"id":"x"}]})", "decode", ""},
        {R"({"version":1,"entries":[)", "decode", ""},
    };
    for (const Case &c : cases) {
        writeFile(store().file(), c.text);
        std::string message;
        EXPECT_EQ(failure([&] { store().load(); }, &message), c.code) << c.text;
        if (!c.message.empty()) {
            EXPECT_EQ(message, c.message);
        }
    }
}

TEST_F(Library, SizeLimit) {
    ASSERT_EQ(mkdir(dir().c_str(), 0700), 0);
    const std::string head = R"({"version":1,"entries":[]})";
    // White space after a document is valid JSON, so the content stays the same and only the size
    // decides. The text is exactly kMaxFileSize bytes long.
    std::string text = head + std::string(LibraryStore::kMaxFileSize - head.size(), ' ');
    writeFile(store().file(), text);
    EXPECT_TRUE(store().load().empty());  // exactly 16 MiB is read
    writeFile(store().file(), text + " ");
    std::string message;
    EXPECT_EQ(failure([&] { store().load(); }, &message), "library");
    EXPECT_EQ(message, "The library must be a regular file smaller than 16 MB.");
}

TEST_F(Library, LinksAndForeignDirectoriesAreRefused) {
    ASSERT_EQ(mkdir(dir().c_str(), 0700), 0);
    // The target is itself a valid library, so only the link can be the reason for the refusal.
    writeFile(temp_.file("real.json"), R"({"version":1,"entries":[]})");
    ASSERT_EQ(symlink(temp_.file("real.json").c_str(), store().file().c_str()), 0);
    std::string message;
    EXPECT_EQ(failure([&] { store().load(); }, &message), "library");
    EXPECT_EQ(message, "The library must be a regular file smaller than 16 MB.");

    // A directory that is a link to a directory.
    ASSERT_EQ(mkdir(temp_.file("elsewhere").c_str(), 0700), 0);
    const LibraryStore linked(temp_.file("linked"));
    ASSERT_EQ(symlink(temp_.file("elsewhere").c_str(), linked.directory().c_str()), 0);
    EXPECT_EQ(failure([&] { linked.save({}); }, &message), "library");
    EXPECT_EQ(message,
              "The library directory must belong to your account and cannot be a symbolic link.");
    // The lock checks the directory as save() does and reports the same code, not the
    // "libraryLock" it uses for its own file.
    EXPECT_EQ(failure([&] { LibraryLock lock(linked); }), "library");

    // 0755 is accepted and set back to 0700.
    ASSERT_EQ(chmod(dir().c_str(), 0755), 0);
    // The library file is still the link made above. It is removed so that the directory's mode is
    // the only thing being tried.
    unlink(store().file().c_str());
    store().save({});
    struct stat st {};
    ASSERT_EQ(stat(dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Only root may give a directory to another user, so other accounts skip this part. The mode
    // stays 0700, which leaves the owner as the only reason to refuse.
    if (geteuid() == 0) {
        const LibraryStore foreign(temp_.file("foreign"));
        ASSERT_EQ(mkdir(foreign.directory().c_str(), 0700), 0);
        ASSERT_EQ(chown(foreign.directory().c_str(), 65534, 65534), 0);
        EXPECT_EQ(failure([&] { foreign.save({}); }), "library");
    }
}

// A child saves a large library over and over and is killed at some point;
// the file is then the old or the new library, never a torn one.
TEST_F(Library, SaveIsAtomicWhenKilled) {
    std::vector<LibraryEntry> small{LibraryEntry::forFile("/srv/a.xqm")};
    std::vector<LibraryEntry> large;
    // 4000 entries with 200 characters each make over 800 kB per save, which gives the kill a real
    // chance to land in the middle of one.
    for (int i = 0; i < 4000; ++i) {
        LibraryEntry e = LibraryEntry::forFile("/srv/container-" + std::to_string(i) + ".xqm");
        e.lastError = std::string(200, 'x');
        large.push_back(e);
    }
    // Saved before the first fork, so a file exists even if the child dies before it finishes a
    // save.
    store().save(small);
    for (int round = 0; round < 12; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) {
                // Even rounds begin with the large library and odd rounds with the small one, so
                // the early kills meet both kinds of change.
                store().save(round % 2 == 0 ? large : small);
                store().save(round % 2 == 0 ? small : large);
            }
        }
        // The delay grows from 20 ms to 97 ms over the twelve rounds, so the kill comes at
        // different points of the saving.
        usleep(static_cast<useconds_t>(20000 + round * 7000));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        // Waiting makes sure the child is gone before the file is read, so no later save can hide
        // a torn one.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        const auto loaded = store().load();
        EXPECT_TRUE(loaded == small || loaded == large) << "round " << round;
    }
}

TEST_F(Library, NetworkUrls) {
    // The port 445 is kept. The ports 0 and 70000, the empty one and "1:2" are dropped and the
    // host remains. With no host at all the result is only "smb:/". The space in the path is
    // escaped, its slashes are not.
    struct Case {
        const char *server;
        const char *url;
    } cases[] = {
        {"nas.local:445", "smb://nas.local:445/share/dir/My%20Box.xqm"},
        {"nas.local", "smb://nas.local/share/dir/My%20Box.xqm"},
        {"10.0.0.2:0", "smb://10.0.0.2/share/dir/My%20Box.xqm"},
        {"nas:70000", "smb://nas/share/dir/My%20Box.xqm"},
        {"nas:", "smb://nas/share/dir/My%20Box.xqm"},
        {"nas:1:2", "smb://nas/share/dir/My%20Box.xqm"},
        {":445", "smb:/"},
    };
    for (const Case &c : cases) {
        const LibraryEntry e =
            LibraryEntry::forNetwork(NetworkSource{c.server, "share", "dir/My Box.xqm", {}});
        EXPECT_EQ(e.url(), c.url) << c.server;
        // Resolving a network entry returns its URL and changes nothing in the entry.
        LibraryEntry copy = e;
        EXPECT_EQ(copy.resolve(), c.url);
        EXPECT_EQ(copy, e);
    }
}

TEST_F(Library, ResolveNormalisesLocalPaths) {
    ASSERT_EQ(mkdir(temp_.file("real").c_str(), 0700), 0);
    writeFile(temp_.file("real/c.xqm"), "");
    ASSERT_EQ(symlink("real", temp_.file("via").c_str()), 0);
    LibraryEntry e = LibraryEntry::forFile(temp_.file("via/c.xqm"));
    EXPECT_EQ(e.path, temp_.file("real/c.xqm"));
    // forFile() has already resolved the path, so it is set back to an unresolved form to give
    // resolve() something to do.
    e.path = temp_.file("via/./c.xqm");
    e.bookmark = quorlin::Bytes{9, 9};  // cannot be resolved here: kept
    EXPECT_EQ(e.resolve(), temp_.file("real/c.xqm"));
    EXPECT_EQ(e.bookmark, (quorlin::Bytes{9, 9}));
    // An entry without preferences of its own answers with the default ones.
    EXPECT_EQ(e.mountPreferences(), quorlin::MountPreferences{});
}

TEST_F(Library, LockFileChecks) {
    ASSERT_EQ(mkdir(dir().c_str(), 0700), 0);
    const std::string lockPath = dir() + "/app.lock";
    std::string message;
    // Mode 0644.
    writeFile(lockPath, "");
    // Set explicitly, because the mode that writeFile() leaves depends on the umask. The steps
    // below put one fault at a time on the lock file and repair the one before, so each refusal
    // has a single cause.
    ASSERT_EQ(chmod(lockPath.c_str(), 0644), 0);
    EXPECT_EQ(failure([&] { LibraryLock lock(store()); }, &message), "libraryLock");
    EXPECT_EQ(message,
              "The application lock must be a private regular file owned by your account.");
    // A second hard link.
    ASSERT_EQ(chmod(lockPath.c_str(), 0600), 0);
    // The mode is private again by now, so the second name is the only fault left. It is removed
    // afterwards to bring the link count back to one.
    ASSERT_EQ(link(lockPath.c_str(), temp_.file("second").c_str()), 0);
    EXPECT_EQ(failure([&] { LibraryLock lock(store()); }), "libraryLock");
    unlink(temp_.file("second").c_str());
    // Another user's file.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(lockPath.c_str(), 65534, 65534), 0);
        EXPECT_EQ(failure([&] { LibraryLock lock(store()); }), "libraryLock");
    }
    // A symbolic link.
    unlink(lockPath.c_str());
    // The target is a private regular file that would pass the other checks. The message differs
    // from the one above because a link already fails when the lock is opened.
    writeFile(temp_.file("target"), "");
    ASSERT_EQ(chmod(temp_.file("target").c_str(), 0600), 0);
    ASSERT_EQ(symlink(temp_.file("target").c_str(), lockPath.c_str()), 0);
    EXPECT_EQ(failure([&] { LibraryLock lock(store()); }, &message), "libraryLock");
    EXPECT_EQ(message, "Cannot open the application lock.");
    // Created fresh when missing.
    unlink(lockPath.c_str());
    LibraryLock lock(store());
    // Zero means that this process now holds the lock. The checks above fail earlier, in the
    // constructor.
    EXPECT_EQ(lock.acquire(), 0);
}

TEST_F(Library, SecondProcessLearnsTheHoldersPid) {
    // Two pipes keep the processes in step. On "ready" the child reports whether it got the lock,
    // and on "done" the parent tells it to stop by closing its end.
    int ready[2];
    int done[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(ready[0]);
        close(done[1]);  // so that the parent's close is seen as the end
        // Constructed after the fork, so the lock belongs to the child and not to the test
        // process.
        LibraryLock lock(store());
        const char result = lock.acquire() == 0 ? 'y' : 'n';
        (void)!write(ready[1], &result, 1);
        // Nothing is ever sent on this pipe. The read blocks, and the lock stays held, until the
        // parent closes its end.
        char c;
        (void)!read(done[0], &c, 1);
        // Leaves without running destructors, so the lock ends with the process and the child does
        // not clean up the test directory that the parent still uses.
        _exit(0);
    }
    // Without this the parent would keep the pipe open itself, and its read would hang if the
    // child died before answering.
    close(ready[1]);
    close(done[0]);
    char result = 0;
    ASSERT_EQ(read(ready[0], &result, 1), 1);
    ASSERT_EQ(result, 'y');
    {
        LibraryLock second(store());
        // A lock that is taken makes acquire() return the holder's process id, here the one fork()
        // gave the parent.
        EXPECT_EQ(second.acquire(), holder);
    }
    close(done[1]);
    int status = 0;
    // The child has to be gone before the last attempt, or its lock could still be held.
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    close(ready[0]);
    LibraryLock after(store());
    EXPECT_EQ(after.acquire(), 0);
}

}  // namespace
