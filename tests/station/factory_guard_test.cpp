// The factory guard against the real engine and a simulated board (under
// umockdev-wrapper): however a plan writes its factory commands and their
// groups, the board never gets a factory partition's erase. The station
// either leaves out the groups the engine will run those commands in, or
// starts nothing and says why: no download start reaches the engine (the
// counting engine in front of it tells).
#include "devsim/board.h"
#include "main_dialog.h"
#include "station_support.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

#include <dlfcn.h>

#include <memory>
#include <string>

namespace {

// How often the station called that export ("ovrix_download_init",
// "ovrix_download_start") in this process: the counting engine, loaded once
// whichever path names it, keeps the count.
int engine_calls(const char* name)
{
    static auto calls = [] {
        void* shim = dlopen(qgetenv("COUNTING_ENGINE").constData(), RTLD_NOW | RTLD_LOCAL);
        return shim ? reinterpret_cast<int (*)(const char*)>(dlsym(shim, "engine_shim_calls")) : nullptr;
    }();
    return calls ? calls(name) : -1;
}

// The plan of flash_recipe with its factory commands written as `factory`.
QByteArray plan_text(const QByteArray& factory)
{
    return R"([
   {"command": "progress", "name": "total", "group": "", "value": 131072},
   {"command": "flash", "partition": "boot", "image": "boot.img", "weight": 10, "group": "1"},
   {"command": "flash", "partition": "system", "image": "system.img", "weight": 90, "group": "1"},
   )" + factory + "\n]\n";
}

class FactoryGuardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!devsim::Testbed::available())
            GTEST_SKIP() << "needs umockdev-wrapper";
        ASSERT_TRUE(QFile::link(qEnvironmentVariable("COUNTING_ENGINE"), home.file("libovrix.so")));
        ASSERT_GE(engine_calls("ovrix_download_init"), 0) << "no counting engine at $COUNTING_ENGINE";
        home.write("Config.ini", "[SETTING]\r\nREBOOT=0\r\natFallback=0\r\n");
    }

    void TearDown() override
    {
        dialog.reset();
        if (board)
            bed.unplug(*board);
    }

    // A package of flash_recipe's images and table, with this plan text.
    QString package_with(const QByteArray& plan)
    {
        QString path = home.file("release.zip");
        QJsonObject recipe = flash_recipe(images.path(), 64);
        QJsonArray entries = recipe["entries"].toArray();
        for (qsizetype i = 0; i < entries.size(); ++i)
            if (entries[i].toObject()["name"] == "download.json")
                entries[i] = QJsonObject{{"name", "download.json"}, {"text", QString::fromUtf8(plan)}};
        recipe["entries"] = entries;
        EXPECT_TRUE(make_package(recipe, path));
        return path;
    }

    void start(const QString& package, const QString& archiver = QStringLiteral("/usr/bin/7z"))
    {
        StationConfig(home.path()).set_software_path(package);
        StationEnvironment env = test_environment(home, messages);
        env.archiver = archiver;
        dialog = std::make_unique<MainDialog>(env);
        dialog->show();
        ASSERT_TRUE(wait_until([&] { return !dialog->scanning(); }));
        messages.texts.clear();
        inits_before = engine_calls("ovrix_download_init");
        starts_before = engine_calls("ovrix_download_start");
        dialog->findChild<QPushButton*>("startAll")->click();
        ASSERT_TRUE(wait_until([&] { return !dialog->scanning(); }));
        board = std::make_shared<devsim::Board>();
        board->fastboot().set_var("product", "demo");
        devsim::UsbPort port;
        port.location = "3-1";
        bed.plug(board, port);
    }

    QString slot_text() const { return dialog->port_slots()->text_box(1)->text(); }
    // The inits and the starts the last Start All sent the engine.
    int inits() const { return engine_calls("ovrix_download_init") - inits_before; }
    int starts() const { return engine_calls("ovrix_download_start") - starts_before; }

    StationHome home;
    QTemporaryDir images;
    MessageLog messages;
    devsim::Testbed bed;
    std::shared_ptr<devsim::Board> board;
    std::unique_ptr<MainDialog> dialog;
    int inits_before = 0;
    int starts_before = 0;
};

struct GuardCase {
    const char* what;
    QByteArray factory;  // the plan's factory commands, after command 2
    QStringList groups;  // left out; empty: nothing is started
    QString message;     // what the station says when it starts nothing
};

TEST_F(FactoryGuardTest, FactoryErasesNeverReachTheBoard)
{
    const QByteArray factory_a = R"({"command": "erase", "partition": "factory_a", "group": "8"})";
    auto with_a = [&](const char* factory) { return QByteArray(factory) + ",\n   " + factory_a; };
    // The reader's reason names the command and its member.
    const QString unreadable = QStringLiteral("cannot be read: download.json is not a download plan: command 3: member ");
    const GuardCase cases[] = {
        {"group as text", with_a(R"({"command": "erase", "partition": "factory", "group": "7"})"), {"7", "8"}, {}},
        {"group as an integer", with_a(R"({"command": "erase", "partition": "factory", "group": 7})"), {"7", "8"}, {}},
        {"group 7.0", with_a(R"({"command": "erase", "partition": "factory", "group": 7.0})"), {"7", "8"}, {}},
        {"group 7e0", with_a(R"({"command": "erase", "partition": "factory", "group": 7e0})"), {"7", "8"}, {}},
        {"group -0", with_a(R"({"command": "erase", "partition": "factory", "group": -0})"), {"0", "8"}, {}},
        {"group true", with_a(R"({"command": "erase", "partition": "factory", "group": true})"), {"true", "8"}, {}},
        {"a group with a quote, a backslash and an accent",
         with_a(R"({"command": "erase", "partition": "factory", "group": "a\"b\\c\u00e9"})"),
         {QStringLiteral(u"a\"b\\cé"), "8"}, {}},
        {"a duplicate key: the last one counts",
         R"({"command": "erase", "partition": "factory", "group": "7"},
            {"command": "erase", "group": "8", "partition": "factory_a", "group": "9"})",
         {"7", "9"}, {}},
        {"comments",
         "// by hand\n" + with_a(R"(/* factory */ {"command": "erase", "partition": "factory", /* g */ "group": "7"})"),
         {"7", "8"}, {}},
        {"a name written with an escape",
         with_a(R"({"command": "erase", "partition": "fact\u006fry", "group": "7"})"), {"7", "8"}, {}},
        {"a partition erased in two groups",
         with_a(R"({"command": "erase", "partition": "factory", "group": "7"},
                   {"command": "erase", "partition": "factory", "group": "9"})"),
         {"7", "9", "8"}, {}},
        {"group null", with_a(R"({"command": "erase", "partition": "factory", "group": null})"), {},
         "cannot be left out: command 3 names factory and has no group."},
        {"group as an object", with_a(R"({"command": "erase", "partition": "factory", "group": {"a": 1}})"), {},
         unreadable + "'group'"},
        {"a name with a NUL", with_a(R"({"command": "erase", "partition": "factory\u0000", "group": "7"})"), {},
         unreadable + "'partition'"},
    };
    for (const GuardCase& c : cases) {
        SCOPED_TRACE(c.what);
        QString package = package_with(plan_text(c.factory));
        start(package);
        if (c.groups.isEmpty()) {
            // The scan's end decides: the station has said why, and the package never reached the engine.
            ASSERT_EQ(messages.texts.size(), 1);
            EXPECT_TRUE(messages.texts[0].contains(package + " " + c.message)) << messages.texts[0].toStdString();
            EXPECT_EQ(inits(), 0);
            EXPECT_EQ(starts(), 0);
        } else {
            // The whole plan ran but for the groups left out.
            ASSERT_TRUE(wait_until([&] { return slot_text() == "SUCCEEDED\n"; }, 60000)) << slot_text().toStdString();
            EXPECT_EQ(starts(), 1);
            EXPECT_EQ(dialog->factory_groups().groups, c.groups);
            EXPECT_EQ(board->fastboot().partitions().count("system"), 1u);
            EXPECT_EQ(board->fastboot().erased().count("factory"), 0u);
            EXPECT_EQ(board->fastboot().erased().count("factory_a"), 0u);
            EXPECT_TRUE(messages.texts.isEmpty()) << messages.texts.join('|').toStdString();
        }
        dialog.reset();
        bed.unplug(*board);
        board.reset();
    }
}

// The archiver's copy of the plan is not what the engine reads (a container
// that two zip readers take apart differently, or a package changed since):
// the station answers the engine's plan, not the copy, and starts nothing.
TEST_F(FactoryGuardTest, PlanTheEngineReadsOtherwiseStartsNothing)
{
    QString archiver = home.file("other-7z");
    write_script(archiver, "/usr/bin/7z \"$@\" || exit $?\n"
                           "[ \"$1\" = x ] && sed -i 's/\"factory\", \"group\": \"7\"/\"factory\", \"group\": \"9\"/' "
                           "download.json\n"
                           "exit 0\n");
    QString package = package_with(plan_text(R"({"command": "erase", "partition": "factory", "group": "7"},
        {"command": "erase", "partition": "factory_a", "group": "8"})"));
    start(package, archiver);
    ASSERT_TRUE(wait_until([&] { return !messages.texts.isEmpty(); }, 30000));
    EXPECT_EQ(dialog->factory_groups().groups, QStringList({"9", "8"}));
    EXPECT_TRUE(messages.texts[0].contains(package)) << messages.texts[0].toStdString();
    // The init event decides: the engine loaded the package, and was not told to start it.
    EXPECT_EQ(inits(), 1);
    EXPECT_EQ(starts(), 0);
}

}  // namespace
