// The library's writer thread, with its first write held at a gate so that
// newer texts come while it runs: the texts waiting give way to the newest,
// which is written last; a failure is told unless a newer text waits; the
// saver's end writes what still waits. The texts go to a real library file.
#include "library_saver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorlin/engine_failure.h"
#include "quorlin/library_store.h"
#include "testsupport/temp_dir.h"

namespace quorlin::app {
namespace {

// A one-way gate: pass() waits until open() was called.
class Gate {
  public:
    void open() {
        {
            const std::lock_guard guard(lock_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void pass() {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return open_; });
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

// A library of one entry named `name`, as the model hands it over.
std::string libraryText(const std::string &name) {
    LibraryEntry entry = LibraryEntry::forFile("/containers/" + name + ".xqm");
    return LibraryStore::encode({entry});
}

std::string pathIn(const std::string &text) {
    return json::parse(text).at("entries").at(0).at("path").get<std::string>();
}

// A saver over a real library file whose writes are kept in order; the
// first write waits at `firstWrite` once it has begun, and a text with
// "Refused" in it fails as the kit's write fails.
class Saver : public ::testing::Test {
  protected:
    Saver() : store_(temp_.file("Quorlin")) {
        saver_ = std::make_unique<LibrarySaver>(
            [this](const std::string &text) {
                bool first = false;
                {
                    const std::lock_guard guard(lock_);
                    written_.push_back(pathIn(text));
                    first = written_.size() == 1;
                }
                if (first) {
                    firstBegun_.open();
                    firstWrite_.pass();
                }
                if (text.find("Refused") != std::string::npos) {
                    throw EngineFailure("file", "The disk is full.");
                }
                store_.write(text);
            },
            [this](std::exception_ptr error) {
                try {
                    std::rethrow_exception(error);
                } catch (const EngineFailure &failure) {
                    const std::lock_guard guard(lock_);
                    failures_.push_back(failure.message());
                }
            });
    }
    std::vector<std::string> written() {
        const std::lock_guard guard(lock_);
        return written_;
    }
    std::vector<std::string> failures() {
        const std::lock_guard guard(lock_);
        return failures_;
    }
    std::string inFile() const { return store_.load().at(0).name(); }

    testsupport::TempDir temp_;
    LibraryStore store_;
    Gate firstBegun_;
    Gate firstWrite_;
    std::mutex lock_;
    std::vector<std::string> written_;
    std::vector<std::string> failures_;
    std::unique_ptr<LibrarySaver> saver_;
};

TEST_F(Saver, TheNewestTextReplacesThoseWaitingAndIsWrittenLast) {
    saver_->save(libraryText("A"));
    firstBegun_.pass();
    for (const char *name : {"B", "C", "D"}) {
        saver_->save(libraryText(name));
    }
    firstWrite_.open();
    saver_->wait();
    EXPECT_EQ(written(), (std::vector<std::string>{"/containers/A.xqm", "/containers/D.xqm"}));
    EXPECT_EQ(inFile(), "D.xqm");
    EXPECT_TRUE(failures().empty());

    // Later texts are written one by one as they come.
    saver_->save(libraryText("E"));
    saver_->wait();
    EXPECT_EQ(inFile(), "E.xqm");
}

TEST_F(Saver, AFailureIsToldUnlessANewerTextWaits) {
    // Alone, a failed write is told once, and the file stays as it was.
    firstWrite_.open();
    saver_->save(libraryText("A"));
    saver_->wait();
    saver_->save(libraryText("Refused"));
    saver_->wait();
    EXPECT_EQ(failures(), (std::vector<std::string>{"The disk is full."}));
    EXPECT_EQ(inFile(), "A.xqm");

    // The next text that is written puts the change in the file.
    saver_->save(libraryText("B"));
    saver_->wait();
    EXPECT_EQ(inFile(), "B.xqm");
    EXPECT_EQ(failures().size(), 1u);
}

TEST_F(Saver, AFailureFollowedByANewerTextIsLeftToThatText) {
    saver_->save(libraryText("Refused"));
    firstBegun_.pass();
    saver_->save(libraryText("B"));
    firstWrite_.open();
    saver_->wait();
    EXPECT_TRUE(failures().empty());
    EXPECT_EQ(inFile(), "B.xqm");
}

TEST_F(Saver, ItsEndWritesTheTextStillWaiting) {
    saver_->save(libraryText("A"));
    firstBegun_.pass();
    saver_->save(libraryText("B"));
    // The first write ends while the saver is being destroyed (or just
    // before): either way the waiting text is written before it goes.
    std::thread opener([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        firstWrite_.open();
    });
    saver_.reset();
    opener.join();
    EXPECT_EQ(written(), (std::vector<std::string>{"/containers/A.xqm", "/containers/B.xqm"}));
    EXPECT_EQ(inFile(), "B.xqm");
}

}  // namespace
}  // namespace quorlin::app
