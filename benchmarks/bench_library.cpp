// The library window over a large library: the time from reading the library
// to a usable window (model, window, shown and painted whole, the event loop
// free again), and the time to add one file handed over from outside until
// the window lists it (the library saved on the way; the file's inspection
// runs after that and is not timed), each at 10,000 and 100,000 entries
// (--entries 1000,10000,... picks others) and beside a reference run in the
// same rounds: reading library.json, and saving it. The window is also timed
// over a library whose ids share their first 8 bytes and count in their last
// ones, as ids made in sequence or from a clock do, beside the same library
// with random ids.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QApplication>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "desktop_ports.h"
#include "quorlin/library_store.h"
#include "quorlin_app/app_model.h"
#include "quorlin_app/localization.h"
#include "quorlin_app/ports.h"
#include "quorlin_views/desktop_alerts.h"
#include "quorlin_views/desktop_clipboard.h"
#include "quorlin_views/sheet_kit.h"
#include "quorlin_views/sheet_model.h"
#include "quorlin_window/library_table.h"
#include "quorlin_window/library_window.h"

namespace {

constexpr char kProgram[] = "bv-bench-library";
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Open panels are never shown here.
class NoFiles final : public quorlin::app::FileChooser {
  public:
    void chooseFilesToOpen(const quorlin::app::FilePanel &,
                           std::function<void(QList<QUrl>)> done) override {
        done({});
    }
    void chooseFileToSave(const quorlin::app::FilePanel &,
                          std::function<void(std::optional<QUrl>)> done) override {
        done(std::nullopt);
    }
};

// Runs the events that are waiting, `turns` times over for those they post.
void settle(int turns = 2) {
    for (int turn = 0; turn < turns; ++turn) {
        QEventLoop loop;
        QTimer::singleShot(0, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

void touch(const std::string &path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        bench::fail(kProgram, "create a container file", errno);
    }
    close(fd);
}

// How the entries' ids are made.
enum class Ids { random, countingInTheirTail };

// One library of `count` entries, each for an empty file of its own, in a
// folder of the bench's own: 100,000 entries take 13 MB. Libraries of one
// root list the same files.
struct Library {
    Library(const std::string &root, int count, const std::string &name, Ids ids)
        : directory(root + "/" + name) {
        std::filesystem::create_directories(root + "/files");
        std::vector<quorlin::LibraryEntry> entries;
        entries.reserve(static_cast<std::size_t>(count));
        const std::array<std::uint8_t, 16> head = quorlin::Uuid::random().bytes();
        for (int index = 0; index < count; ++index) {
            const std::string path = root + "/files/Disk " + std::to_string(index) + ".xqm";
            touch(path);
            // A minimal entry, as a library of many files mostly holds.
            quorlin::LibraryEntry entry = quorlin::LibraryEntry::forFile(path);
            entry.added = quorlin::Date{800000000};
            entry.lastOpened.reset();
            if (ids == Ids::countingInTheirTail) {
                std::array<std::uint8_t, 16> bytes = head;
                for (std::size_t at = 16, value = static_cast<std::size_t>(index); at-- > 8;
                     value >>= 8) {
                    bytes[at] = static_cast<std::uint8_t>(value & 0xff);
                }
                entry.id = quorlin::Uuid(bytes);
            }
            entries.push_back(std::move(entry));
        }
        quorlin::LibraryStore(directory).save(entries);
        files = root + "/files";
    }
    std::string directory;
    std::string files;
};

// The model and window over a library, as the app builds them: the window
// gets the app's sheets, model commands, file manager and alerts (the
// inspector of the added file offers its actions through them). The shell's
// own actions (raise, settings, quit) belong to the app's program alone.
struct Window {
    explicit Window(const Library &library) {
        quorlin::app::AppModelSetup setup;
        setup.libraryDirectory = library.directory;
        setup.files = &files;
        setup.clock = &clock;
        setup.localizer = &localizer;
        // No mount service is started: its poll stops after the first try.
        setup.serviceExecutable = library.directory + "/no-service";
        model = std::make_unique<quorlin::app::AppModel>(setup);
        model->stopSessionPolling();
        commands = std::make_unique<quorlin::desktop::ModelCommandsOf>(*model);
        sheetModel = std::make_unique<quorlin::views::AppModelSheets>(*model);
        sheets = std::make_unique<quorlin::desktop::ViewSheets>(
            *model,
            quorlin::views::SheetContext{sheetModel.get(), &kit, &files, &alerts, &clipboard,
                                         &clock},
            alerts);
        window = std::make_unique<quorlin::window::LibraryWindow>(
            *model, quorlin::window::WindowServices{sheets.get(), commands.get(), nullptr,
                                                    &fileManager, &alerts});
        alerts.setWindow(window.get());
    }
    NoFiles files;
    quorlin::app::SystemClock clock;
    quorlin::app::Localizer localizer;
    quorlin::views::EngineSheetKit kit;
    quorlin::views::DesktopClipboard clipboard;
    quorlin::views::DesktopAlerts alerts;
    quorlin::desktop::DesktopFileManager fileManager{alerts, localizer};
    std::unique_ptr<quorlin::app::AppModel> model;
    std::unique_ptr<quorlin::desktop::ModelCommandsOf> commands;
    std::unique_ptr<quorlin::views::AppModelSheets> sheetModel;
    std::unique_ptr<quorlin::desktop::ViewSheets> sheets;
    std::unique_ptr<quorlin::window::LibraryWindow> window;
};

void runSize(int count, int rounds, const std::string &root) {
    std::printf("\n%d entries\n", count);
    std::fflush(stdout);
    const std::string folder = root + "/" + std::to_string(count);
    const Library library(folder, count, "library", Ids::random);
    const Library counted(folder, count, "counted", Ids::countingInTheirTail);
    std::unique_ptr<Window> open;
    int added = 0;
    // The window over `over`, from reading the library until it is usable.
    const auto usableWindow = [&](const Library &over, std::unique_ptr<Window> &kept) {
        kept.reset();
        settle();
        const auto start = Clock::now();
        auto built = std::make_unique<Window>(over);
        built->window->show();
        settle();
        built->window->repaint();
        const double seconds = since(start);
        if (built->window->table()->model()->rowCount() < count) {
            bench::fail(kProgram, "list the library", 0);
        }
        kept = std::move(built);
        return seconds;
    };
    const std::vector<bench::Step> steps = {
        {"library load (reference)",
         [&] {
             const auto start = Clock::now();
             const auto entries = quorlin::LibraryStore(library.directory).load();
             const double seconds = since(start);
             if (entries.size() < static_cast<std::size_t>(count)) {
                 bench::fail(kProgram, "read the library", 0);
             }
             return seconds;
         }},
        {"usable window", [&] { return usableWindow(library, open); }},
        {"usable window, ids counting in their tail",
         [&] {
             std::unique_ptr<Window> shown;
             const double seconds = usableWindow(counted, shown);
             shown.reset();
             settle();
             return seconds;
         }},
        {"library save (reference)",
         [&] {
             const auto entries = quorlin::LibraryStore(library.directory).load();
             const auto start = Clock::now();
             quorlin::LibraryStore(library.directory).save(entries);
             return since(start);
         }},
        {"add one file",
         [&] {
             const std::string path = library.files + "/Added " + std::to_string(added++) + ".xqm";
             touch(path);
             const int before = open->window->table()->model()->rowCount();
             const auto start = Clock::now();
             open->window->openUrls({QUrl::fromLocalFile(QString::fromStdString(path))});
             // Listed once the window's update has run.
             settle(1);
             open->window->repaint();
             const double seconds = since(start);
             if (open->window->table()->model()->rowCount() != before + 1) {
                 bench::fail(kProgram, "list the added file", 0);
             }
             // The file's inspection ends (and saves the library once more)
             // before the next round.
             while (!open->model->activities().empty()) {
                 settle();
             }
             return seconds;
         }},
    };
    const std::vector<double> medians = bench::interleaved(kProgram, rounds, steps);
    open.reset();
    settle();
    const bool large = count >= 100000;
    bench::print_ratio("usable window", medians[1], "library load", medians[0],
                       large ? "(and usable within 2 s)" : "");
    bench::print_ratio("usable window, ids counting in their tail", medians[2],
                       "usable window, random ids", medians[1], "(about 1)");
    bench::print_ratio("add one file", medians[4], "library save", medians[3],
                       large ? "(and added within 0.05 s)" : "");
    std::printf("usable window %.3f s, add one file %.3f s at %d entries\n", medians[1], medians[4],
                count);
}

std::vector<int> parseCounts(const char *text) {
    std::vector<int> counts;
    for (const char *at = text; *at != '\0';) {
        char *end = nullptr;
        const long value = std::strtol(at, &end, 10);
        if (end == at || value < 1 || value > 10000000) {
            bench::fail(kProgram, "read --entries", 0);
        }
        counts.push_back(static_cast<int>(value));
        at = *end == ',' ? end + 1 : end;
    }
    return counts;
}

}  // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    std::vector<int> counts = {10000, 100000};
    int rounds = 3;
    std::string directory = "/tmp";
    for (int index = 1; index < argc; ++index) {
        const std::string flag = argv[index];
        if (flag == "--entries" && index + 1 < argc) {
            counts = parseCounts(argv[++index]);
        } else if (flag == "--rounds" && index + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++index]));
        } else if (flag == "--dir" && index + 1 < argc) {
            directory = argv[++index];
        } else {
            std::fprintf(stderr, "usage: %s [--entries N,N...] [--rounds N] [--dir DIR]\n",
                         kProgram);
            return 2;
        }
    }
    QApplication application(argc, argv);
    std::printf("%s: platform %s\n", kProgram, qPrintable(QApplication::platformName()));
    std::string root = directory + "/bv-bench-library-XXXXXX";
    if (mkdtemp(root.data()) == nullptr) {
        bench::fail(kProgram, "make the bench folder", errno);
    }
    for (int count : counts) {
        runSize(count, rounds, root);
    }
    std::filesystem::remove_all(root);
    return 0;
}
