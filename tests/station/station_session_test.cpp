// The station's session without its window: Start All, BACK and the device
// events against a fake engine that records every call, with a fake archiver
// that lists and "extracts" the package file itself as the plan.
#include "engine_documents.h"
#include "station_session.h"
#include "station_support.h"
#include "support/line_names.h"

#include <ovrix_texts.h>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>
#include <string>
#include <vector>

namespace {

// One call the fake engine received: the entry point's name and the JSON text it was given, which
// stays empty for stop.
struct Call {
    std::string name;
    QByteArray document;
};

// Kept at file scope because the fake API holds plain function pointers that cannot capture the
// fixture; SetUp clears it, since it outlives each test.
std::vector<Call> calls;
// The answer of the fake init; a test sets -1 to have the engine refuse the package, and SetUp
// puts it back to 0.
int init_result = 0;

int record_init(const char* json)
{
    // The text is copied into a QByteArray at once, so the record does not depend on the caller's
    // buffer after the call returns.
    calls.push_back({"init", json});
    return init_result;
}

int record_start(const char* json)
{
    calls.push_back({"start", json});
    return 0;
}

int record_stop()
{
    calls.push_back({"stop", {}});
    return 0;
}

int record_enable(const char* json)
{
    calls.push_back({"enable", json});
    return 0;
}

// Each entry point the session calls is routed to a recorder; any member of EngineApi not named
// here is value-initialised.
const EngineApi FAKE_API{.download_init = record_init,
                         .download_start = record_start,
                         .download_stop = record_stop,
                         .download_enable_device = record_enable};

// The names in call order, so a test can compare the whole sequence of engine calls with a single
// vector.
std::vector<std::string> call_names()
{
    std::vector<std::string> names;
    for (const Call& call : calls)
        names.push_back(call.name);
    return names;
}

QByteArray device_event(const char* location, const char* status, int progress)
{
    // Always the same port path and display name, so a test can move one device between slots only
    // by changing location, status and progress.
    QJsonObject event{{"event", 6},
                      {"path", "/dev/ttyACM4"},
                      {"displayName", "Zaph Usb Boot Port (ttyACM4)"},
                      {"locationInfo", location},
                      {"status", status},
                      {"progress", progress}};
    return QJsonDocument(event).toJson();
}

// The download-init event of a package whose plan the engine loaded, in the
// engine's layout (members sorted, one a line, "commands" first).
QByteArray loaded(const QJsonValue& commands)
{
    // A value that is no array is written as an object, which lets a test send "commands" that the
    // station must reject.
    QByteArray array = commands.isArray() ? QJsonDocument(commands.toArray()).toJson()
                                          : QJsonDocument(commands.toObject()).toJson();
    // The outer frame is typed out because QJsonDocument writes neither the three-space indent nor
    // the " : " separators; trimmed() drops the array's trailing newline so it splices in.
    return "{\n   \"commands\" : " + array.trimmed() + ",\n   \"event\" : 1,\n   \"partitions\" : []\n}\n";
}

// An init event without "commands", which the session takes as a package the engine could not
// load.
const QByteArray NOT_LOADED = R"({"event": 1})";

class StationSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The recorders' state is global, so it is reset here for each test.
        calls.clear();
        init_result = 0;
        // argv: l -slt -spd -bd -- <package> download.json, then
        // x -y -o. -spd -bd -- <package> download.json in the output folder
        write_script(archiver, "case $1 in\n"
                               "l) printf -- '----------\\nPath = download.json\\nSize = %s\\n' \"$(stat -c %s -- \"$6\")\" ;;\n"
                               "x) exec cp -- \"$7\" download.json ;;\n"
                               "esac\n");
        // The package is the plan as plain JSON, not an archive: the fake archiver lists
        // download.json with the package's own size (its sixth argument) and "extracts" it by
        // copying the package (its seventh).
        home.write("plan.zip", QJsonDocument(plan).toJson());
        configure(package);
    }

    // REBOOT=1 and atFallback=0 give autoBoot true and atFallback false in the start document;
    // only slot 1 has a location, 1-1, so an unknown location takes the next slot.
    void configure(const QString& software_path)
    {
        home.write("Config.ini", "[SETTING]\r\nREBOOT=1\r\natFallback=0\r\nSoftwarePath=" + software_path.toUtf8() +
                                     "\r\n[INFO]\r\nPORT1=1-1\r\n");
    }

    void open(const QString& archiver_path, int timeout_ms = 10000)
    {
        // The session shares the fixture's engine, config and model; the signal handlers are
        // connected before apply_settings so nothing is missed.
        session = std::make_unique<StationSession>(engine, config, model, archiver_path, timeout_ms);
        QObject::connect(session.get(), &StationSession::message, [this](const QString& text) { messages.append(text); });
        QObject::connect(session.get(), &StationSession::running_changed,
                         [this](bool running) { running_states.push_back(running); });
        QObject::connect(session.get(), &StationSession::settings_applied, [this] { ++settings_applied; });
        session->apply_settings();
        // Loaded after apply_settings, so the model knows that slot 1 is location 1-1 before any
        // device event.
        model.load_locations(config);
        // Cleared so a test counts only the applications that follow open, such as the one BACK
        // makes.
        settings_applied = 0;
    }

    void start_all()
    {
        session->start_all();
        // The plan is read asynchronously; this waits up to wait_until's default of 20000 ms. An
        // ASSERT in a helper ends only this helper, not the calling test.
        ASSERT_TRUE(wait_until([&] { return !session->scanning(); }));
    }

    // The text must decode as an engine event, since the result is dereferenced without a check.
    void handle(const QByteArray& text) { session->handle(*decode_event(text)); }

    // Ports are numbered from 1 and rows from 0, so port 2 is row 1.
    QVariant cell(int port, SlotModel::Column column) const { return model.data(model.index(port - 1, column)); }

    QJsonObject start_document() const
    {
        EXPECT_EQ(call_names().back(), "start");
        // Parses the last call's document even when the check above failed, so a wrong call shows
        // as a second failure.
        return QJsonDocument::fromJson(calls.back().document).object();
    }

    // Only groups "7" and "8" erase factory partitions; group "1" flashes boot and must stay
    // enabled.
    const QJsonArray plan{QJsonObject{{"command", "flash"}, {"partition", "boot"}, {"group", "1"}},
                          QJsonObject{{"command", "erase"}, {"partition", "factory_a"}, {"group", "8"}},
                          QJsonObject{{"command", "erase"}, {"partition", "factory"}, {"group", "7"}}};
    // Members are initialised in declaration order, so plan exists before LOADED, and home exists
    // before archiver, package and config, which use it.
    const QByteArray LOADED = loaded(plan);
    StationHome home;
    QString archiver = home.file("fake-7z");
    QString package = home.file("plan.zip");
    StationConfig config{home.path()};
    SlotModel model;
    EngineLibrary engine{FAKE_API};
    std::unique_ptr<StationSession> session;
    QStringList messages;
    std::vector<bool> running_states;
    int settings_applied = 0;
};

TEST_F(StationSessionTest, StartAllSendsThePackageAndStartsWithoutItsFactoryGroups)
{
    open(archiver);
    // Start All sends only init; start waits for the engine's event that the package was loaded.
    start_all();
    EXPECT_EQ(running_states, std::vector<bool>({true}));
    ASSERT_EQ(call_names(), std::vector<std::string>({"init"}));
    EXPECT_EQ(calls[0].document, download_init_document(package));
    // The groups come out sorted, "7" before "8", though the plan lists group "8" first.
    EXPECT_EQ(session->factory_groups().groups, QStringList({"7", "8"}));

    handle(LOADED);
    QJsonObject start = start_document();
    EXPECT_EQ(start["disabledGroups"].toArray(), QJsonArray({"7", "8"}));
    EXPECT_TRUE(start["autoBoot"].toBool());
    EXPECT_FALSE(start["atFallback"].toBool());

    // The settings that count are those applied, not the file as it is now.
    home.write("Config.ini", "[SETTING]\r\nREBOOT=0\r\natFallback=1\r\nSoftwarePath=" + package.toUtf8() + "\r\n");
    // The file now says REBOOT=0, yet the start keeps the autoBoot of the settings applied at
    // open.
    handle(LOADED);
    EXPECT_TRUE(start_document()["autoBoot"].toBool());

    // BACK stops the engine, reports not running, and applies the settings once more, which now
    // reads REBOOT=0 and atFallback=1.
    session->back();
    EXPECT_EQ(call_names().back(), "stop");
    EXPECT_EQ(running_states, std::vector<bool>({true, false}));
    EXPECT_EQ(settings_applied, 1);
    EXPECT_FALSE(session->auto_boot());
    EXPECT_TRUE(session->at_fallback());
    // After BACK the download stays stopped.
    size_t before = calls.size();
    // A late loaded event after BACK must send no start.
    handle(LOADED);
    EXPECT_EQ(calls.size(), before);
    EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
}

TEST_F(StationSessionTest, DevicesTakeTheirSlotsAndAreEnabledUnlessOffline)
{
    open(archiver);
    const QByteArray enable = enable_device_document("/dev/ttyACM4");
    // What one device event must do: the slot row it lands in, whether the device is enabled, and
    // what that slot then shows.
    struct Step {
        const char* location;
        const char* status;
        int progress;
        int port;
        bool enabled;
        const char* text;
        SlotModel::BarColor color;
        int bar;
    } steps[] = {
        {"1-2", OVRIX_STATUS_ONLINE, 0, 2, true, "DOWNLOAD...\n", SlotModel::BarColor::HIGHLIGHT, 0},
        {"1-2", OVRIX_STATUS_RUNNING, 60, 2, true, "DOWNLOAD...\n", SlotModel::BarColor::HIGHLIGHT, 60},
        {"1-2", OVRIX_STATUS_SUCCEEDED, 100, 2, true, "SUCCEEDED\n", SlotModel::BarColor::SUCCESS, 100},
        {"1-2", OVRIX_STATUS_OFFLINE, 0, 2, false, "DOWNLOAD...\n", SlotModel::BarColor::HIGHLIGHT, 0},
        {"1-1", OVRIX_STATUS_ONLINE, 10, 1, true, "DOWNLOAD...\n", SlotModel::BarColor::HIGHLIGHT, 10},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.location) + " " + step.status);
        // Cleared for each step, so only the calls of this event are compared.
        calls.clear();
        handle(device_event(step.location, step.status, step.progress));
        EXPECT_EQ(call_names(), step.enabled ? std::vector<std::string>({"enable"}) : std::vector<std::string>());
        if (step.enabled) {
            EXPECT_EQ(calls[0].document, enable);
        }
        EXPECT_EQ(cell(step.port, SlotModel::LOCATION).toString(), step.location);
        EXPECT_EQ(cell(step.port, SlotModel::PORT).toString(), "/dev/ttyACM4");
        EXPECT_EQ(cell(step.port, SlotModel::STATUS).toString(), step.text);
        EXPECT_EQ(cell(step.port, SlotModel::COLOR).value<SlotModel::BarColor>(), step.color);
        EXPECT_EQ(cell(step.port, SlotModel::PROGRESS).toInt(), step.bar);
    }
    // Slot 3 was never used, so its status stays empty.
    EXPECT_EQ(cell(3, SlotModel::STATUS).toString(), "");
    // The file is read only after the event loop ran for 10 ms, so a write the session queues has
    // happened by then; 1-2 was given slot 2 and is saved as PORT2.
    pump_events(10);
    EXPECT_TRUE(home.read("Config.ini").endsWith("PORT1=1-1\r\nPORT2=1-2\r\n"));
}

TEST_F(StationSessionTest, PlanThatCannotBeReadStartsNothing)
{
    QString failing = home.file("failing-7z");
    write_script(failing, "exit 2\n");
    QString silent = home.file("silent-7z");
    write_script(silent, "exit 0\n");
    QString slow = home.file("slow-7z");
    write_script(slow, "exec sleep 30\n");
    home.write("text.zip", "not a plan");
    struct Case {
        QString archiver;
        QString package;
        QString reason;
    } cases[] = {
        {home.file("no-7z"), package, "the archiver " + home.file("no-7z") + " cannot be started"},
        {failing, package, "the archiver failed with exit code 2"},
        {silent, package, "the package holds no download.json"},
        {archiver, home.file("text.zip"), "download.json is not a download plan"},
        {slow, package, "the archiver did not finish within 0.3 s"},
    };
    // Cases in order: an archiver that does not exist, one exiting with code 2, one with empty
    // output, a package that is not a plan, and one that sleeps past the timeout.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason.toStdString());
        configure(c.package);
        calls.clear();
        messages.clear();
        running_states.clear();
        // A 300 ms timeout makes the sleeping archiver fail in 0.3 s instead of 30 s.
        open(c.archiver, 300);
        start_all();
        ASSERT_EQ(messages.size(), 1);
        EXPECT_TRUE(messages[0].startsWith("The download plan of " + c.package + " cannot be read: " + c.reason))
            << messages[0].toStdString();
        // The start reports running and then not running, and the engine is never called.
        EXPECT_EQ(running_states, std::vector<bool>({true, false}));
        EXPECT_TRUE(calls.empty());
        EXPECT_TRUE(session->factory_groups().groups.isEmpty());
    }
}

// A refused package leaves the engine running; one the engine could not load
// ends the start as BACK does.
TEST_F(StationSessionTest, RefusedOrUnloadedPackageEndsTheStart)
{
    struct Case {
        int init_result;
        QByteArray answer;
        std::vector<std::string> calls;
        QString message;
        int settings_applied;
    } cases[] = {
        {-1, {}, {"init"}, "The engine refused the release package " + package + ": ovrix_download_init returned -1.", 0},
        {0, NOT_LOADED, {"init", "stop"}, "The release package " + package + " could not be loaded.", 1},
    };
    open(archiver);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        calls.clear();
        messages.clear();
        running_states.clear();
        settings_applied = 0;
        init_result = c.init_result;
        start_all();
        // A refused package gets no answer from the engine, so none is handled.
        if (!c.answer.isEmpty())
            handle(c.answer);
        EXPECT_EQ(call_names(), c.calls);
        EXPECT_EQ(messages, QStringList({c.message}));
        EXPECT_EQ(running_states, std::vector<bool>({true, false}));
        EXPECT_EQ(settings_applied, c.settings_applied);
    }
}

// The groups sent must be those of the plan the engine loaded itself: where
// the archiver's copy says otherwise (another container reading, a package
// changed since), nothing starts.
TEST_F(StationSessionTest, PlanTheEngineLoadedOtherwiseStartsNothing)
{
    auto erase = [](const char* partition, const QJsonValue& group) {
        QJsonObject command{{"command", "erase"}, {"partition", partition}};
        // The group member is left out only for an undefined value; any other value, null
        // included, is written as it is.
        if (!group.isUndefined())
            command["group"] = group;
        return command;
    };
    struct Case {
        const char* what;
        QJsonValue commands;
        bool starts;
    } cases[] = {
        {"the same plan", plan, true},
        {"the same groups in another order",
         QJsonArray{erase("factory", "7"), erase("factory_a", "8"), erase("factory_b", "7")}, true},
        {"another group", QJsonArray{erase("factory", "9"), erase("factory_a", "8")}, false},
        {"a group more", QJsonArray{erase("factory", "7"), erase("factory_a", "8"), erase("factory_b", "6")}, false},
        {"no factory command", QJsonArray{erase("boot", "7")}, false},
        {"a factory command without a group", QJsonArray{erase("factory", "7"), erase("factory_a", QJsonValue())}, false},
        {"commands that are no array", QJsonObject{{"command", "erase"}}, false},
        {"another layout than the engine's", QJsonValue(), false},
    };
    // The start is accepted only when the set of factory groups equals "7" and "8", whatever the
    // order and with repeats allowed; any other case sends stop after init.
    open(archiver);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        calls.clear();
        messages.clear();
        start_all();
        // Null: the same plan in another layout than the engine's, which the
        // station cannot read a command at a time.
        handle(c.commands.isNull()
                   ? QJsonDocument(QJsonObject{{"event", 1}, {"commands", plan}, {"partitions", QJsonArray()}}).toJson()
                   : loaded(c.commands));
        if (c.starts) {
            EXPECT_EQ(start_document()["disabledGroups"].toArray(), QJsonArray({"7", "8"}));
            EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
        } else {
            EXPECT_EQ(call_names(), std::vector<std::string>({"init", "stop"}));
            ASSERT_EQ(messages.size(), 1);
            EXPECT_TRUE(messages[0].contains(package)) << messages[0].toStdString();
        }
        // BACK between cases, so each start begins from a stopped session.
        session->back();
    }
}

// A start that fails has no event, only the engine's lines: the station says
// why and ends the start as BACK does. After the start event, such a line
// changes nothing.
TEST_F(StationSessionTest, StartTheEngineRefusesIsToldWithItsReason)
{
    auto engine_line = [](const char* text) {
        // Event 0 carries one engine line as "message", with a time of day in front as the engine
        // writes it.
        return QJsonDocument(QJsonObject{{"event", 0}, {"locationInfo", ""}, {"message", QString("12:00:00.000 ") + text}})
            .toJson();
    };
    // The macros are string literals joined by the compiler into one line: the failure prefix and
    // then its reason.
    const QByteArray failed = engine_line(OVRIX_LOG_START_FAILED_PREFIX OVRIX_LOG_START_PREPARE_FAILED "\n");
    open(archiver);
    start_all();
    handle(LOADED);
    // The line before the failure names download.json; the message must carry that reason together
    // with the package path.
    handle(engine_line("release package: download.json is not the one loaded\n"));
    handle(failed);
    EXPECT_EQ(call_names(), std::vector<std::string>({"init", "start", "stop"}));
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].contains(package) && line_names(messages[0].toStdString(), "download.json"))
        << messages[0].toStdString();
    EXPECT_EQ(running_states, std::vector<bool>({true, false}));

    calls.clear();
    messages.clear();
    start_all();
    handle(LOADED);
    // After event 2, a failure line is only logged: no stop and no message follow.
    handle(R"({"event": 2})");
    handle(failed);
    EXPECT_EQ(call_names(), std::vector<std::string>({"init", "start"}));
    EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
}

TEST_F(StationSessionTest, BackDuringTheScanSendsOnlyTheStop)
{
    QString slow = home.file("slow-7z");
    write_script(slow, "exec sleep 30\n");
    // The sleeping archiver outlives the 500 ms timeout, so the scan is still running when BACK
    // comes.
    open(slow, 500);
    session->start_all();
    ASSERT_TRUE(session->scanning());
    session->back();
    EXPECT_FALSE(session->scanning());
    // Runs past the timeout, so a late result of the scan would show up as a call or a message.
    pump_events(800);
    EXPECT_EQ(call_names(), std::vector<std::string>({"stop"}));
    EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();

    // Without a package there is no plan to read: the engine is asked at once.
    configure(QString());
    // With an empty SoftwarePath there is no plan to read: no scan starts, and init is sent at
    // once with an empty path.
    session->start_all();
    EXPECT_FALSE(session->scanning());
    EXPECT_EQ(call_names(), std::vector<std::string>({"stop", "init"}));
    EXPECT_EQ(calls.back().document, download_init_document(QString()));
}

}  // namespace
