// The first instance's shell.
#include "app_shell.h"

#include <QtCore/QEvent>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtCore/QTranslator>
#include <QtGui/QGuiApplication>
#include <QtGui/QWindow>
#include <QtWidgets/QMenu>
#include <QtWidgets/QSystemTrayIcon>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "desktop_ports.h"
#include "quorlin/backend_availability.h"
#include "quorlin/engine_failure.h"
#include "quorlin/runtime_protection.h"
#include "quorlin_app/app_model.h"
#include "quorlin_app/localization.h"
#include "quorlin_views/desktop_alerts.h"
#include "quorlin_views/desktop_clipboard.h"
#include "quorlin_views/sheet_kit.h"
#include "quorlin_views/sheet_model.h"
#include "quorlin_window/library_window.h"
#include "quorlin_window/login_item.h"
#include "quorlin_window/quit_guard.h"
#include "quorlin_window/settings_pane.h"
#include "quorlin_window/tray_menu.h"

namespace quorlin::desktop {
namespace {

// The library window's alerts, held until the window is on the screen and
// then opened as its sheets. A box mapped before its window has nothing to
// stay above: the window manager may stack the window, mapped after it, over
// the box, and give the window the focus that the box should have. Held
// alerts open in the order raised; once the window has been on the screen,
// alerts open at once.
class WindowAlerts final : public QObject, public app::Alerts {
  public:
    explicit WindowAlerts(app::Alerts &alerts) : alerts_(alerts) {}

    // The window whose first exposure opens the held alerts.
    void follow(QWidget *window) {
        window_ = window;
        window->installEventFilter(this);
    }

    void inform(const QString &title, const QString &message) override {
        whenShown([this, title, message] { alerts_.inform(title, message); });
    }

    void ask(const QString &title, const QString &message, const QStringList &buttons,
             int escapeButton, std::function<void(int)> done, QObject *asker) override {
        whenShown([this, title, message, buttons, escapeButton, done = std::move(done),
                   asker = QPointer<QObject>(asker)] {
            alerts_.ask(title, message, buttons, escapeButton, done, asker.data());
        });
    }

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (watched == window_ && event->type() == QEvent::Show) {
            // The window's native window exists from its first showing on;
            // it is exposed once the window manager has mapped it.
            QWindow *native = window_->windowHandle();
            if (native != nullptr && native != native_) {
                native_ = native;
                native->installEventFilter(this);
            }
        } else if (watched == native_ && event->type() == QEvent::Expose && native_->isExposed()) {
            window_->removeEventFilter(this);
            native_->removeEventFilter(this);
            // The boxes open once the window has taken its place and the
            // focus: after the events of this exposure.
            QTimer::singleShot(0, this, [this] { release(); });
        }
        return false;
    }

  private:
    void whenShown(std::function<void()> open) {
        if (shown_) {
            open();
        } else {
            held_.push_back(std::move(open));
        }
    }

    void release() {
        shown_ = true;
        std::vector<std::function<void()>> held;
        held.swap(held_);
        for (const auto &open : held) {
            open();
        }
    }

    app::Alerts &alerts_;
    QPointer<QWidget> window_;
    QPointer<QWindow> native_;
    std::vector<std::function<void()>> held_;
    bool shown_ = false;
};

class Shell final : public window::ShellActions {
  public:
    Shell(const LibraryStore &store, const window::LaunchRequest &launch) : launch_(launch) {
        // The texts with a count read in the user's language, or in English
        // with its plural forms.
        app::loadTranslations(translator_, QLocale::system(),
                              QString::fromStdString(RuntimeProtection::executableDirectory()));
        app::AppModelSetup setup;
        setup.libraryDirectory = store.directory();
        setup.files = &files_;
        setup.clock = &clock_;
        setup.localizer = &localizer_;
        model_ = std::make_unique<app::AppModel>(setup);
        commands_ = std::make_unique<ModelCommandsOf>(*model_);
        sheetModel_ = std::make_unique<views::AppModelSheets>(*model_);
        sheets_ =
            std::make_unique<ViewSheets>(*model_,
                                         views::SheetContext{sheetModel_.get(), &sheetKit_, &files_,
                                                             &alerts_, &clipboard_, &clock_},
                                         alerts_);

        // The notice of a library that could not be read, raised as the
        // model loads, waits for the window to be on the screen.
        window::WindowServices services{sheets_.get(), commands_.get(), this, &fileManager_,
                                        &windowAlerts_};
        window_ = std::make_unique<window::LibraryWindow>(*model_, services);
        window_->setWindowIcon(applicationIcon());
        files_.setWindow(window_.get());
        alerts_.setWindow(window_.get());
        windowAlerts_.follow(window_.get());

        const std::string programs = RuntimeProtection::executableDirectory();
        std::string configDirectory;
        try {
            configDirectory = window::AutostartEntry::defaultConfigDirectory();
        } catch (const EngineFailure &) {
        }
        if (!configDirectory.empty() && !programs.empty()) {
            login_ = std::make_unique<window::AutostartEntry>(configDirectory,
                                                              programs + "/quorlin-app");
        }
        const QString dataSafety =
            programs.empty() ? QString() : QString::fromStdString(programs + "/DATA-SAFETY.txt");
        settings_ = std::make_unique<window::SettingsPane>(
            *model_, window::SettingsServices{
                         commands_.get(), login_.get(),
                         QFileInfo::exists(dataSafety) ? dataSafety : QString(), window_.get()});
        settings_->setWindowIcon(applicationIcon());

        if (QSystemTrayIcon::isSystemTrayAvailable()) {
            tray_ = std::make_unique<QSystemTrayIcon>(applicationIcon());
            tray_->setToolTip(QStringLiteral("Brimvale"));
            trayMenu_ = std::make_unique<QMenu>();
            tray_->setContextMenu(trayMenu_.get());
            rebuildTray();
            QObject::connect(trayMenu_.get(), &QMenu::aboutToShow, trayMenu_.get(),
                             [this] { rebuildTray(); });
            for (auto signal :
                 {&app::AppModel::entriesChanged, &app::AppModel::mountSessionsChanged,
                  &app::AppModel::activitiesChanged, &app::AppModel::unmountingAllChanged,
                  &app::AppModel::restartingServiceChanged}) {
                QObject::connect(model_.get(), signal, trayMenu_.get(), [this] {
                    if (!trayMenu_->isVisible()) {
                        rebuildTray();
                    }
                });
            }
            QObject::connect(tray_.get(), &QSystemTrayIcon::activated, tray_.get(),
                             [this](QSystemTrayIcon::ActivationReason reason) {
                                 if (reason == QSystemTrayIcon::Trigger) {
                                     showLibrary(nullptr);
                                 }
                             });
            tray_->show();
        }
        // The window's menus follow whether a tray icon exists.
        window_->refreshNow();

        // The user's quits, and the model's after Unmount All and Quit or a
        // service stopped for an update, all pass the quit guard.
        quit_ = std::make_unique<window::QuitCoordinator>(
            model_.get(), window::QuitCoordinator::Ports{&alerts_, commands_.get(),
                                                         [this] { return closeKeepsRunning(); },
                                                         [] { QCoreApplication::exit(0); }});

        // Returning to the app judges the mounting backend again.
        QObject::connect(qApp, &QGuiApplication::applicationStateChanged, model_.get(),
                         [this](Qt::ApplicationState state) {
                             if (state != Qt::ApplicationActive) {
                                 return;
                             }
                             model_->setBackend(BackendAvailability::current());
                             // The pane shows a registration changed meanwhile.
                             if (settings_ && settings_->isVisible()) {
                                 settings_->reread();
                             }
                         });
    }

    ~Shell() override {
        quit_.reset();
        server_.reset();
        sheets_.reset();
        tray_.reset();
        settings_.reset();
        window_.reset();
    }

    void start(const LibraryStore &store) {
        if (launch_.loginItem && tray_) {
            // A start at sign-in stays in the background, in the tray.
        } else if (launch_.loginItem) {
            window_->showMinimized();
        } else {
            window_->show();
            window_->raise();
            window_->activateWindow();
        }
        loginPending_ = launch_.loginItem;
        performLoginMountsIfNeeded();
        window_->openUrls(launch_.files);
        // Later launches are heard only now that the window and the model
        // exist.
        server_ = std::make_unique<window::InstanceServer>(
            window::instanceSocket(store), [this](const window::LaunchRequest &request) {
                if (!request.loginItem) {
                    showLibrary(nullptr);
                }
                window_->openUrls(request.files);
            });
        try {
            server_->listen();
        } catch (const EngineFailure &failure) {
            std::fprintf(stderr, "quorlin-app: %s\n", failure.message().c_str());
        }
    }

    void performLoginMountsIfNeeded() {
        if (loginPending_ && model_) {
            loginPending_ = false;
            commands_->mountAtLogin();
        }
    }

    void showLibrary(std::function<void()> followUp) override {
        QTimer::singleShot(0, window_.get(), [this, followUp = std::move(followUp)] {
            window_->showNormal();
            window_->raise();
            window_->activateWindow();
            if (followUp) {
                followUp();
            }
        });
    }

    void openSettings() override {
        settings_->show();
        settings_->raise();
        settings_->activateWindow();
    }

    void quit() override { quit_->quit(); }

    bool closeKeepsRunning() const override { return tray_ != nullptr && tray_->isVisible(); }

  private:
    void rebuildTray() {
        window::buildTrayMenu(*trayMenu_, *model_,
                              window::TrayServices{this, commands_.get(), &fileManager_});
    }

    window::LaunchRequest launch_;
    DialogFileChooser files_{localizer_};
    views::DesktopAlerts alerts_;
    WindowAlerts windowAlerts_{alerts_};
    app::SystemClock clock_;
    QTranslator translator_;
    app::Localizer localizer_{&translator_};
    DesktopFileManager fileManager_{windowAlerts_, localizer_};
    std::unique_ptr<app::AppModel> model_;
    std::unique_ptr<ModelCommandsOf> commands_;
    views::EngineSheetKit sheetKit_;
    views::DesktopClipboard clipboard_;
    std::unique_ptr<views::AppModelSheets> sheetModel_;
    std::unique_ptr<ViewSheets> sheets_;
    std::unique_ptr<window::AutostartEntry> login_;
    std::unique_ptr<window::LibraryWindow> window_;
    std::unique_ptr<window::SettingsPane> settings_;
    std::unique_ptr<QMenu> trayMenu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<window::InstanceServer> server_;
    std::unique_ptr<window::QuitCoordinator> quit_;
    bool loginPending_ = false;
};

}  // namespace

int runApplication(QApplication &application, const LibraryStore &store,
                   const window::LaunchRequest &launch) {
    Shell shell(store, launch);
    shell.start(store);
    return application.exec();
}

}  // namespace quorlin::desktop
