// Reading a package's plan through the archiver: its argument vector, its
// failures and its time-out.
#include "package_scan.h"
#include "station_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QThread>
#include <QThreadPool>

#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace {

// Fixture whose StationHome holds every package, fake archiver and record file a test makes; each
// test gets a fresh one.
class PackageScanTest : public ::testing::Test {
protected:
    // Starts a PackageScan and turns the event loop until `finished` delivers a result, allowing
    // 10 s beyond the scan's own time-out so the scanner's time-out always fires first; it returns
    // an empty optional (and fails) if no result came, and checks that the scanner no longer
    // reports itself running.
    std::optional<PlanScan> scan(const QString& archiver, const QString& package, int timeout_ms = 10000)
    {
        PackageScan scanner(archiver, timeout_ms);
        std::optional<PlanScan> result;
        // The lambda writes into the local `result`, which lives as long as the scanner and its
        // connection.
        QObject::connect(&scanner, &PackageScan::finished, [&](const PlanScan& r) { result = r; });
        scanner.start(package, STARTUP_GROUP_NAMES);
        EXPECT_TRUE(wait_until([&] { return result.has_value(); }, timeout_ms + 10000));
        EXPECT_FALSE(scanner.running());
        return result;
    }

    // Builds a package with a single entry named download.json whose content is `plan` as JSON.
    QString package(const QString& name, const QJsonArray& plan)
    {
        QString path = home.file(name);
        QJsonObject recipe{{"entries", QJsonArray{QJsonObject{{"name", "download.json"}, {"json", plan}}}}};
        EXPECT_TRUE(make_package(recipe, path));
        return path;
    }

    // Two erase commands in groups "2" and "5"; the real-archiver tests expect the groups back in
    // that order.
    QJsonArray factory_plan()
    {
        return {QJsonObject{{"command", "erase"}, {"partition", "factory"}, {"group", "2"}},
                QJsonObject{{"command", "erase"}, {"partition", "factory_a"}, {"group", "5"}}};
    }

    StationHome home;
};

// The archiver lists the plan entry, then extracts it into its working
// directory, the private folder; each item is one argument, with no shell.
TEST_F(PackageScanTest, ArchiverGetsOneArgumentPerItemAndNoShell)
{
    QString record = home.file("argv");
    QString fake = home.file("fake7z");
    // The fake archiver appends its working directory, then each argument on its own line, then a
    // blank line, so splitting on "\n\n" gives one block per run; it answers a list run with a
    // download.json entry and an extract run with an empty plan.
    write_script(fake, "{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo; } >> '" + record.toUtf8() +
                           "'\n"
                           "case $1 in\n"
                           "l) printf -- '----------\\nPath = download.json\\nSize = 2\\n' ;;\n"
                           "x) printf '[]' > download.json ;;\n"
                           "esac\n");
    // A name with a leading dash, quotes, a semicolon, a comma and a wildcard: split by a shell,
    // or read as an option, it would create PWNED or change the arguments.
    QString hostile = home.file("-p \"q\" ;touch PWNED; ,x*.zip");
    home.write(QFileInfo(hostile).fileName(), "package");
    std::optional<PlanScan> result = scan(fake, hostile);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok) << result->error.toStdString();
    QFile file(record);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QStringList runs = QString::fromUtf8(file.readAll()).split("\n\n", Qt::SkipEmptyParts);
    ASSERT_EQ(runs.size(), 2);
    QStringList list = runs[0].split('\n');
    QStringList extract = runs[1].split('\n');
    // `mid(1)` skips the working-directory line; "--" stops option parsing, so the name that
    // starts with a dash is passed as a path.
    EXPECT_EQ(list.mid(1), QStringList({"l", "-slt", "-spd", "-bd", "--", hostile, "download.json"}));
    EXPECT_EQ(extract.mid(1), QStringList({"x", "-y", "-o.", "-spd", "-bd", "--", hostile, "download.json"}));
    EXPECT_TRUE(list[0].startsWith(QDir::tempPath() + "/praxden-")) << list[0].toStdString();
    EXPECT_EQ(extract[0], list[0]);
    EXPECT_FALSE(QFile::exists(home.file("PWNED")));
    EXPECT_FALSE(QFile::exists("PWNED"));
    // The private folder is gone with the scan.
    EXPECT_FALSE(QDir(list[0]).exists());
}

TEST_F(PackageScanTest, RealArchiverReadsPackagesWhateverTheirNames)
{
    // Names that 7z could otherwise take as a switch (-p), a list file (@) or wildcards, plus
    // embedded spaces.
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
    // A good scan first, so that a later failure returning its groups would show up as stale data.
    ASSERT_TRUE(scan("/usr/bin/7z", good)->ok);

    home.write("broken.zip", "this is not a zip file");
    home.write("empty.zip", "");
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
    QString linked = home.file("linked.zip");
    ASSERT_TRUE(make_package({{"entries", QJsonArray{QJsonObject{
                                   {"name", "download.json"}, {"text", "/etc/hostname"}, {"link", true}}}}},
                             linked));
    // Each case pairs an archiver and a package with the exact error text expected.
    struct Case {
        QString archiver;
        QString package;
        QString error;
    } cases[] = {
        {"/usr/bin/7z", home.file("broken.zip"),
         "the archiver failed with exit code 2: Cannot open the file as [zip] archive; Is not archive"},
        {"/usr/bin/7z", home.file("missing.zip"), "the package does not exist"},
        {"/usr/bin/7z", home.file("empty.zip"), "the package is empty"},
        {"/usr/bin/7z", nested, "the package holds no download.json"},
        {"/usr/bin/7z", linked, "download.json is a link in the package, not a file"},
        {"/usr/bin/7z", not_plan, "download.json is not a download plan: the plan is not an array of commands"},
        {home.file("no-such-7z"), good, "the archiver " + home.file("no-such-7z") + " cannot be started"},
    };
    for (const Case& c : cases) {
        std::optional<PlanScan> result = scan(c.archiver, c.package);
        ASSERT_TRUE(result);
        EXPECT_FALSE(result->ok) << c.package.toStdString();
        EXPECT_EQ(result->error, c.error);
        EXPECT_TRUE(result->groups.groups.isEmpty());
    }
    // An empty plan array is accepted: no groups, but no error.
    EXPECT_TRUE(scan("/usr/bin/7z", no_plan)->ok);
}

TEST_F(PackageScanTest, ArchiverThatHangsIsStoppedAtTheTimeOut)
{
    QString pid_file = home.file("pid");
    QString fake = home.file("slow7z");
    // `exec` keeps the recorded pid for sleep itself, so the pid is the process the time-out must
    // stop; the scan gets 600 ms.
    write_script(fake, "echo $$ > '" + pid_file.toUtf8() + "'\nexec sleep 30\n");
    home.write("any.zip", "package");
    QElapsedTimer timer;
    timer.start();
    // Ticks every 20 ms; more than five during the scan shows the loop was not blocked while
    // waiting.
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
    // kill with signal 0 only checks for existence; a non-zero return means the archiver is gone.
    EXPECT_NE(kill(pid, 0), 0) << "the archiver still runs";
}

// The temporary folder's path reaches the archiver as it is: with '*' and '?'
// in TMPDIR the plan is read from the scan's own folder, and nothing is left
// beside it.
TEST_F(PackageScanTest, TemporaryFolderWithWildcardsInItsPath)
{
    QString path = package("plain.zip", factory_plan());
    // A TMPDIR whose path holds the glob characters '*', '?' and '[1]'.
    QString tmp = home.file("tmp*a?b[1]");
    ASSERT_TRUE(QDir().mkpath(tmp));
    // Listing of home taken before the scan, so any leftover beside the wildcard folder shows as a
    // difference.
    QStringList before = QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    QByteArray saved = qgetenv("TMPDIR");
    qputenv("TMPDIR", tmp.toUtf8());
    std::optional<PlanScan> result = scan("/usr/bin/7z", path);
    // TMPDIR is restored before any ASSERT can return early from the test.
    qputenv("TMPDIR", saved);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok) << result->error.toStdString();
    EXPECT_EQ(result->groups.groups, QStringList({"2", "5"}));
    EXPECT_EQ(QDir(tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    EXPECT_EQ(QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
}

const QByteArray SMALL_PLAN = R"([{"command": "erase", "partition": "factory", "group": "2"}])";

// A plan above the engine's limit is refused: one that declares so before
// anything is extracted; one that declares less is cut off by the kernel at
// the limit and a byte, which is all that is ever written.
TEST_F(PackageScanTest, PlansAboveTheLimitAreRefusedWithinIt)
{
    QString runs = home.file("runs");
    QString written = home.file("written");
    QString recording = home.file("recording7z");
    // Logs the first argument (l or x), runs the real 7z, and after an extract records the byte
    // size of download.json, exiting with 7z's own code.
    write_script(recording, "echo \"$1\" >> '" + runs.toUtf8() + "'\n/usr/bin/7z \"$@\"\nrc=$?\n"
                            "[ \"$1\" = x ] && stat -c %s download.json > '" + written.toUtf8() + "'\nexit $rc\n");
    QString declares_more = home.file("declares_more.zip");
    // The declared size 0xF0000000 is 4026531840 bytes, far above 64 MiB (67108864), so the list
    // run alone decides the outcome.
    ASSERT_TRUE(make_plan_package(declares_more, SMALL_PLAN, 100, 0xF0000000));
    std::optional<PlanScan> result = scan(recording, declares_more);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error, "download.json declares 4026531840 bytes, more than the 64 MiB the engine reads");
    // Only "l" appears: the plan was refused before any extraction.
    EXPECT_EQ(home.read("runs"), "l\n");

    QFile::remove(runs);
    QString declares_less = home.file("declares_less.gz");
    // 80 MiB of padding behind a declared size of 1000, so only the actual write can reveal the
    // size.
    ASSERT_TRUE(make_plan_package(declares_less, SMALL_PLAN, 80 << 20, 1000, PlanPackage::GZIP));
    result = scan(recording, declares_less);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error, "download.json holds more than the 64 MiB the engine reads");
    EXPECT_EQ(home.read("runs"), "l\nx\n");
    bool ok = false;
    qint64 size = home.read("written").trimmed().toLongLong(&ok);
    ASSERT_TRUE(ok) << home.read("written").constData();
    // (64 << 20) + 1 = 67108865: the limit plus one byte, showing the write was cut off just past
    // the limit.
    EXPECT_EQ(size, (64 << 20) + 1);
    EXPECT_FALSE(result->groups.found);
}

// What a descriptor of this process is open on; empty once it is closed.
QByteArray descriptor_target(int fd)
{
    char target[4096];
    // A negative fd or a failed readlink gives an empty target; readlink does not add a
    // terminating NUL, so the length is used.
    ssize_t length = fd < 0 ? -1 : readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    return length > 0 ? QByteArray(target, static_cast<qsizetype>(length)) : QByteArray();
}

// The descriptor open on the extracted plan, whose folder is gone once it is
// open; -1 when there is none.
int plan_descriptor()
{
    // QDir::System includes links whose target is gone; the kernel marks an unlinked target with "
    // (deleted)".
    for (const QString& name : QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        if (descriptor_target(name.toInt()).endsWith("/download.json (deleted)"))
            return name.toInt();
    return -1;
}

// The plan is read off the window thread: an event posted when the archiver
// has written it holds the window thread until the read has closed the plan,
// which only a read on another thread can, and is handled before the result
// arrives. A plan up to the limit, however padded, is read.
TEST_F(PackageScanTest, WindowTurnsWhileAPaddedPlanIsRead)
{
    QString padded = home.file("padded.zip");
    // Padding brings the plan to exactly 64 MiB: SMALL_PLAN plus (64 << 20) minus its size.
    ASSERT_TRUE(make_plan_package(padded, SMALL_PLAN, (64 << 20) - SMALL_PLAN.size()));
    PackageScan scanner("/usr/bin/7z", 10000);
    int plan = -1;
    bool read_while_held = false;
    bool posted_handled = false;
    bool handled_before_result = false;
    std::optional<PlanScan> result;
    // On `extracted`, records the plan's descriptor and queues a task that holds the window thread
    // until that descriptor stops pointing at the plan.
    QObject::connect(&scanner, &PackageScan::extracted, [&] {
        plan = plan_descriptor();
        QByteArray target = descriptor_target(plan);
        QMetaObject::invokeMethod(&scanner, [&, target] {
            QElapsedTimer held;
            held.start();
            // Nothing on the window thread can close the descriptor while this loop sleeps, so a
            // change proves the read runs on another thread; 20 s bounds the wait.
            while (descriptor_target(plan) == target && held.elapsed() < 20000)
                QThread::msleep(5);
            read_while_held = descriptor_target(plan) != target;
            posted_handled = true;
        }, Qt::QueuedConnection);
    });
    QObject::connect(&scanner, &PackageScan::finished, [&](const PlanScan& r) {
        // True only if the queued task ran before `finished` was delivered.
        handled_before_result = posted_handled;
        result = r;
    });
    scanner.start(padded, STARTUP_GROUP_NAMES);
    ASSERT_TRUE(wait_until([&] { return result.has_value(); }, 30000));
    EXPECT_TRUE(result->ok) << result->error.toStdString();
    EXPECT_EQ(result->groups.groups, QStringList({"2"}));
    EXPECT_GE(plan, 0);
    EXPECT_TRUE(read_while_held);
    EXPECT_TRUE(handled_before_result);
}

// A scan dropped while its plan is read (BACK, or a new scan) never answers;
// the scan after it does, once.
TEST_F(PackageScanTest, DroppedScanNeverAnswers)
{
    QString padded = home.file("padded.zip");
    // 32 MiB of padding keeps the read going long enough for the queued drop to land during it.
    ASSERT_TRUE(make_plan_package(padded, SMALL_PLAN, 32 << 20));
    QString other = package("other.zip", {QJsonObject{{"command", "erase"}, {"partition", "factory"}, {"group", "9"}}});
    PackageScan scanner("/usr/bin/7z", 10000);
    QList<PlanScan> results;
    QObject::connect(&scanner, &PackageScan::finished, [&](const PlanScan& r) { results.append(r); });
    // false drops the scan with cancel; true drops it by starting a scan of other.zip, whose only
    // group is "9".
    for (bool rescan : {false, true}) {
        SCOPED_TRACE(rescan ? "a new scan" : "cancelled");
        results.clear();
        bool dropped = false;
        // Queued so the drop runs after the handler returns, once the read has begun.
        auto connection = QObject::connect(&scanner, &PackageScan::extracted, [&] {
            // After the read has begun on its thread.
            QMetaObject::invokeMethod(&scanner, [&] {
                dropped = true;
                if (rescan)
                    scanner.start(other, STARTUP_GROUP_NAMES);
                else
                    scanner.cancel();
            }, Qt::QueuedConnection);
        });
        scanner.start(padded, STARTUP_GROUP_NAMES);
        ASSERT_TRUE(wait_until([&] { return dropped; }, 30000));
        // Disconnected so the replacement scan's `extracted` does not drop that scan too.
        QObject::disconnect(connection);
        if (rescan) {
            ASSERT_TRUE(wait_until([&] { return !results.isEmpty(); }, 30000));
        }
        // Waits for the pool's threads so any answer from the dropped read has been posted;
        // pump_events then delivers it, where the count below would catch it.
        QThreadPool::globalInstance()->waitForDone();
        pump_events(50);
        EXPECT_FALSE(scanner.running());
        // A cancel leaves no result; a rescan leaves exactly one, from other.zip.
        ASSERT_EQ(results.size(), rescan ? 1 : 0);
        if (rescan) {
            EXPECT_EQ(results[0].groups.groups, QStringList({"9"}));
        }
    }
}

}  // namespace
