// Writes the library file on a thread of its own, so that the model's thread
// never waits for the disk: the model hands over the file's text, made on its
// own thread from its entries, and goes on.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quorlin::app {

// One writer of one library file. Texts are written in the order they are
// handed over; a text still waiting when a newer one comes is dropped for
// it, so the newest text is always the last one written.
class LibrarySaver {
  public:
    // `write` puts a text in the file (LibraryStore::write). `failed` runs on
    // the saver's thread with what a write threw, unless a newer text is
    // already waiting (whose write then tells). Both run on the saver's
    // thread, one call at a time.
    LibrarySaver(std::function<void(const std::string &)> write,
                 std::function<void(std::exception_ptr)> failed);
    // Writes the text still waiting, if any, before it returns.
    ~LibrarySaver();
    LibrarySaver(const LibrarySaver &) = delete;
    LibrarySaver &operator=(const LibrarySaver &) = delete;

    void save(std::string text);
    // Returns once every text handed over so far has been written, or its
    // write has failed and been reported.
    void wait();

  private:
    void run();

    const std::function<void(const std::string &)> write_;
    const std::function<void(std::exception_ptr)> failed_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::optional<std::string> pending_;
    bool writing_ = false;
    bool stopping_ = false;
    // Started with the first text.
    std::thread thread_;
};

}  // namespace quorlin::app
