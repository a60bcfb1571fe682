// What a password leaves in this process's memory, and for how long, in two
// parts of the app:
// - the strength estimate (the default): the copies of a random password, as
//   UTF-16 (JavaScript's strings) and UTF-8, found at moments after the
//   estimate has returned. Flags: --rounds N (estimates, default 3),
//   --script PATH (zxcvbn.js; default the one beside this program).
// - the password editor's Copy (--copy), on an X server: the editor
//   generates a password and copies it, another X client (this program with
//   --read-clipboard) reads the CLIPBOARD selection --reads times, the sheet
//   closes, the clipboard is cleared --clear-after seconds after the copy
//   (default 60, as in the app), and the copies found at --moments
//   milliseconds after the clearing (default 0,5000,65000) are counted, with
//   the mapping and neighbourhood of each one left at the last moment.
//   (The reads come after the sheet has closed, so that nothing the app
//   draws stands between them and the clearing.)
//   Flags: --rounds N (copies, default 3), --reads N (default 3),
//   --clear-after S, --moments MS,MS,... Run it under an X server, e.g.
//   tests/unit/QuorlinViews/with_xvfb.sh bv-bench-secret-residue --copy
//   (in the asan build with LSAN_OPTIONS=suppressions= the views' tests'
//   lsan-x11.supp, for libdbus's buffer that Qt's X11 platform leaves).
// Beside each, a reference copy freed unwiped on the ordinary heap shows
// that the search finds what the allocator keeps.
#include <malloc.h>
#include <unistd.h>

#include <QtGui/qguiapplication_platform.h>
#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QProcess>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QApplication>
#include <QtWidgets/QPushButton>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "quorlin/password_tools.h"
#include "quorlin/secret_bytes.h"
#include "quorlin_app/localization.h"
#include "quorlin_app/ports.h"
#include "quorlin_views/desktop_clipboard.h"
#include "quorlin_views/password_views.h"
#include "quorlin_views/sheet_kit.h"
#include "testsupport/memory_scan.h"
#include "testsupport/x11_selection_reader.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
using testsupport::MemoryNeedle;

// 24 random characters; only lower-case letters for every other round, as
// the estimator then uses the password itself as its lower-case form.
quorlin::SecretBytes randomPassword(bool lowerCase) {
    static const char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    quorlin::SecretBytes bytes(24);
    const std::size_t choices = lowerCase ? 26 : sizeof kAlphabet - 1;
    for (std::uint8_t &byte : bytes.bytes()) {
        byte = static_cast<std::uint8_t>(kAlphabet[random() % choices]);
    }
    return bytes;
}

// The reference: a random password copied to the heap and freed without a
// wipe, at the end of a block that smaller requests, which take the start of
// a freed block, leave alone for a while.
MemoryNeedle freedReference() {
    quorlin::SecretBytes other = randomPassword(false);
    MemoryNeedle reference(other.bytes());
    // Called through pointers the compiler cannot see through, so that the
    // copy is made and freed as written.
    void *(*volatile allocate)(std::size_t) = std::malloc;
    void (*volatile release)(void *) = std::free;
    auto *copy = static_cast<char *>(allocate(8192));
    std::memcpy(copy + 8192 - 64, other.data(), other.size());
    release(copy);
    return reference;
}

std::string besideProgram(const char *name) {
    char self[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, length > 0 ? static_cast<std::size_t>(length) : 0);
    return path.substr(0, path.rfind('/') + 1) + name;
}

void printRow(int round, const char *what, const std::vector<std::size_t> &counts) {
    std::printf("%-6d %-10s", round, what);
    for (std::size_t count : counts) {
        std::printf(" %8zu", count);
    }
    std::printf("\n");
}

void printHeading(const std::vector<std::string> &moments) {
    std::printf("%-6s %-10s", "round", "copies");
    for (const std::string &moment : moments) {
        std::printf(" %8s", moment.c_str());
    }
    std::printf("\n");
}

int estimateResidue(int rounds, const std::string &script) {
    quorlin::PasswordEstimator estimator(script);
    const std::vector<int> moments{0, 100, 250, 500, 1000, 2000, 3000, 5000};
    std::vector<std::string> labels;
    for (int ms : moments) {
        labels.push_back(std::to_string(ms) + "ms");
    }
    printHeading(labels);
    for (int round = 0; round < rounds; ++round) {
        quorlin::SecretBytes password = randomPassword(round % 2 == 1);
        const MemoryNeedle utf16 = MemoryNeedle::utf16OfAscii(password.bytes());
        const MemoryNeedle utf8(password.bytes());
        if (!estimator.estimate(password.view())) {
            std::fprintf(stderr, "bv-bench-secret-residue: no estimate (script %s)\n",
                         script.c_str());
            return 1;
        }
        password.reset();
        const MemoryNeedle reference = freedReference();

        const auto returned = SteadyClock::now();
        std::vector<std::size_t> counts16, counts8, countsReference;
        for (int ms : moments) {
            std::this_thread::sleep_until(returned + std::chrono::milliseconds(ms));
            counts16.push_back(utf16.countInProcess());
            counts8.push_back(utf8.countInProcess());
            countsReference.push_back(reference.countInProcess());
        }
        printRow(round + 1, "UTF-16", counts16);
        printRow(round + 1, "UTF-8", counts8);
        printRow(round + 1, "reference", countsReference);
    }
    return 0;
}

// The app's clock with the clipboard's minute shortened to --clear-after.
// The strength estimate's pause is left out: what the estimate leaves is the
// other part of this benchmark.
class CopyClock final : public quorlin::app::Clock {
  public:
    explicit CopyClock(std::chrono::milliseconds clearAfter) : clearAfter_(clearAfter) {}

    void after(std::chrono::milliseconds delay, QObject *context,
               std::function<void()> fire) override {
        if (delay < std::chrono::seconds(1)) {
            return;
        }
        QTimer::singleShot(clearAfter_, Qt::PreciseTimer, context, [this, fire = std::move(fire)] {
            fire();
            cleared = SteadyClock::now();
        });
    }

    std::optional<SteadyClock::time_point> cleared;

  private:
    std::chrono::milliseconds clearAfter_;
};

// Runs the GUI thread's events until `until`.
void runEventsUntil(SteadyClock::time_point until) {
    while (SteadyClock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Another X client reads the clipboard `reads` times; the byte counts it got.
std::string readClipboardElsewhere(int reads) {
    QProcess reader;
    QEventLoop loop;
    QObject::connect(&reader, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&reader, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    reader.start(QString::fromStdString(besideProgram("bv-bench-secret-residue")),
                 {QStringLiteral("--read-clipboard"), QString::number(reads)});
    loop.exec();
    return reader.readAllStandardOutput().trimmed().toStdString();
}

// Where a copy lies: its mapping, the heap block holding it (under the
// address sanitizer), and whether it lies in the state of this program's X11
// connection (libxcb's connection record, which holds the output buffer).
std::string describe(std::uintptr_t address) {
    std::string text = testsupport::mapping_of(address);
#if defined(__SANITIZE_ADDRESS__)
    char kind[64] = {};
    void *region = nullptr;
    std::size_t regionSize = 0;
    const char *found = __asan_locate_address(reinterpret_cast<void *>(address), kind, sizeof kind,
                                              &region, &regionSize);
    if (found != nullptr && std::strcmp(found, "heap") == 0) {
        text += "; heap block of " + std::to_string(regionSize) + " bytes, at offset " +
                std::to_string(address - reinterpret_cast<std::uintptr_t>(region)) +
                (__asan_address_is_poisoned(reinterpret_cast<void *>(address)) != 0 ? " (freed)"
                                                                                    : " (in use)");
    } else if (found != nullptr) {
        text += std::string("; ") + found;
    }
#endif
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 != nullptr && x11->connection() != nullptr) {
        const auto connection = reinterpret_cast<std::uintptr_t>(x11->connection());
        const std::size_t size = malloc_usable_size(x11->connection());
        if (address >= connection && address < connection + size) {
            text += "; inside the X11 connection's record (" + std::to_string(size) +
                    " bytes), at offset " + std::to_string(address - connection);
        }
    }
    return text;
}

struct CopyOptions {
    int rounds = 3;
    int reads = 3;
    std::chrono::milliseconds clearAfter{60000};
    std::vector<int> moments{0, 5000, 65000};
};

int copyResidue(const CopyOptions &options, int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr,
                     "bv-bench-secret-residue --copy: no X display (run it through "
                     "tests/unit/QuorlinViews/with_xvfb.sh)\n");
        return 77;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication application(argc, argv);
    const quorlin::app::Localizer localizer;
    quorlin::views::EngineSheetKit kit;
    quorlin::views::DesktopClipboard clipboard;
    CopyClock clock(options.clearAfter);
    std::printf(
        "copy, %d reads by another X client, clearing after %lld ms; copies found once "
        "the reads are done (reads), then at moments after the clearing (+)\n",
        options.reads, static_cast<long long>(options.clearAfter.count()));
    std::vector<std::string> labels{"reads"};
    for (int ms : options.moments) {
        labels.push_back("+" + std::to_string(ms) + "ms");
    }
    printHeading(labels);
    for (int round = 1; round <= options.rounds; ++round) {
        clock.cleared.reset();
        auto *editor = new quorlin::views::PasswordEditor(localizer, kit, clipboard, clock, 4096);
        editor->show();
        editor->findChild<QPushButton *>(QStringLiteral("generateButton"))->click();
        std::unique_ptr<MemoryNeedle> utf8, utf16;
        std::size_t size = 0;
        {
            QByteArray bytes = editor->password().toUtf8();
            size = static_cast<std::size_t>(bytes.size());
            const std::span<const std::uint8_t> view(
                reinterpret_cast<const std::uint8_t *>(bytes.constData()), size);
            utf8 = std::make_unique<MemoryNeedle>(view);
            utf16 = std::make_unique<MemoryNeedle>(MemoryNeedle::utf16OfAscii(view));
            quorlin::secureZero(bytes.data(), size);
        }
        if (size == 0) {
            std::fprintf(stderr, "bv-bench-secret-residue: no password generated\n");
            return 1;
        }
        editor->findChild<QPushButton *>(QStringLiteral("copyButton"))->click();
        const auto copied = SteadyClock::now();
        // The sheet closes, and the password is pasted into another program;
        // the app then stays idle until the clearing.
        editor->clear();
        delete editor;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        runEventsUntil(SteadyClock::now() + std::chrono::milliseconds(200));
        const std::string read = readClipboardElsewhere(options.reads);
        const MemoryNeedle reference = freedReference();
        runEventsUntil(SteadyClock::now() + std::chrono::milliseconds(100));
        std::vector<std::size_t> counts16{utf16->countInProcess()};
        std::vector<std::size_t> counts8{utf8->countInProcess()};
        std::vector<std::size_t> countsReference{reference.countInProcess()};
        while (!clock.cleared) {
            runEventsUntil(SteadyClock::now() + std::chrono::milliseconds(50));
        }
        std::vector<std::uintptr_t> left8, left16;
        for (int ms : options.moments) {
            runEventsUntil(*clock.cleared + std::chrono::milliseconds(ms));
            left16 = utf16->findInProcess();
            left8 = utf8->findInProcess();
            counts16.push_back(left16.size());
            counts8.push_back(left8.size());
            countsReference.push_back(reference.countInProcess());
        }
        printRow(round, "UTF-16", counts16);
        printRow(round, "UTF-8", counts8);
        printRow(round, "reference", countsReference);
        std::printf(
            "       (%zu-byte password; reads got %s bytes; cleared %.1f s after the copy)\n", size,
            read.c_str(), std::chrono::duration<double>(*clock.cleared - copied).count());
        for (std::uintptr_t address : left8) {
            std::printf("       UTF-8 left at %#zx: %s\n", static_cast<std::size_t>(address),
                        describe(address).c_str());
        }
        for (std::uintptr_t address : left16) {
            std::printf("       UTF-16 left at %#zx: %s\n", static_cast<std::size_t>(address),
                        describe(address).c_str());
        }
        std::fflush(stdout);
    }
    return 0;
}

std::vector<int> parseMoments(const std::string &list) {
    std::vector<int> moments;
    for (std::size_t at = 0;;) {
        const std::size_t comma = list.find(',', at);
        moments.push_back(std::atoi(list.substr(at, comma - at).c_str()));
        if (comma == std::string::npos) {
            return moments;
        }
        at = comma + 1;
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "--read-clipboard") == 0) {
        return testsupport::read_clipboard_main(argc, argv);
    }
    bool copy = false;
    int rounds = 3;
    CopyOptions options;
    std::string script = besideProgram("zxcvbn.js");
    for (int i = 1; i < argc; ++i) {
        const bool valued = i + 1 < argc;
        if (std::strcmp(argv[i], "--copy") == 0) {
            copy = true;
        } else if (std::strcmp(argv[i], "--rounds") == 0 && valued) {
            rounds = std::atoi(argv[++i]);
            options.rounds = rounds;
        } else if (std::strcmp(argv[i], "--script") == 0 && valued) {
            script = argv[++i];
        } else if (std::strcmp(argv[i], "--reads") == 0 && valued) {
            options.reads = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--clear-after") == 0 && valued) {
            options.clearAfter =
                std::chrono::milliseconds(static_cast<long long>(std::atof(argv[++i]) * 1000));
        } else if (std::strcmp(argv[i], "--moments") == 0 && valued) {
            options.moments = parseMoments(argv[++i]);
        }
    }
    return copy ? copyResidue(options, argc, argv) : estimateResidue(rounds, script);
}
