// The main window without an engine beside it: settings, buttons, the package
// selector and the plan scan.
#include "main_dialog.h"
#include "station_support.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QLabel>
#include <QTimer>

namespace {

// The leading comment line and the CRLF endings let the tests check that the file is written back
// unchanged byte for byte.
const QByteArray SETTINGS = "; written on the line\r\n[SETTING]\r\nREBOOT=0\r\natFallback=0\r\n";

class MainDialogTest : public ::testing::Test {
protected:
    // Pumping 50 rounds lets the dialog's start-up work run before the test looks at it.
    std::unique_ptr<MainDialog> open()
    {
        auto dialog = std::make_unique<MainDialog>(test_environment(home, messages));
        dialog->show();
        pump_events(50);
        return dialog;
    }

    // A missing child records a test failure but does not abort; the caller then gets a null
    // pointer.
    template <typename T>
    T* child(MainDialog& dialog, const char* name)
    {
        T* widget = dialog.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    StationHome home;
    MessageLog messages;
};

TEST_F(MainDialogTest, OpensWithTwentySlotsAndWorksWithoutAnEngine)
{
    home.write("Config.ini", SETTINGS);
    auto dialog = open();
    // With no engine library at home, exactly one message is shown, naming the path the dialog
    // expected.
    EXPECT_EQ(messages.texts, QStringList({"Can't Load Library " + home.file("libovrix.so") + "!"}));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral(u"vyl下载工具_v1.1 2025.5.19 1039"));
    PortSlots* slots_view = dialog->port_slots();
    // Ports are numbered 1 to PORT_COUNT; port 0 has no text box, as checked below.
    for (int port = 1; port <= PORT_COUNT; ++port) {
        // Read-only, not disabled: a disabled box draws its text too faint to read.
        EXPECT_TRUE(slots_view->text_box(port)->isEnabled());
        EXPECT_TRUE(slots_view->text_box(port)->isReadOnly());
        // Every bar starts at 0.
        EXPECT_EQ(slots_view->bar(port)->pos(), 0);
    }
    // Ports 1 to 10 stand left of 11 to 20, each column from the top down.
    EXPECT_LT(slots_view->bar(1)->x(), slots_view->bar(11)->x());
    EXPECT_LT(slots_view->bar(1)->y(), slots_view->bar(10)->y());
    EXPECT_EQ(slots_view->bar(1)->y(), slots_view->bar(11)->y());
    EXPECT_EQ(slots_view->text_box(0), nullptr);

    auto* start = child<QPushButton>(*dialog, "startAll");
    auto* back = child<QPushButton>(*dialog, "back");
    auto* setting = child<QAction>(*dialog, "setting");
    EXPECT_TRUE(start->isDefault());
    EXPECT_TRUE(start->isEnabled());
    EXPECT_FALSE(back->isEnabled());
    EXPECT_TRUE(setting->isEnabled());
    EXPECT_EQ(child<QTableWidget>(*dialog, "logList")->rowCount(), 0);

    // Start All still runs a scan with no engine loaded. Afterwards Start All and Setting are off
    // and BACK is on; clicking BACK swaps them back.
    start->click();
    EXPECT_TRUE(wait_until([&] { return !dialog->scanning(); }));
    EXPECT_FALSE(start->isEnabled());
    EXPECT_TRUE(back->isEnabled());
    EXPECT_FALSE(setting->isEnabled());
    back->click();
    EXPECT_TRUE(start->isEnabled());
    EXPECT_FALSE(back->isEnabled());
    EXPECT_TRUE(setting->isEnabled());

    // Closing the dialog must leave Config.ini byte for byte as it was written.
    dialog->reject();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(home.read("Config.ini"), SETTINGS);
}

TEST_F(MainDialogTest, SettingsReachTheDialogAndTheBoxesWriteThem)
{
    struct Case {
        QByteArray file;
        bool boot_continue;
        bool at_fallback;
        int missing_messages;
    } cases[] = {
        {"[SETTING]\r\nREBOOT=0\r\natFallback=0\r\n", false, false, 0},
        {"[SETTING]\r\nREBOOT = 7\r\natFallback=1\r\n", true, true, 0},
        {"[SETTING]\r\natFallback=1\r\n", false, true, 2},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh file and an empty message list, so the message count
        // belongs to that case alone.
        home.write("Config.ini", c.file);
        messages.texts.clear();
        auto dialog = open();
        // "REBOOT = 7", with spaces, still counts as checked. With no REBOOT line the box is
        // unchecked and the missing-setting message appears twice.
        EXPECT_EQ(child<QCheckBox>(*dialog, "bootContinue")->isChecked(), c.boot_continue) << c.file.constData();
        EXPECT_EQ(child<QCheckBox>(*dialog, "atFallback")->isChecked(), c.at_fallback) << c.file.constData();
        // Applied at start-up and once more right after.
        EXPECT_EQ(messages.count("Read Auto ReBoot config file fail!"), c.missing_messages);
    }

    // The path holds a comma and a space, and must be read in full as one value.
    home.write("Config.ini", "; comment\r\n[SETTING]\r\nSoftwarePath=/pkgs/a,b c.zip\r\nREBOOT=0\r\natFallback=0\r\n");
    auto dialog = open();
    EXPECT_EQ(child<QLineEdit>(*dialog, "softwarePath")->text(), "/pkgs/a,b c.zip");
    // The click rewrites only the atFallback value, keeping the comment line, the path and the
    // CRLF endings.
    child<QCheckBox>(*dialog, "atFallback")->click();
    EXPECT_EQ(home.read("Config.ini"),
              "; comment\r\n[SETTING]\r\nSoftwarePath=/pkgs/a,b c.zip\r\nREBOOT=0\r\natFallback=1\r\n");
    child<QCheckBox>(*dialog, "bootContinue")->click();
    EXPECT_TRUE(home.read("Config.ini").contains("\r\nREBOOT=1\r\n"));
}

// An empty objversion accepts any file. "pkgA" against pkga.zip is refused, so the match is
// case-sensitive.
TEST_F(MainDialogTest, PackageSelectorKeepsOnlyTheVersionAsked)
{
    struct Case {
        QByteArray obj_version;
        QString chosen;
        QString stored;
        bool rejected;
    } cases[] = {
        {"", "/pkgs/any.zip", "/pkgs/any.zip", false},
        {"pkgA", "/pkgs/pkgA.zip", "/pkgs/pkgA.zip", false},
        {"pkgA", "/pkgs/pkga.zip", "", true},
        {"v1.2", "/pkgs/v1.2.zip", "/pkgs/v1.2.zip", false},
    };
    const QString mismatch = "Upgrade software does not match, please select the correct version.";
    for (const Case& c : cases) {
        // The settings start with /old.zip stored, so a rejected choice must also clear the old
        // path.
        home.write("Config.ini", SETTINGS + "SoftwarePath=/old.zip\r\n");
        home.write("Res/custom.ini", "[SETTING]\r\nobjversion=" + c.obj_version + "\r\n");
        StationEnvironment env = test_environment(home, messages);
        env.choose_package = [&](QWidget*) { return c.chosen; };
        messages.texts.clear();
        MainDialog dialog(env);
        pump_events(20);
        child<QPushButton>(dialog, "browse")->click();
        pump_events(20);
        // On rejection the stored path becomes empty while the line edit still shows the chosen
        // file.
        EXPECT_EQ(StationConfig(home.path()).software_path(), c.stored) << c.chosen.toStdString();
        EXPECT_EQ(child<QLineEdit>(dialog, "softwarePath")->text(), c.chosen);
        EXPECT_EQ(messages.count(mismatch), c.rejected ? 1 : 0);
    }
}

// A one-command plan that erases factory in the given group, so the group read back tells which
// package's plan was scanned.
QJsonArray factory_plan(const char* group)
{
    return {QJsonObject{{"command", "erase"}, {"partition", "factory"}, {"group", group}}};
}

TEST_F(MainDialogTest, StartAllUsesThePlanOfThePackageItStarts)
{
    QString first = home.file("first.zip");
    QString second = home.file("second.zip");
    ASSERT_TRUE(make_package({{"entries", QJsonArray{QJsonObject{{"name", "download.json"}, {"json", factory_plan("2")}}}}}, first));
    ASSERT_TRUE(make_package({{"entries", QJsonArray{QJsonObject{{"name", "download.json"}, {"json", factory_plan("9")}}}}}, second));
    home.write("Config.ini", SETTINGS + "SoftwarePath=" + first.toUtf8() + "\r\n");
    auto dialog = open();
    // The scan at start-up reads the configured package, first.zip, whose factory group is 2.
    ASSERT_TRUE(wait_until([&] { return !dialog->scanning(); }));
    EXPECT_TRUE(dialog->factory_groups().known);
    EXPECT_EQ(dialog->factory_groups().groups, QStringList({"2"}));

    // Another package chosen after start-up: Start All reads its plan.
    StationConfig(home.path()).set_software_path(second);
    // The path is changed only in the config, so the 9 read back proves Start All scans again
    // rather than reusing the start-up result.
    child<QPushButton>(*dialog, "startAll")->click();
    ASSERT_TRUE(wait_until([&] { return !dialog->scanning(); }));
    EXPECT_EQ(dialog->factory_groups().groups, QStringList({"9"}));

    // A package whose plan cannot be read leaves no groups of the one before.
    child<QPushButton>(*dialog, "back")->click();
    // The file is plain text, so 7z fails with exit code 2 and that text is passed into the
    // message.
    home.write("broken.zip", "not a zip");
    StationConfig(home.path()).set_software_path(home.file("broken.zip"));
    messages.texts.clear();
    child<QPushButton>(*dialog, "startAll")->click();
    ASSERT_TRUE(wait_until([&] { return !dialog->scanning(); }));
    pump_events(20);
    EXPECT_TRUE(dialog->factory_groups().groups.isEmpty());
    EXPECT_EQ(messages.texts, QStringList({"The download plan of " + home.file("broken.zip") +
                                           " cannot be read: the archiver failed with exit code 2: Cannot open "
                                           "the file as [zip] archive; Is not archive."}));
}

// The archiver script sleeps 30 s against a 1.5 s limit, so the scan must end by timing out.
TEST_F(MainDialogTest, WindowAnswersWhileTheArchiverHangs)
{
    home.write("Config.ini", SETTINGS + "SoftwarePath=" + home.file("slow.zip").toUtf8() + "\r\n");
    home.write("slow.zip", "package");
    StationEnvironment env = test_environment(home, messages);
    env.archiver = home.file("slow7z");
    env.archiver_timeout_ms = 1500;
    write_script(env.archiver, "exec sleep 30\n");
    MainDialog dialog(env);
    dialog.show();
    // The ticker counts event-loop turns every 20 ms; more than 20 ticks means the loop kept
    // running for at least 400 ms of the wait.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(20);
    ASSERT_TRUE(dialog.scanning());
    // Input reaches the window meanwhile: BACK is not there yet, Start All is.
    child<QCheckBox>(dialog, "bootContinue")->click();
    // The click writes Config.ini while the scan is still in progress.
    EXPECT_TRUE(home.read("Config.ini").contains("REBOOT=1"));
    ASSERT_TRUE(wait_until([&] { return !dialog.scanning(); }));
    EXPECT_GT(ticks, 20);
    pump_events(20);
    // The 1500 ms limit is reported in seconds, as 1.5 s.
    EXPECT_EQ(messages.texts.last(),
              "The download plan of " + home.file("slow.zip") + " cannot be read: the archiver did not finish within 1.5 s.");
}

}  // namespace
