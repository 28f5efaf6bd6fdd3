// The station against the real engine and simulated boards (under
// umockdev-wrapper): slots learn their devices, bars move and show each
// device's end, and the station stops cleanly in the middle of a download.
#include "devsim/board.h"
#include "main_dialog.h"
#include "paced_port.h"
#include "settings_dialog.h"
#include "station_support.h"
#include "support/line_names.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QProcess>
#include <QSet>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Each test gets its own StationHome with a linked engine, a copy of the suite's package under an
// awkward name and a Config.ini of known bytes; helpers open MainDialog, plug simulated boards
// into the devsim::Testbed and read each slot's text, bar and colour.
class StationDeviceTest : public ::testing::Test {
protected:
    // The package the engine generates from the sample tree, once for the suite.
    static void SetUpTestSuite()
    {
        // Without umockdev-wrapper nothing is generated, and SetUp then skips every test, so the
        // null `generated` is never read.
        if (!devsim::Testbed::available())
            return;
        // Held by a static so the package is built once and outlives each test; TearDownTestSuite
        // releases it.
        generated = std::make_unique<QTemporaryDir>();
        QString error;
        // SetUp only checks `generation_error.isEmpty()`, so a failure that reports an empty error
        // still needs a non-empty text, hence the "no package" fallback.
        if (!make_sample_package(generated->filePath("release.zip"), error))
            generation_error = error.isEmpty() ? QStringLiteral("no package") : error;
    }
    static void TearDownTestSuite() { generated.reset(); }

    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp, so no package is copied and TearDown finds no boards to
        // unplug.
        if (!devsim::Testbed::available())
            GTEST_SKIP() << "needs umockdev-wrapper";
        // When the suite's package could not be made, each test stops here with the generator's
        // reason.
        ASSERT_TRUE(generation_error.isEmpty()) << generation_error.toStdString();
        home.link_engine();
        // A name that must reach the engine and the archiver as it is.
        package = home.file("-pkg \"q\" ,x.zip");
        // A copy per test, so a test that edits or replaces its package never touches the shared
        // one.
        ASSERT_TRUE(QFile::copy(generated->filePath("release.zip"), package));
        // Kept as the exact bytes written, with CRLF endings, the leading comment and the Unknown
        // key; tests compare Config.ini against it to prove the station only appends an [INFO]
        // section.
        settings = "; station settings\r\n[SETTING]\r\nREBOOT=0\r\natFallback=0\r\nSoftwarePath=" +
                   package.toUtf8() + "\r\nUnknown=kept\r\n";
        home.write("Config.ini", settings);
    }

    void TearDown() override
    {
        // The dialog goes first, so the station has stopped before its boards are unplugged.
        dialog.reset();
        // Boards already removed by unplug_all are not in the map any more, so none is unplugged
        // twice.
        for (auto& [location, board] : boards)
            bed.unplug(*board);
    }

    // `adjust` may change the environment, such as the archiver and its timeout, before MainDialog
    // is built from it.
    void open(const std::function<void(StationEnvironment&)>& adjust = {})
    {
        StationEnvironment env = test_environment(home, messages);
        if (adjust)
            adjust(env);
        dialog = std::make_unique<MainDialog>(env);
        dialog->show();
        pump_events(50);
    }

    // Opened, with the start-up scan and its messages over.
    void open_quietly(const std::function<void(StationEnvironment&)>& adjust = {})
    {
        open(adjust);
        // The start-up scan can post messages; waiting for it to end before clearing keeps them
        // out of the test's own checks.
        ASSERT_TRUE(wait_until([&] { return !dialog->scanning(); }));
        pump_events(20);
        messages.texts.clear();
    }

    // Start All, BACK and the settings menu as they are before a start.
    void expect_ready_to_start()
    {
        // Start All usable, BACK not, and the "setting" action enabled.
        EXPECT_TRUE(button("startAll")->isEnabled());
        EXPECT_FALSE(button("back")->isEnabled());
        EXPECT_TRUE(dialog->findChild<QAction*>("setting")->isEnabled());
    }

    void start_all()
    {
        // An ASSERT failing inside this void helper only returns from the helper; the calling test
        // goes on.
        button("startAll")->click();
        ASSERT_TRUE(wait_until([&] { return !dialog->scanning(); }));
    }

    // findChild gives nullptr when no child has that object name, and callers use the result at
    // once.
    QPushButton* button(const char* name) { return dialog->findChild<QPushButton*>(QString::fromLatin1(name)); }

    std::shared_ptr<devsim::Board> plug(const std::string& location,
                                        const std::function<void(devsim::Board&)>& configure = {})
    {
        // Every board answers the fastboot variable "product" with "demo"; `configure` runs after
        // that, so it may override it, and before `bed.plug`, so the testbed only ever sees the
        // finished board.
        auto board = std::make_shared<devsim::Board>();
        board->fastboot().set_var("product", "demo");
        if (configure)
            configure(*board);
        devsim::UsbPort port;
        port.location = location;
        bed.plug(board, port);
        // One board per location: plugging a location again replaces the entry, and only the newer
        // board is unplugged by TearDown or unplug_all.
        boards[location] = board;
        return board;
    }

    std::shared_ptr<devsim::Board> plug_paced(const std::string& location, int pause_ms)
    {
        // `pause_ms` is captured by reference, which holds because plug runs the lambda before
        // plug_paced returns.
        return plug(location, [&](devsim::Board& board) {
            // The PacedPort stays owned by paced_ports for the fixture's life, since the board is
            // only given a raw pointer to it.
            paced_ports.push_back(std::make_unique<PacedPort>(board.fastboot(), pause_ms));
            board.set_port(paced_ports.back().get());
        });
    }

    void unplug_all()
    {
        for (auto& [location, board] : boards)
            bed.unplug(*board);
        boards.clear();
    }

    // Slots are numbered from 1, as PortSlots takes them.
    QString text(int port) const { return dialog->port_slots()->text_box(port)->text(); }
    int bar(int port) const { return dialog->port_slots()->bar(port)->pos(); }
    QColor color(int port) const { return dialog->port_slots()->bar(port)->bar_color(); }
    // Both parts are needed: a slot can already read "SUCCEEDED\n" while its bar is still at 97.
    bool succeeded(int port) const { return text(port) == "SUCCEEDED\n" && bar(port) == 100; }
    // Strictly between 0 and 100, so a slot that has not begun or has finished does not count.
    bool running(int port) const { return bar(port) > 0 && bar(port) < 100; }

    // Slots 1 to 6 as "port:text/bar[tooltip]", for failure messages.
    std::string states() const
    {
        std::string out;
        for (int port = 1; port <= 6; ++port)
            out += std::to_string(port) + ":" + text(port).trimmed().toStdString() + "/" + std::to_string(bar(port)) +
                   "[" + dialog->port_slots()->text_box(port)->toolTip().toStdString() + "] ";
        return out;
    }
    bool all_succeeded(std::initializer_list<int> ports) const
    {
        return std::all_of(ports.begin(), ports.end(), [this](int port) { return succeeded(port); });
    }
    bool all_running(std::initializer_list<int> ports) const
    {
        return std::all_of(ports.begin(), ports.end(), [this](int port) { return running(port); });
    }

    // What each board ended with: its partitions as flashed, the plan's own
    // erase done and no factory erase.
    void expect_flashed(const devsim::Board& board)
    {
        // fastboot() is only reached through a non-const Board; the checks below only read.
        auto& device = const_cast<devsim::Board&>(board).fastboot();
        // Each partition flashed exactly once; "env" erased once and neither factory partition
        // erased.
        for (const char* partition : {"bootloader", "system", "data"})
            EXPECT_EQ(device.partitions().count(partition), 1u) << partition;
        EXPECT_EQ(device.erased().count("env"), 1u);
        EXPECT_EQ(device.erased().count("factory"), 0u);
        EXPECT_EQ(device.erased().count("factory_a"), 0u);
    }

    // Static inline members, shared by every test in the suite.
    static inline std::unique_ptr<QTemporaryDir> generated;
    static inline QString generation_error;
    StationHome home;
    MessageLog messages;
    QString package;
    QByteArray settings;
    // Declared before `boards` and `dialog`, so the testbed is destroyed after both.
    devsim::Testbed bed;
    std::map<std::string, std::shared_ptr<devsim::Board>> boards;
    std::vector<std::unique_ptr<PacedPort>> paced_ports;
    std::unique_ptr<MainDialog> dialog;
};

TEST_F(StationDeviceTest, SlotsLearnDevicesInArrivalOrderAndKeepThemAfterARestart)
{
    open();
    start_all();
    // Arrival order differs from location order: slots go by arrival, so 3-3 gets slot 1, 3-1 slot
    // 2 and 3-2 slot 3.
    const char* arrivals[] = {"3-3", "3-1", "3-2"};
    for (int i = 0; i < 3; ++i) {
        plug(arrivals[i]);
        // Each board is learned before the next is plugged, which fixes the arrival order.
        ASSERT_TRUE(wait_until([&] { return dialog->port_table().locations().size() == i + 1; })) << arrivals[i];
    }
    ASSERT_TRUE(wait_until([&] { return all_succeeded({1, 2, 3}); }, 60000))
        << text(1).toStdString() << text(2).toStdString() << text(3).toStdString();
    for (int port : {1, 2, 3})
        EXPECT_EQ(color(port), SUCCESS_COLOR);
    for (const auto& [location, board] : boards)
        expect_flashed(*board);
    EXPECT_EQ(dialog->factory_groups().groups, QStringList({"7", "8"}));
    // The original bytes followed by a new [INFO] section, one CRLF line per slot in arrival
    // order.
    EXPECT_EQ(home.read("Config.ini"), settings + "[INFO]\r\nPORT1=3-3\r\nPORT2=3-1\r\nPORT3=3-2\r\n");
    EXPECT_TRUE(messages.texts.isEmpty()) << messages.texts.join('|').toStdString();

    // Started again, the station keeps each slot's device, in whatever order
    // they come, and gives a new one the next slot.
    dialog.reset();
    // The boards are unplugged after the old dialog is gone, so the new station sees each one
    // arrive.
    unplug_all();
    open();
    start_all();
    // Location and expected slot: the three known locations keep slots 1 to 3 in any order, and
    // 3-4 is new, so it gets slot 4.
    const std::pair<const char*, int> second[] = {{"3-2", 3}, {"3-4", 4}, {"3-3", 1}, {"3-1", 2}};
    for (const auto& [location, port] : second) {
        plug(location);
        // `port = port` copies the structured binding, which a C++17 lambda cannot capture
        // directly.
        ASSERT_TRUE(wait_until([&, port = port] { return !text(port).isEmpty(); })) << location;
    }
    ASSERT_TRUE(wait_until([&] { return all_succeeded({1, 2, 3, 4}); }, 60000));
    // The table keeps the first run's order, whatever order the boards came back in.
    EXPECT_EQ(dialog->port_table().locations(), QStringList({"3-3", "3-1", "3-2", "3-4"}));
    // Only PORT4 is new in this run.
    EXPECT_TRUE(home.read("Config.ini").endsWith("PORT3=3-2\r\nPORT4=3-4\r\n"));
}

TEST_F(StationDeviceTest, FailuresShowWithTheirReason)
{
    open();
    start_all();
    // This board answers "flash:system" with a failure carrying "disk error".
    plug("3-1", [](devsim::Board& b) { b.fastboot().fail_command("flash:system", "disk error"); });
    ASSERT_TRUE(wait_until([&] { return text(1) == "FAILED\n"; }, 60000)) << text(1).toStdString();
    // Failing at the very end, with all of its progress reported.
    plug("3-2", [](devsim::Board& b) { b.fastboot().reply_with("complete", {"PROG100", "FAILfinal check failed"}); });
    // This board reports PROG100 before it fails its "complete" command.
    ASSERT_TRUE(wait_until([&] { return text(2) == "FAILED\n"; }, 60000)) << text(2).toStdString();
    plug("3-3");
    ASSERT_TRUE(wait_until([&] { return succeeded(3); }, 60000));

    // Each failed slot's tooltip carries the reason its board gave.
    EXPECT_TRUE(dialog->port_slots()->text_box(1)->toolTip().contains("disk error"))
        << dialog->port_slots()->text_box(1)->toolTip().toStdString();
    EXPECT_TRUE(dialog->port_slots()->text_box(2)->toolTip().contains("final check failed"))
        << dialog->port_slots()->text_box(2)->toolTip().toStdString();
    // Even after PROG100 a failure keeps the bar below 100 and off the success colour.
    EXPECT_NE(color(2), SUCCESS_COLOR);
    EXPECT_LT(bar(2), 100);
    EXPECT_EQ(color(3), SUCCESS_COLOR);
}

TEST_F(StationDeviceTest, BackAndQuitDuringRunningDownloadsStopCleanly)
{
    open();
    start_all();
    // Each board pauses 100 between exchanges, so the downloads are still going when BACK is
    // clicked.
    for (const char* location : {"3-1", "3-2", "3-3"})
        plug_paced(location, 100);
    ASSERT_TRUE(wait_until([&] { return all_running({1, 2, 3}); }, 60000));
    QByteArray learned = home.read("Config.ini");
    // The three locations are already saved while the downloads run.
    EXPECT_TRUE(learned.endsWith("PORT1=3-1\r\nPORT2=3-2\r\nPORT3=3-3\r\n")) << learned.constData();

    button("back")->click();
    // These are checked right after the click, without waiting for the runs to end.
    EXPECT_TRUE(button("startAll")->isEnabled());
    EXPECT_FALSE(button("back")->isEnabled());
    // The runs end; none of them as a success.
    ASSERT_TRUE(wait_until([&] { return text(1) != "DOWNLOAD...\n" || !running(1); }, 30000));
    pump_events(500);
    for (int port : {1, 2, 3})
        EXPECT_FALSE(succeeded(port)) << port;
    // Stopping changes nothing in Config.ini.
    EXPECT_EQ(home.read("Config.ini"), learned);

    // Started again, then quit while the boards download.
    unplug_all();
    // The same dialog starts again, with the boards unplugged first so they arrive anew.
    start_all();
    for (const char* location : {"3-1", "3-2", "3-3"})
        plug_paced(location, 100);
    ASSERT_TRUE(wait_until([&] { return all_running({1, 2, 3}); }, 60000));
    button("quit")->click();
    // Quit hides the window at once, while the boards are still downloading.
    EXPECT_FALSE(dialog->isVisible());
    pump_events(300);
    EXPECT_EQ(home.read("Config.ini"), learned);
    // The dialog is destroyed here while downloads may still be under way.
    dialog.reset();
}

TEST_F(StationDeviceTest, PackageThatDoesNotLoadLeavesTheButtonsUsable)
{
    // A plan the station reads, in a package without the rest of a release.
    QString broken = home.file("broken.zip");
    // The only entry is a download.json whose plan is an empty array.
    ASSERT_TRUE(make_package({{"entries", QJsonArray{QJsonObject{{"name", "download.json"}, {"json", QJsonArray()}}}}},
                             broken));
    // Written before `open`, so the station reads this path at start-up.
    StationConfig(home.path()).set_software_path(broken);
    open_quietly();
    start_all();
    // The engine's reason, from its own log lines, is in the message.
    const QString refused = "The release package " + broken + " could not be loaded:\n";
    ASSERT_TRUE(wait_until([&] { return !messages.texts.isEmpty(); }));
    ASSERT_EQ(messages.texts.size(), 1) << messages.texts.join('|').toStdString();
    EXPECT_TRUE(messages.texts[0].startsWith(refused)) << messages.texts[0].toStdString();
    // One of those lines names partition.bin.
    EXPECT_TRUE(a_line_names(messages.texts[0].mid(refused.size()).toStdString(), {"partition.bin"}))
        << messages.texts[0].toStdString();
    expect_ready_to_start();
}

// A copy of `package` whose plan begins with `prefix`.
bool copy_with_plan_prefix(const QString& package, const QString& copy, const QString& prefix)
{
    // Every entry is copied unchanged except download.json, which gets `prefix` put before its
    // bytes, so the plan no longer parses.
    QProcess python;
    python.start("/usr/bin/python3", {"-c", R"(import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as old, zipfile.ZipFile(sys.argv[2], "w") as new:
    for entry in old.infolist():
        data = old.read(entry)
        if entry.filename == "download.json":
            data = sys.argv[3].encode() + data
        new.writestr(entry, data)
)", package, copy, prefix});
    // True only when Python exits normally with code 0 within 30 s; if /usr/bin/python3 cannot
    // start, waitForFinished returns false.
    return python.waitForFinished(30000) && python.exitStatus() == QProcess::NormalExit && python.exitCode() == 0;
}

// Without the plan's groups the engine would erase the factory partitions:
// the station starts nothing and stays ready for another start.
TEST_F(StationDeviceTest, PlanThatCannotBeReadStartsNoDownload)
{
    QString unreadable = home.file("unreadable.zip");
    ASSERT_TRUE(copy_with_plan_prefix(package, unreadable, "not a plan "));
    // failing-7z exits with 2 and slow-7z sleeps 30 s, far past the 300 ms its case allows; no-7z
    // is never written, so that archiver is missing.
    write_script(home.file("failing-7z"), "exit 2\n");
    write_script(home.file("slow-7z"), "exec sleep 30\n");
    struct Case {
        const char* name;
        QString archiver;
        int timeout_ms;
        QString package;
    };
    const Case cases[] = {
        {"archiver missing", home.file("no-7z"), 10000, package},
        {"archiver fails", home.file("failing-7z"), 10000, package},
        {"archiver times out", home.file("slow-7z"), 300, package},
        {"plan that does not parse", "/usr/bin/7z", 10000, unreadable},
    };
    // Each case sets its package, opens a new dialog with its own archiver and timeout, and
    // destroys it before the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StationConfig(home.path()).set_software_path(c.package);
        open_quietly([&](StationEnvironment& env) {
            env.archiver = c.archiver;
            env.archiver_timeout_ms = c.timeout_ms;
        });
        start_all();
        pump_events(20);
        // Exactly one message, the unread plan, and no other.
        ASSERT_EQ(messages.texts.size(), 1) << messages.texts.join('|').toStdString();
        EXPECT_TRUE(messages.texts[0].startsWith("The download plan of " + c.package + " cannot be read: "))
            << messages.texts[0].toStdString();
        expect_ready_to_start();
        // A board plugged after the refusal gets no command, no erase and no slot text, even after
        // 2000 pumped events.
        auto board = plug("3-1");
        pump_events(2000);
        EXPECT_EQ(board->fastboot().commands(), std::vector<std::string>());
        EXPECT_EQ(board->fastboot().erased(), std::set<std::string>());
        EXPECT_EQ(text(1), "");
        dialog.reset();
        unplug_all();
    }
}

// The engine refuses the first package and takes the second: the refusal is
// told, and the station, with its engine, goes on working.
TEST_F(StationDeviceTest, RefusedPackageIsToldAndTheNextStartAllDownloads)
{
    // The home's engine link is replaced by the library named in REFUSING_ENGINE.
    QFile::remove(home.file("libovrix.so"));
    ASSERT_TRUE(QFile::link(qEnvironmentVariable("REFUSING_ENGINE"), home.file("libovrix.so")));
    open_quietly();
    start_all();
    ASSERT_TRUE(wait_until([&] { return !messages.texts.isEmpty(); }));
    // The only message names the package and the value ovrix_download_init returned.
    EXPECT_EQ(messages.texts,
              QStringList({"The engine refused the release package " + package + ": ovrix_download_init returned -1."}));
    expect_ready_to_start();

    // The second Start All, with the same engine and package, downloads.
    start_all();
    auto board = plug("3-1");
    ASSERT_TRUE(wait_until([&] { return succeeded(1); }, 60000)) << states();
    expect_flashed(*board);
    // Still the one message from the first start.
    EXPECT_EQ(messages.texts.size(), 1) << messages.texts.join('|').toStdString();
}

// Every second pixel in each direction is read, a quarter of them: an 800×600 image gives 400×300
// = 120000 reads.
int colours_in(const QImage& image)
{
    QSet<QRgb> seen;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            seen.insert(image.pixel(x, y));
    return static_cast<int>(seen.size());
}

// Counts every pixel that equals `color` exactly.
int pixels_of(const QImage& image, const QColor& color)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += image.pixelColor(x, y) == color ? 1 : 0;
    return n;
}

TEST_F(StationDeviceTest, ScreenshotOfARunIsNotBlank)
{
    open();
    start_all();
    for (const char* location : {"3-1", "3-2", "3-3", "3-4", "3-5", "3-6"})
        plug_paced(location, 40);
    // All six bars between 20 and 99, so the screenshot shows every slot part-filled.
    auto well_under_way = [&] {
        for (int port = 1; port <= 6; ++port)
            if (bar(port) < 20 || bar(port) >= 100)
                return false;
        return true;
    };
    ASSERT_TRUE(wait_until(well_under_way, 60000)) << states();
    // STATION_OUTPUT_DIR if set, else the system's temporary folder.
    QString folder = qEnvironmentVariable("STATION_OUTPUT_DIR", QDir::tempPath());
    QImage during = dialog->grab().toImage();
    ASSERT_TRUE(during.save(folder + "/praxden-run.png"));
    EXPECT_GT(colours_in(during), 20);
    // The threshold 6 * 20 * 300 / 5 comes to 7200 pixels of the highlight colour.
    EXPECT_GT(pixels_of(during, dialog->port_slots()->highlight()), 6 * 20 * 300 / 5);

    ASSERT_TRUE(wait_until([&] { return all_succeeded({1, 2, 3, 4, 5, 6}); }, 60000));
    QImage done = dialog->grab().toImage();
    ASSERT_TRUE(done.save(folder + "/praxden-done.png"));
    // 6 * 200 * 10 comes to 12000 pixels of the success colour.
    EXPECT_GT(pixels_of(done, SUCCESS_COLOR), 6 * 200 * 10);
}

TEST_F(StationDeviceTest, SettingsSearchFindsTheDownloadDevice)
{
    open();
    StationConfig config(home.path());
    // Built without a port list, the search here sees what is plugged into `bed`.
    SettingsDialog settings_dialog(config, [&](QWidget*, const QString& t) { messages.texts.append(t); });
    // Drops whatever `open` posted, so the counts below are the search's alone.
    messages.texts.clear();
    settings_dialog.search_port(2);
    EXPECT_EQ(messages.texts, QStringList({"Can not find device, please checking!  try again!"}));
    devsim::UsbPort other;
    other.location = "2-9";
    other.vendor_id = 0x1234;
    other.interface_name = "Some Modem";
    // A device with another vendor id and description: the search adds a second message and takes
    // nothing.
    auto modem = bed.plug<devsim::Device>(other);
    settings_dialog.search_port(2);
    EXPECT_EQ(messages.texts.size(), 2);
    plug("3-5");
    // The board is found with no new message.
    settings_dialog.search_port(2);
    EXPECT_EQ(messages.texts.size(), 2);
    EXPECT_EQ(settings_dialog.location_edit(2)->text(), "3-5");
    EXPECT_FALSE(settings_dialog.path_edit(2)->text().isEmpty());
    // OK writes PORT and USB_ADDR for every slot up to PORT_COUNT, each between CRLFs; only PORT2
    // has a value, and the original bytes stay at the start.
    settings_dialog.accept();
    QByteArray file = home.read("Config.ini");
    for (int n = 1; n <= PORT_COUNT; ++n) {
        EXPECT_TRUE(file.contains("\r\nPORT" + QByteArray::number(n) + "=" + (n == 2 ? "3-5" : "") + "\r\n")) << n;
        EXPECT_TRUE(file.contains("\r\nUSB_ADDR" + QByteArray::number(n) + "=")) << n;
    }
    EXPECT_TRUE(file.startsWith(settings));
    bed.unplug(*modem);
}

// A boot port is what the engine takes as one: its ids, and a description of
// exactly "Zaph Usb Boot Port" (from the interface, else the product) or none.
TEST_F(StationDeviceTest, SettingsSearchFindsBootPortsByTheirIdsAndDescription)
{
    struct Case {
        const char* name;
        int product_id;
        const char* interface_name;
        const char* product_name;
        bool found;
    };
    // Each case opens a new dialog with one device at 4-2 and searches slot 3: found means slot 3
    // shows 4-2 and no message; otherwise the field stays empty and one message is posted.
    const Case cases[] = {
        {"no description", 0x3017, "", "", true},
        {"described by its product", 0x3004, "", "Zaph Usb Boot Port", true},
        {"interface before product", 0x3017, "Zaph Usb Boot Port", "Other Product", true},
        {"longer description", 0x3017, "Zaph Usb Boot Port 2", "", false},
        {"other product id", 0x1234, "Zaph Usb Boot Port", "", false},
        {"other description", 0x3017, "Zaph Modem", "", false},
    };
    StationConfig config(home.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        messages.texts.clear();
        SettingsDialog settings_dialog(config, [&](QWidget*, const QString& t) { messages.texts.append(t); });
        devsim::UsbPort port;
        port.location = "4-2";
        port.product_id = c.product_id;
        port.interface_name = c.interface_name;
        port.product_name = c.product_name;
        auto device = bed.plug<devsim::Device>(port);
        settings_dialog.search_port(3);
        EXPECT_EQ(settings_dialog.location_edit(3)->text(), c.found ? "4-2" : "");
        EXPECT_EQ(messages.texts.size(), c.found ? 0 : 1);
        bed.unplug(*device);
    }
}

}  // namespace
