// The window ended by SIGTERM, SIGINT and SIGHUP while one of its boxes is
// open, at any nesting: the start-up's two messages of a Config.ini without
// atFallback (the second inside the first one's loop), the settings dialog,
// the message of its search over it, the file dialog and the About box. The
// window runs in its own loop (as the program's main runs it) and the signal
// comes through QuitSignals, wired to the window as the program wires it; the
// boxes are real Qt boxes. Each run must end every box and the window, open no
// box more, stop the engine (ovrix_download_stop, ovrix_engine_unregister_cb,
// ovrix_engine_exit, as the recording engine in front of the real one writes
// them), end the start-up scan's archiver (it hangs on a FIFO package) and
// remove its temporary folder, and start or save nothing. While the settings
// dialog is open, Config.ini loses atFallback, so that code going on after it
// as after an answer would open a message.
//
// Runs under umockdev-wrapper in an empty testbed: the engine and the
// settings' search see no device. $OVRIX_LIBRARY names the engine,
// $RECORDING_ENGINE the recording engine.
#include "devsim/devsim.h"
#include "main_dialog.h"
#include "quit_signals.h"
#include "settings_dialog.h"
#include "station_support.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <vector>

namespace {

const QString STARTUP_MESSAGE = QStringLiteral("Read atFallback config file fail!");
const QString NOT_FOUND_MESSAGE = QStringLiteral("Can not find device, please checking!  try again!");
constexpr int ENDING_MS = 5000;

// The archivers (7z) that this process started and that still run.
QList<int> running_archivers()
{
    QList<int> found;
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        int pid = name.toInt(&number);
        QFile file(QStringLiteral("/proc/%1/stat").arg(name));
        if (!number || !file.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state ppid ...", the name in brackets may hold blanks.
        QByteArray stat = file.readAll();
        qsizetype open = stat.indexOf('(');
        qsizetype close = stat.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        QList<QByteArray> rest = stat.mid(close + 2).split(' ');
        if (rest.size() >= 2 && rest[0] != "Z" && rest[1].toInt() == getpid() && stat.mid(open + 1, close - open - 1) == "7z")
            found.append(pid);
    }
    return found;
}

// Every window shown but the station's own.
QList<QWidget*> open_boxes(const QWidget* window)
{
    QList<QWidget*> boxes;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget != window && widget->isVisible())
            boxes.append(widget);
    return boxes;
}

QString describe(const QWidget* widget)
{
    QString text = QString::fromLatin1(widget->metaObject()->className()) + " \"" + widget->windowTitle() + "\"";
    if (const auto* box = qobject_cast<const QMessageBox*>(widget))
        text += " (" + box->text() + ")";
    return text;
}

QString describe(const QList<QWidget*>& widgets)
{
    QStringList texts;
    for (const QWidget* widget : widgets)
        texts.append(describe(widget));
    return texts.join(QStringLiteral(", "));
}

// Notes every window shown while `noting` is set.
class ShowWatch : public QObject {
public:
    ShowWatch() { qApp->installEventFilter(this); }
    ~ShowWatch() override { qApp->removeEventFilter(this); }
    bool noting = false;
    QStringList shown;

protected:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        auto* widget = qobject_cast<QWidget*>(object);
        if (noting && event->type() == QEvent::Show && widget && widget->isWindow())
            shown.append(describe(widget));
        return false;
    }
};

// Drives a box's loop from outside: each stage waits for its condition and
// then runs its action from a timer of its own (an action may open a box and
// run that box's loop). The last stage's action delivers the signal. Should
// the run not end within ENDING_MS of the signal, every box and the window are
// ended by force, so that the test fails instead of hanging, and `stuck` tells
// what was still open.
struct Stage {
    std::function<bool()> ready;
    std::function<void()> action;
};

class Driver {
public:
    Driver(QWidget* window, std::vector<Stage> stages) : window_(window), stages_(std::move(stages))
    {
        QObject::connect(&poll_, &QTimer::timeout, [this] { poll(); });
        poll_.start(10);
        since_.start();
    }

    bool signalled() const { return signalled_; }
    void mark_signalled() { signalled_ = true, since_.restart(); }
    QString stuck;

private:
    void poll()
    {
        if (next_ < stages_.size() && stages_[next_].ready()) {
            std::function<void()> action = stages_[next_++].action;
            QTimer::singleShot(0, window_, action);
            return;
        }
        if (since_.elapsed() < (signalled_ ? ENDING_MS : 20000) || !stuck.isEmpty())
            return;
        stuck = signalled_ ? QStringLiteral("open %1 ms after the signal: %2").arg(ENDING_MS).arg(describe(open_boxes(nullptr)))
                           : QStringLiteral("stage %1 never came: %2").arg(next_).arg(describe(open_boxes(nullptr)));
        poll_.stop();
        // Innermost first, so that each loop can return.
        while (QWidget* modal = QApplication::activeModalWidget()) {
            if (auto* dialog = qobject_cast<QDialog*>(modal))
                dialog->done(QDialog::Rejected);
            else
                modal->hide();
        }
        for (QWidget* widget : open_boxes(nullptr))
            widget->hide();
    }

    QWidget* window_;
    std::vector<Stage> stages_;
    size_t next_ = 0;
    QTimer poll_;
    QElapsedTimer since_;
    bool signalled_ = false;
};

template <typename T>
T* modal_box()
{
    return qobject_cast<T*>(QApplication::activeModalWidget());
}

int visible_messages(const QString& text)
{
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible() && box->text() == text)
            ++count;
    return count;
}

enum class Box { STARTUP_MESSAGES, SETTINGS, SEARCH_MESSAGE, FILE_DIALOG, ABOUT };

struct Case {
    Box box;
    int signal;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info)
{
    static const char* const boxes[] = {"StartupMessages", "Settings", "SearchMessage", "FileDialog", "About"};
    std::string name = boxes[static_cast<int>(info.param.box)];
    return name + (info.param.signal == SIGTERM ? "Term" : info.param.signal == SIGINT ? "Int" : "Hup");
}

class ModalQuit : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        if (!devsim::Testbed::available())
            GTEST_SKIP() << "needs umockdev-wrapper";
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("RECORDING_ENGINE"));
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("OVRIX_LIBRARY"));
        ASSERT_TRUE(QFile::link(qEnvironmentVariable("RECORDING_ENGINE"), home.file("libovrix.so")));
        calls = home.file("engine-calls.txt");
        qputenv("RECORDING_ENGINE_LOG", QFile::encodeName(calls));
        // The archiver's temporary folder goes where only this test looks.
        saved_tmpdir = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(tmp.path()));
        // The start-up scan's archiver waits on the package: the scan stays under way.
        fifo = home.file("package.zip");
        ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    }

    void TearDown() override
    {
        qunsetenv("RECORDING_ENGINE_LOG");
        if (saved_tmpdir.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", saved_tmpdir);
    }

    QStringList engine_calls() const { return QString::fromUtf8(home.read("engine-calls.txt")).split('\n', Qt::SkipEmptyParts); }
    QStringList temporary_folders() const { return QDir(tmp.path()).entryList({"praxden-*"}, QDir::Dirs); }

    // The program's own environment (real message boxes and file dialog) in the test's folder.
    StationEnvironment environment() const
    {
        StationEnvironment env = default_environment();
        env.home = home.path();
        return env;
    }

    devsim::Testbed bed;
    QTemporaryDir tmp;
    StationHome home;
    QString calls;
    QString fifo;
    QByteArray saved_tmpdir;
};

TEST_P(ModalQuit, SignalEndsTheBoxesAndTheStationAsQuitDoes)
{
    const Case param = GetParam();
    QByteArray settings = "[SETTING]\r\nSoftwarePath=" + QFile::encodeName(fifo) + "\r\nREBOOT=0\r\n";
    if (param.box != Box::STARTUP_MESSAGES)
        settings += "atFallback=0\r\n";
    home.write("Config.ini", settings);
    // As under nohup the signal would stay ignored; the test wants it delivered.
    std::signal(param.signal, SIG_DFL);

    QuitSignals quit_signals;
    MainDialog window(environment());
    QObject::connect(&quit_signals, &QuitSignals::received, &window, &MainDialog::reject);
    ShowWatch watch;
    QStringList archivers_before;
    QStringList folders_before;

    auto visible = [&] { return window.isVisible(); };
    // Without atFallback from now on: what comes after the settings dialog
    // would tell it missing, were it to go on as after an answer.
    auto open_settings = [&] {
        settings.replace("atFallback=0\r\n", "");
        home.write("Config.ini", settings);
        window.findChild<QAction*>(QStringLiteral("setting"))->trigger();
    };
    std::vector<Stage> stages;
    switch (param.box) {
    case Box::STARTUP_MESSAGES:
        stages.push_back({[] { return visible_messages(STARTUP_MESSAGE) == 2; }, {}});
        break;
    case Box::SETTINGS:
        stages.push_back({visible, open_settings});
        stages.push_back({[] { return modal_box<SettingsDialog>() != nullptr; }, {}});
        break;
    case Box::SEARCH_MESSAGE:
        stages.push_back({visible, open_settings});
        stages.push_back({[] { return modal_box<SettingsDialog>() != nullptr; },
                          [] { modal_box<SettingsDialog>()->search_button(1)->click(); }});
        stages.push_back({[] {
                              auto* box = modal_box<QMessageBox>();
                              return box && box->text() == NOT_FOUND_MESSAGE &&
                                     qobject_cast<SettingsDialog*>(box->parentWidget()) && box->parentWidget()->isVisible();
                          },
                          {}});
        break;
    case Box::FILE_DIALOG:
        stages.push_back({visible, [&] { window.findChild<QPushButton*>(QStringLiteral("browse"))->click(); }});
        // Found as the window's child, so that a native dialog (not shown as a widget) is found too.
        stages.push_back({[&] { return window.findChild<QFileDialog*>() != nullptr; }, {}});
        break;
    case Box::ABOUT:
        stages.push_back({visible, [&] { window.findChild<QAction*>(QStringLiteral("about"))->trigger(); }});
        stages.push_back({[] {
                              auto* box = modal_box<QMessageBox>();
                              return box && box->windowTitle() == QStringLiteral("About Praxden");
                          },
                          {}});
        break;
    }
    // With the box up, the scan under way and the engine bound: the signal.
    Driver* driver = nullptr;
    Stage& last = stages.back();
    last.ready = [ready = last.ready, &window, this] {
        return ready() && window.scanning() && !temporary_folders().isEmpty() && !running_archivers().isEmpty() &&
               engine_calls().contains(QStringLiteral("ovrix_engine_register_cb -> 0"));
    };
    last.action = [&] {
        for (int pid : running_archivers())
            archivers_before.append(QString::number(pid));
        folders_before = temporary_folders();
        EXPECT_TRUE(engine_calls().filter(QStringLiteral("ovrix_download_stop")).isEmpty());
        watch.noting = true;
        driver->mark_signalled();
        raise(param.signal);
    };
    Driver drive(&window, std::move(stages));
    driver = &drive;

    window.exec();
    QStringList engine = engine_calls();
    // What the window's end left posted runs now: a box it opened, or a call
    // to the engine, would be caught.
    pump_events(200);

    EXPECT_TRUE(drive.stuck.isEmpty()) << drive.stuck.toStdString();
    EXPECT_TRUE(drive.signalled());
    EXPECT_TRUE(watch.shown.isEmpty()) << "shown after the signal: " << watch.shown.join(", ").toStdString();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(open_boxes(&window).isEmpty()) << describe(open_boxes(&window)).toStdString();
    // The scan ended: its archiver and its folder.
    EXPECT_EQ(archivers_before.size(), 1);
    EXPECT_EQ(folders_before.size(), 1);
    EXPECT_FALSE(window.scanning());
    EXPECT_TRUE(wait_until([] { return running_archivers().isEmpty(); }, 2000));
    EXPECT_TRUE(temporary_folders().isEmpty()) << temporary_folders().join(", ").toStdString();
    // The engine stopped as Quit stops it, called for nothing after; nothing started or saved.
    EXPECT_TRUE(engine.mid(std::max<qsizetype>(engine.size() - 3, 0)) ==
                QStringList({"ovrix_download_stop -> 0", "ovrix_engine_unregister_cb", "ovrix_engine_exit -> 0"}))
        << engine.join('\n').toStdString();
    EXPECT_EQ(engine.filter(QStringLiteral("ovrix_download_stop")).size(), 1);
    EXPECT_TRUE(engine.filter(QStringLiteral("ovrix_download_init")).isEmpty());
    EXPECT_EQ(home.read("Config.ini").toStdString(), settings.toStdString());
    EXPECT_TRUE(engine_calls() == engine) << engine_calls().join('\n').toStdString();
}

std::vector<Case> all_cases()
{
    std::vector<Case> cases;
    for (Box box : {Box::STARTUP_MESSAGES, Box::SETTINGS, Box::SEARCH_MESSAGE, Box::FILE_DIALOG, Box::ABOUT})
        for (int signal : {SIGTERM, SIGINT, SIGHUP})
            cases.push_back({box, signal});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryBoxEverySignal, ModalQuit, ::testing::ValuesIn(all_cases()), case_name);

// OK in the settings dialog, with a key it cannot save: its message is up when
// the window ends. The dialog ends rejected (what it could save is saved, as
// OK had it), and nothing after it acts as if it had been accepted.
TEST(ModalQuitSettings, OkWhoseMessageIsUpEndsRejected)
{
    StationHome home;
    MessageLog messages;
    home.write("Config.ini", "[SETTING]\r\nREBOOT=0\r\natFallback=0\r\n");
    MainDialog window(test_environment(home, messages));
    window.show();
    StationConfig config(home.path());
    SettingsDialog settings(config, default_environment().show_message, &window,
                            [] { return std::vector<FoundPort>{{QStringLiteral("3-9"), QStringLiteral("usb\n9")}}; });
    std::vector<Stage> stages;
    stages.push_back({[&] { return settings.isVisible(); },
                      [&] {
                          settings.search_port(1);
                          settings.accept();
                      }});
    Driver* driver = nullptr;
    stages.push_back({[&] {
                          auto* box = modal_box<QMessageBox>();
                          return box && box->parentWidget() == &settings;
                      },
                      [&] {
                          driver->mark_signalled();
                          window.reject();
                      }});
    Driver drive(&window, std::move(stages));
    driver = &drive;
    int result = settings.exec();
    pump_events(200);
    EXPECT_TRUE(drive.stuck.isEmpty()) << drive.stuck.toStdString();
    EXPECT_EQ(result, QDialog::Rejected);
    EXPECT_FALSE(settings.isVisible());
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(open_boxes(&window).isEmpty()) << describe(open_boxes(&window)).toStdString();
    EXPECT_EQ(config.port(1).toStdString(), "3-9");
}

}  // namespace
