// The station on simulated devices: the Praxden window with the real engine,
// and boards that plug in one after another while Start All runs. Runs under
// umockdev-wrapper; $OVRIX_LIBRARY names the engine, $OVRIX_TEST_DATA the
// tests/data folder (for the sample release tree, whose package the engine
// generates first).
//
//   praxden_sim [COUNT | -n COUNT | --devices COUNT] [--fail K] [--home DIR]
//               [--screenshot FILE.png] [--quit-while-running] [--package FILE] [--idle]
//
// COUNT boards (default 20), the last K of which fail. Without a display (or
// with --screenshot) the window is drawn offscreen, saved as FILE.png when
// every board has ended (and as FILE-running.png half-way), and closed; with
// a display it stays open until Quit. --quit-while-running presses Quit while
// the boards download. Config.ini and the package live in DIR (default: a
// temporary folder); --package starts FILE instead of the generated package;
// --idle opens the window without pressing Start All.
// SIGTERM, SIGINT and SIGHUP close the window as Quit does (exit code 0).
#include "devsim/board.h"
#include "main_dialog.h"
#include "paced_port.h"
#include "quit_signals.h"
#include "station_support.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QRegularExpression>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace {

// Empty strings mean the option was not given: home then falls back to a temporary folder and
// package to the generated sample.
struct Options {
    int devices = 20;
    int failing = 0;
    QString home;
    QString screenshot;
    QString package;
    bool quit_while_running = false;
    bool idle = false;
};

// Gives the number only when the whole text parses as an int within low..high inclusive; "7" gives
// 7, while "x", "0" with low 1, or anything above high gives nullopt.
std::optional<int> count_of(const QString& text, int low, int high)
{
    bool ok = false;
    int n = text.toInt(&ok);
    return ok && n >= low && n <= high ? std::optional<int>(n) : std::nullopt;
}

// Walks the arguments from index 1, past the program name; a flag consumes the next argument only
// when its value is valid, otherwise no branch matches and parsing fails, so "--fail 30" rejects
// the whole command line; a bare number anywhere sets the device count and the last one given
// wins.
std::optional<Options> parse(const QStringList& args)
{
    Options options;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& arg = args[i];
        QString next = i + 1 < args.size() ? args[i + 1] : QString();
        std::optional<int> n;
        // The assignment inside the condition keeps n for the body; because && short-circuits,
        // count_of runs only for the flag that matched.
        if ((arg == "-n" || arg == "--devices") && (n = count_of(next, 1, PORT_COUNT)))
            options.devices = *n, ++i;
        else if (arg == "--fail" && (n = count_of(next, 0, PORT_COUNT)))
            options.failing = *n, ++i;
        else if (arg == "--home" && !next.isEmpty())
            options.home = next, ++i;
        else if (arg == "--screenshot" && !next.isEmpty())
            options.screenshot = next, ++i;
        else if (arg == "--package" && !next.isEmpty())
            options.package = next, ++i;
        else if (arg == "--quit-while-running")
            options.quit_while_running = true;
        else if (arg == "--idle")
            options.idle = true;
        else if ((n = count_of(arg, 1, PORT_COUNT)))
            options.devices = *n;
        else
            return std::nullopt;
    }
    // Clamped after all arguments, so their order does not matter: "--fail 5 3" gives 3 boards,
    // all failing.
    options.failing = std::min(options.failing, options.devices);
    return options;
}

// run prepares the config and window, then two timers drive the session inside exec: plug_next
// adds boards, and watch reads the slot texts and sets the flags that decide the exit code.
class Simulation {
public:
    // ended_ holds one flag per simulated board at index port-1, so each board's end is printed
    // and counted once.
    Simulation(const Options& options, const QString& home)
        : options_(options), home_(home), ended_(static_cast<size_t>(options.devices), false)
    {
    }

    int run()
    {
        // Without --package the sample is generated into home as release.zip; a package given on
        // the command line is used as is.
        QString package = options_.package.isEmpty() ? home_ + "/release.zip" : options_.package;
        QString error;
        if (options_.package.isEmpty() && !make_sample_package(package, error)) {
            fprintf(stderr, "the package could not be generated: %s\n", qPrintable(error));
            return 1;
        }
        StationConfig config(home_);
        // Only settings that read as -1 are written, so values already in a Config.ini under a
        // reused --home are kept.
        if (config.reboot() == -1)
            config.set_reboot(false);
        if (config.at_fallback() == -1)
            config.set_at_fallback(false);
        config.set_software_path(package);
        // The old link is removed first, because QFile::link does not replace an existing file;
        // home/libovrix.so then points at the engine named by $OVRIX_LIBRARY.
        QFile::remove(home_ + "/libovrix.so");
        QFile::link(qEnvironmentVariable("OVRIX_LIBRARY"), home_ + "/libovrix.so");

        StationEnvironment env = default_environment();
        env.home = home_;
        // Messages go to stdout, so they appear in the run's output.
        env.show_message = [](QWidget*, const QString& text) { printf("message: %s\n", qPrintable(text)); };
        QuitSignals quit_signals;
        int signal = 0;
        MainDialog dialog(env);
        // A signal rejects the dialog as Quit would, and signal records which one, so run reports
        // it and returns 0 whatever the board results.
        QObject::connect(&quit_signals, &QuitSignals::received, [&](int received) {
            signal = received;
            dialog.reject();
        });
        // dialog_ lets the timer callbacks reach the window; it is cleared after exec, so a late
        // tick returns early in watch.
        dialog_ = &dialog;
        dialog.show();
        // Start All is clicked 100 ms after the event loop starts, found by its object name;
        // --idle skips this.
        if (!options_.idle)
            QTimer::singleShot(100, &dialog, [&] { dialog.findChild<QPushButton*>("startAll")->click(); });
        QTimer plugger;
        QObject::connect(&plugger, &QTimer::timeout, [&] { plug_next(&plugger); });
        // A new board plugs in every 150 ms, so boards arrive while earlier ones already download;
        // watch polls every 50 ms, three times as often.
        plugger.start(150);
        QTimer watcher;
        QObject::connect(&watcher, &QTimer::timeout, [&] { watch(); });
        watcher.start(50);
        printf("Praxden with %d simulated devices (%d failing), settings in %s\n", options_.devices,
               options_.failing, qPrintable(config.config_path()));
        fflush(stdout);
        // Blocks in the dialog's event loop; every timer callback above runs from here.
        dialog.exec();
        dialog_ = nullptr;
        for (auto& board : boards_)
            bed_.unplug(*board);
        if (signal != 0) {
            printf("window closed by signal %d\n", signal);
            return 0;
        }
        // With --quit-while-running the run passes only if Quit was pressed before every board had
        // ended.
        if (options_.quit_while_running)
            return quit_pressed_ && !finished_ ? 0 : 1;
        // Otherwise every board must have ended and exactly the failing count must have failed:
        // with 20 boards and --fail 3, failures_ must be 3.
        return finished_ && failures_ == options_.failing ? 0 : 1;
    }

private:
    // Each tick plugs one board, indexed by how many are already plugged, and stops the timer once
    // devices boards exist.
    void plug_next(QTimer* plugger)
    {
        int index = static_cast<int>(boards_.size());
        if (index == options_.devices) {
            plugger->stop();
            return;
        }
        auto board = std::make_shared<devsim::Board>();
        board->fastboot().set_var("product", "demo");
        // The last K boards fail: with 20 devices and K = 3, indices 17, 18 and 19 fail their
        // system flash.
        if (index >= options_.devices - options_.failing)
            board->fastboot().fail_command("flash:system", "disk error (simulated)");
        // ports_ owns each PacedPort and the board is handed only a raw pointer, so the port must
        // stay in ports_ as long as the board is used.
        ports_.push_back(std::make_unique<PacedPort>(board->fastboot(), 25, 1));
        board->set_port(ports_.back().get());
        devsim::UsbPort port;
        // Locations are "3-N" with N = index + 1, so the first board sits at 3-1.
        port.location = "3-" + std::to_string(index + 1);
        bed_.plug(board, port);
        boards_.push_back(board);
    }

    // Trimmed, so "FAILED\n" compares equal to "FAILED".
    QString slot_text(int port) const { return dialog_->port_slots()->text_box(port)->text().trimmed(); }
    int slot_bar(int port) const { return dialog_->port_slots()->bar(port)->pos(); }

    // A port counts as ended on FAILED, or on SUCCEEDED with its bar at 100; progress adds 100 per
    // ended port plus the bar of every other port.
    void watch()
    {
        if (!dialog_)
            return;
        int ended = 0;
        int running = 0;
        int progress = 0;
        for (int port = 1; port <= options_.devices; ++port) {
            QString text = slot_text(port);
            bool end = text == "FAILED" || (text == "SUCCEEDED" && slot_bar(port) == 100);
            running += slot_bar(port) > 0 && slot_bar(port) < 100 ? 1 : 0;
            progress += end ? 100 : slot_bar(port);
            // A port's end is printed and counted in failures_ only on the first tick that sees
            // it.
            if (end && !ended_[static_cast<size_t>(port - 1)]) {
                ended_[static_cast<size_t>(port - 1)] = true;
                QString location = dialog_->port_table().locations().value(port - 1);
                QString reason = dialog_->port_slots()->text_box(port)->toolTip();
                printf("PORT%-2d %-5s %s%s\n", port, qPrintable(location), qPrintable(text),
                       reason.isEmpty() ? "" : qPrintable(": " + reason));
                fflush(stdout);
                failures_ += text == "FAILED" ? 1 : 0;
            }
            ended += end ? 1 : 0;
        }
        bool all_plugged = static_cast<int>(boards_.size()) == options_.devices;
        // Quit is pressed once, when all boards are plugged and at least half are mid-download:
        // with 20 devices, running must reach 10; the return skips the finish check for this tick.
        if (options_.quit_while_running && all_plugged && running * 2 >= options_.devices && !quit_pressed_) {
            quit_pressed_ = true;
            printf("Quit while %d devices download\n", running);
            dialog_->findChild<QPushButton*>("quit")->click();
            return;
        }
        // The half-way shot is taken once, when average progress reaches 50%: 20 devices need a
        // sum of 1000.
        if (!options_.screenshot.isEmpty() && !half_way_saved_ && progress >= options_.devices * 50) {
            half_way_saved_ = true;
            // A trailing .png becomes -running.png, so shot.png gives shot-running.png; a name
            // without .png keeps its path unchanged.
            save(QString(options_.screenshot).replace(QRegularExpression("\\.png$"), "-running.png"));
        }
        // finished_ makes the summary, the final screenshot and the automatic Quit happen once.
        if (all_plugged && ended == options_.devices && !finished_) {
            finished_ = true;
            printf("%d of %d devices flashed successfully\n", options_.devices - failures_, options_.devices);
            fflush(stdout);
            if (!options_.screenshot.isEmpty())
                save(options_.screenshot);
            // Offscreen runs quit by themselves; with a display the window waits for the user's
            // Quit.
            if (QGuiApplication::platformName() == "offscreen")
                dialog_->findChild<QPushButton*>("quit")->click();
            else
                printf("press Quit to end\n");
        }
    }

    // The dialog is grabbed into an image; the line is printed only when saving succeeded.
    void save(const QString& path)
    {
        if (dialog_->grab().toImage().save(path))
            printf("window saved as %s\n", qPrintable(path));
        fflush(stdout);
    }

    Options options_;
    QString home_;
    devsim::Testbed bed_;
    std::vector<std::unique_ptr<PacedPort>> ports_;
    std::vector<std::shared_ptr<devsim::Board>> boards_;
    std::vector<bool> ended_;
    MainDialog* dialog_ = nullptr;
    // Counts FAILED ends seen by watch; run compares it with options_.failing.
    int failures_ = 0;
    bool half_way_saved_ = false;
    bool finished_ = false;
    bool quit_pressed_ = false;
};

}  // namespace

int main(int argc, char** argv)
{
    // The offscreen platform is set before QApplication exists, because the platform is chosen
    // when it is constructed; an explicit QT_QPA_PLATFORM is left alone.
    bool headless = qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    if (headless && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::optional<Options> options = parse(QApplication::arguments());
    if (!options) {
        fprintf(stderr, "usage: %s [COUNT | -n COUNT | --devices COUNT] [--fail K] [--home DIR] "
                        "[--screenshot FILE.png] [--quit-while-running] [--package FILE] [--idle] (1 to 20 devices)\n", argv[0]);
        return 2;
    }
    if (!devsim::Testbed::available()) {
        fprintf(stderr, "run this under umockdev-wrapper\n");
        return 2;
    }
    std::unique_ptr<QTemporaryDir> temporary;
    QString home = options->home;
    if (home.isEmpty()) {
        // The temporary folder lives in this unique_ptr until main returns, so it is removed after
        // the run; a --home folder is kept.
        temporary = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/praxden-sim-XXXXXX");
        home = temporary->path();
    }
    QDir().mkpath(home);
    // An absolute path keeps the config, package and link paths independent of the working
    // directory.
    return Simulation(*options, QDir(home).absolutePath()).run();
}
