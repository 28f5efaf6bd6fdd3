#include "station_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>

bool wait_until(const std::function<bool()>& condition, int timeout_ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

void pump_events(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
}

StationHome::StationHome() : dir_(QDir::tempPath() + QStringLiteral("/praxden-home-XXXXXX")) {}

void StationHome::write(const QString& name, const QByteArray& bytes) const
{
    QString path = file(name);
    QDir().mkpath(QFileInfo(path).path());
    QFile out(path);
    if (out.open(QIODevice::WriteOnly))
        out.write(bytes);
}

QByteArray StationHome::read(const QString& name) const
{
    QFile in(file(name));
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

void StationHome::link_engine() const
{
    QFile::link(qEnvironmentVariable("OVRIX_LIBRARY"), file(QStringLiteral("libovrix.so")));
}

StationEnvironment test_environment(const StationHome& home, MessageLog& messages)
{
    StationEnvironment env;
    env.home = home.path();
    env.show_message = [&messages](QWidget*, const QString& text) { messages.texts.append(text); };
    env.choose_package = [](QWidget*) { return QString(); };
    return env;
}

bool make_package(const QJsonObject& recipe, const QString& path)
{
    QTemporaryDir work;
    QString recipe_path = work.filePath(QStringLiteral("recipe.json"));
    QFile out(recipe_path);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    out.write(QJsonDocument(recipe).toJson());
    out.close();
    QString data = qEnvironmentVariable("OVRIX_TEST_DATA", QStringLiteral("tests/data"));
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {data + QStringLiteral("/download/make_package.py"), QStringLiteral("package"), recipe_path, path});
    return python.waitForFinished(30000) && python.exitStatus() == QProcess::NormalExit && python.exitCode() == 0;
}

namespace {

QJsonObject command(const QString& name, const QString& partition, const QString& group)
{
    return {{"command", name}, {"partition", partition}, {"group", group}};
}

// Bytes that differ from block to block, so that no image packs small.
QString pattern_file(const QString& folder, const QString& name, qint64 size, uint32_t seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    uint32_t x = seed * 2654435761u + 1;
    for (qint64 i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(x >> 16);
    }
    QString path = folder + QLatin1Char('/') + name;
    QFile out(path);
    if (out.open(QIODevice::WriteOnly))
        out.write(bytes);
    return path;
}

QJsonObject partition(const QString& name, qint64 start, qint64 size)
{
    return {{"name", name}, {"type", "part"}, {"start", start}, {"size", size}, {"vstart", -1}, {"vsize", -1}};
}

}  // namespace

QJsonObject flash_recipe(const QString& folder, int system_kib)
{
    constexpr qint64 BOOT = 64 * 1024;
    qint64 system = qint64(system_kib) * 1024;
    QJsonObject boot = command("flash", "boot", "1");
    boot["image"] = "boot.img";
    boot["weight"] = 10;
    QJsonObject system_flash = command("flash", "system", "1");
    system_flash["image"] = "system.img";
    system_flash["weight"] = 90;
    QJsonArray plan{QJsonObject{{"command", "progress"}, {"name", "total"}, {"group", ""}, {"value", BOOT + system}},
                    boot, system_flash, command("erase", "factory", "7"), command("erase", "factory_a", "8")};
    QJsonArray table{partition("boot", 0, 1 << 20), partition("system", 1 << 20, 8 << 20),
                     partition("factory", 9 << 20, 1 << 20), partition("factory_a", 10 << 20, 1 << 20)};
    QJsonArray entries{QJsonObject{{"name", "partition.bin"}, {"table", QJsonObject{{"layout", "BTPB"}, {"entries", table}}}},
                       QJsonObject{{"name", "download.json"}, {"json", plan}},
                       QJsonObject{{"name", "boot.img"}, {"file", pattern_file(folder, "boot.img", BOOT, 1)}},
                       QJsonObject{{"name", "system.img"}, {"file", pattern_file(folder, "system.img", system, 2)}}};
    return {{"entries", entries}};
}

void write_script(const QString& path, const QByteArray& body)
{
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return;
    out.write("#!/bin/sh\n" + body);
    out.close();
    out.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}
