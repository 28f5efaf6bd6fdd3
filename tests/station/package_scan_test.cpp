// Reading a package's plan through the archiver: its argument vector, its
// failures and its time-out.
#include "package_scan.h"
#include "station_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>

#include <signal.h>

#include <optional>

namespace {

class PackageScanTest : public ::testing::Test {
protected:
    std::optional<PlanScan> scan(const QString& archiver, const QString& package, int timeout_ms = 10000)
    {
        PackageScan scanner(archiver, timeout_ms);
        std::optional<PlanScan> result;
        QObject::connect(&scanner, &PackageScan::finished, [&](const PlanScan& r) { result = r; });
        scanner.start(package, STARTUP_GROUP_NAMES);
        EXPECT_TRUE(wait_until([&] { return result.has_value(); }, timeout_ms + 10000));
        EXPECT_FALSE(scanner.running());
        return result;
    }

    QString package(const QString& name, const QJsonArray& plan)
    {
        QString path = home.file(name);
        QJsonObject recipe{{"entries", QJsonArray{QJsonObject{{"name", "download.json"}, {"json", plan}}}}};
        EXPECT_TRUE(make_package(recipe, path));
        return path;
    }

    QJsonArray factory_plan()
    {
        return {QJsonObject{{"command", "erase"}, {"partition", "factory"}, {"group", "2"}},
                QJsonObject{{"command", "erase"}, {"partition", "factory_a"}, {"group", "5"}}};
    }

    StationHome home;
};

TEST_F(PackageScanTest, ArchiverGetsOneArgumentPerItemAndNoShell)
{
    QString record = home.file("argv");
    QString fake = home.file("fake7z");
    write_script(fake, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.toUtf8() + "'\n");
    QString hostile = home.file("-p \"q\" ;touch PWNED; ,x*.zip");
    std::optional<PlanScan> result = scan(fake, hostile);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->ok);
    EXPECT_EQ(result->error, "the package holds no download.json");
    QFile file(record);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QStringList argv = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(argv.size(), 8);
    EXPECT_EQ(argv.mid(0, 4), QStringList({"x", "-y", "-spd", "-bd"}));
    EXPECT_TRUE(argv[4].startsWith("-o" + QDir::tempPath() + "/praxden-"));
    EXPECT_EQ(argv.mid(5), QStringList({"--", hostile, "download.json"}));
    EXPECT_FALSE(QFile::exists(home.file("PWNED")));
    EXPECT_FALSE(QFile::exists("PWNED"));
    // The private folder is gone with the scan.
    EXPECT_FALSE(QDir(argv[4].mid(2)).exists());
}

TEST_F(PackageScanTest, RealArchiverReadsPackagesWhateverTheirNames)
{
    for (const char* name : {"plain.zip", "-p \"q\" ,x.zip", "@list.zip", "a*b?.zip", "sp ace .zip"}) {
        std::optional<PlanScan> result = scan("/usr/bin/7z", package(name, factory_plan()));
        ASSERT_TRUE(result) << name;
        EXPECT_TRUE(result->ok) << name << ": " << result->error.toStdString();
        EXPECT_EQ(result->groups.groups, QStringList({"2", "5"})) << name;
    }
}

TEST_F(PackageScanTest, FailuresAreReportedAndNeverReadAnEarlierPlan)
{
    QString good = package("good.zip", factory_plan());
    ASSERT_TRUE(scan("/usr/bin/7z", good)->ok);

    home.write("broken.zip", "this is not a zip file");
    QString nested = home.file("nested.zip");
    ASSERT_TRUE(make_package({{"entries", QJsonArray{QJsonObject{{"name", "sub/download.json"},
                                                                 {"json", factory_plan()}}}}},
                             nested));
    QString no_plan = package("no_plan.zip", {});
    home.write("not_plan.json", "{\"commands\": 1}");
    QString not_plan = home.file("not_plan.zip");
    ASSERT_TRUE(make_package({{"entries", QJsonArray{QJsonObject{{"name", "download.json"},
                                                                 {"text", "{\"commands\": 1}"}}}}},
                             not_plan));
    struct Case {
        QString archiver;
        QString package;
        QString error;
    } cases[] = {
        {"/usr/bin/7z", home.file("broken.zip"), "the archiver failed with exit code 2"},
        {"/usr/bin/7z", home.file("missing.zip"), "the archiver failed with exit code 2"},
        {"/usr/bin/7z", nested, "the package holds no download.json"},
        {"/usr/bin/7z", not_plan, "download.json is not a download plan"},
        {home.file("no-such-7z"), good, "the archiver " + home.file("no-such-7z") + " cannot be started"},
    };
    for (const Case& c : cases) {
        std::optional<PlanScan> result = scan(c.archiver, c.package);
        ASSERT_TRUE(result);
        EXPECT_FALSE(result->ok) << c.package.toStdString();
        EXPECT_EQ(result->error, c.error);
        EXPECT_TRUE(result->groups.groups.isEmpty());
    }
    EXPECT_TRUE(scan("/usr/bin/7z", no_plan)->ok);
}

TEST_F(PackageScanTest, ArchiverThatHangsIsStoppedAtTheTimeOut)
{
    QString pid_file = home.file("pid");
    QString fake = home.file("slow7z");
    write_script(fake, "echo $$ > '" + pid_file.toUtf8() + "'\nexec sleep 30\n");
    QElapsedTimer timer;
    timer.start();
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(20);
    std::optional<PlanScan> result = scan(fake, home.file("any.zip"), 600);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error, "the archiver did not finish within 0.6 s");
    EXPECT_LT(timer.elapsed(), 20000);
    // The event loop went on while the archiver ran.
    EXPECT_GT(ticks, 5);
    bool ok = false;
    int pid = home.read("pid").trimmed().toInt(&ok);
    ASSERT_TRUE(ok);
    EXPECT_NE(kill(pid, 0), 0) << "the archiver still runs";
}

}  // namespace
