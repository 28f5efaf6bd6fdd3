/*
 * Support for the station tests: waiting on the Qt event loop, a temporary station folder, release
 * packages built for the tests, and executable shell scripts that stand in for the archiver. Both
 * wait helpers run the event loop in slices of at most 10 ms with a 2 ms sleep between them. The
 * package builders hand the real work to python3: make_package runs a recipe script from the test
 * data folder, make_plan_package runs the script held in this file, and make_sample_package first
 * edits a sample tree, then has generate_sample_package build from it. flash_recipe builds a
 * recipe whose images come from pattern_file.
 */
#include "station_support.h"

#include "support/sample_package.h"
#include "support/sample_tree.h"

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
    // The condition is checked before each wait, so one that already holds returns true at once;
    // false comes only after a failed check past timeout_ms.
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
    // Runs for at least ms; a zero or negative ms processes no events.
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
}

// QTemporaryDir fills the XXXXXX with a unique name and removes the folder and its content when
// the StationHome is destroyed.
StationHome::StationHome() : dir_(QDir::tempPath() + QStringLiteral("/praxden-home-XXXXXX")) {}

void StationHome::write(const QString& name, const QByteArray& bytes) const
{
    QString path = file(name);
    // Parent folders are made first, so a name may hold subfolders; an existing file is truncated,
    // and a failed open writes nothing and reports nothing.
    QDir().mkpath(QFileInfo(path).path());
    QFile out(path);
    if (out.open(QIODevice::WriteOnly))
        out.write(bytes);
}

QByteArray StationHome::read(const QString& name) const
{
    QFile in(file(name));
    // A file that cannot be opened reads as empty bytes.
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

void StationHome::link_engine() const
{
    // The result is not checked; where libovrix.so already exists in the folder, QFile::link does
    // not replace it.
    QFile::link(qEnvironmentVariable("OVRIX_LIBRARY"), file(QStringLiteral("libovrix.so")));
}

StationEnvironment test_environment(const StationHome& home, MessageLog& messages)
{
    StationEnvironment env;
    env.home = home.path();
    // The log is captured by reference, so it must outlive the environment; messages are
    // collected, not shown, and the package chooser always answers with an empty path.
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
    // Closed before python3 starts, so the script reads the whole recipe.
    out.close();
    // Without OVRIX_TEST_DATA the data folder is tests/data relative to the working directory.
    QString data = qEnvironmentVariable("OVRIX_TEST_DATA", QStringLiteral("tests/data"));
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {data + QStringLiteral("/download/make_package.py"), QStringLiteral("package"), recipe_path, path});
    // True only for a normal exit with code 0 within 30 s; the recipe's folder is removed on
    // return.
    return python.waitForFinished(30000) && python.exitStatus() == QProcess::NormalExit && python.exitCode() == 0;
}

namespace {

// Writes the entry in pieces, so that a large padding never sits in memory whole.
const char* const PLAN_PACKAGE_SCRIPT = R"(import gzip, struct, sys, zipfile
path, plan, padding, declared, kind = sys.argv[1], sys.argv[2].encode(), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
def write(out):
    out.write(plan)
    left = padding
    while left > 0:
        piece = min(left, 1 << 20)
        out.write(b" " * piece)
        left -= piece
if kind == "gzip":
    with open(path, "wb") as f:
        with gzip.GzipFile(filename="download.json", mode="wb", fileobj=f, mtime=0) as g:
            write(g)
        f.seek(-4, 2)
        f.write(struct.pack("<I", declared % (1 << 32)))
else:
    entry = zipfile.ZipInfo("download.json", (2024, 1, 1, 0, 0, 0))
    entry.compress_type = zipfile.ZIP_DEFLATED
    with zipfile.ZipFile(path, "w") as z:
        with z.open(entry, "w") as e:
            write(e)
    if declared >= 0:
        data = bytearray(open(path, "rb").read())
        struct.pack_into("<I", data, data.find(b"PK\x03\x04") + 22, declared)
        struct.pack_into("<I", data, data.find(b"PK\x01\x02") + 24, declared)
        open(path, "wb").write(data)
)";

QJsonObject command(const QString& name, const QString& partition, const QString& group)
{
    // All three members are strings, groups included.
    return {{"command", name}, {"partition", partition}, {"group", group}};
}

// Bytes that differ from block to block, so that no image packs small.
QString pattern_file(const QString& folder, const QString& name, qint64 size, uint32_t seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // Each byte is bits 16 to 23 of a linear congruential sequence; the seed is first multiplied
    // by an odd constant, a one-to-one map modulo 2^32, so seeds 1 and 2 give different images.
    uint32_t x = seed * 2654435761u + 1;
    for (qint64 i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(x >> 16);
    }
    // The path is returned even when the write failed; make_sample_package checks the size to
    // catch that.
    QString path = folder + QLatin1Char('/') + name;
    QFile out(path);
    if (out.open(QIODevice::WriteOnly))
        out.write(bytes);
    return path;
}

QJsonObject partition(const QString& name, qint64 start, qint64 size)
{
    // Every partition gets vstart and vsize of -1.
    return {{"name", name}, {"type", "part"}, {"start", start}, {"size", size}, {"vstart", -1}, {"vsize", -1}};
}

}  // namespace

QJsonObject flash_recipe(const QString& folder, int system_kib)
{
    constexpr qint64 BOOT = 64 * 1024;
    // Widened before multiplying, so a large count of KiB cannot overflow int; the default 1024
    // gives 1048576 bytes.
    qint64 system = qint64(system_kib) * 1024;
    QJsonObject boot = command("flash", "boot", "1");
    boot["image"] = "boot.img";
    boot["weight"] = 10;
    QJsonObject system_flash = command("flash", "system", "1");
    system_flash["image"] = "system.img";
    system_flash["weight"] = 90;
    // The total is the sum of both images: by default 65536 + 1048576 = 1114112, which the weights
    // 10 and 90 divide between them.
    QJsonArray plan{QJsonObject{{"command", "progress"}, {"name", "total"}, {"group", ""}, {"value", BOOT + system}},
                    boot, system_flash, command("erase", "factory", "7"), command("erase", "factory_a", "8")};
    // Partitions in MiB: boot at 0 (1), system at 1 (8), factory at 9 (1) and factory_a at 10 (1).
    QJsonArray table{partition("boot", 0, 1 << 20), partition("system", 1 << 20, 8 << 20),
                     partition("factory", 9 << 20, 1 << 20), partition("factory_a", 10 << 20, 1 << 20)};
    QJsonArray entries{QJsonObject{{"name", "partition.bin"}, {"table", QJsonObject{{"layout", "BTPB"}, {"entries", table}}}},
                       QJsonObject{{"name", "download.json"}, {"json", plan}},
                       QJsonObject{{"name", "boot.img"}, {"file", pattern_file(folder, "boot.img", BOOT, 1)}},
                       QJsonObject{{"name", "system.img"}, {"file", pattern_file(folder, "system.img", system, 2)}}};
    return {{"entries", entries}};
}

bool make_plan_package(const QString& path, const QByteArray& plan, qint64 padding, qint64 declared, PlanPackage kind)
{
    QProcess python;
    // The script gets path, plan, padding, declared and kind as its arguments; as a zip, a
    // declared size of 0 or more is written over the uncompressed size in the local header (offset
    // 22) and in the central directory (offset 24); as gzip, the four-byte trailer always takes
    // declared modulo 2^32.
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"), QString::fromUtf8(PLAN_PACKAGE_SCRIPT), path, QString::fromUtf8(plan),
                  QString::number(padding), QString::number(declared),
                  kind == PlanPackage::GZIP ? QStringLiteral("gzip") : QStringLiteral("zip")});
    // Allows 60 s, since a large padding takes a while to compress.
    return python.waitForFinished(60000) && python.exitStatus() == QProcess::NormalExit && python.exitCode() == 0;
}

namespace {

QJsonObject read_json(const QString& path)
{
    QFile in(path);
    // A missing file or a text that is not a JSON object gives an empty object.
    return in.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(in.readAll()).object() : QJsonObject();
}

bool write_json(const QString& path, const QJsonObject& document)
{
    QFile out(path);
    // True only when the file opened and more than zero bytes were written.
    return out.open(QIODevice::WriteOnly) && out.write(QJsonDocument(document).toJson()) > 0;
}

// The sample tree's flash "nor0" gets "factory" and "factory_a" before its
// last partition, and the template erases them in groups "7" and "8" before
// its own erase.
bool add_factory_partitions(const QString& root)
{
    QString layout_path = root + "/config/partition/demo.json";
    QJsonObject layout = read_json(layout_path);
    QJsonArray flashes = layout["partitions"].toArray();
    QJsonObject nor = flashes[0].toObject();
    QJsonArray partitions = nor["partitions"].toArray();
    // Each insert goes before the current last entry, so [a, last] becomes [a, factory, last] and
    // then [a, factory, factory_a, last].
    for (const char* name : {"factory", "factory_a"})
        partitions.insert(partitions.size() - 1, QJsonObject{{"name", name}, {"format", "raw"}, {"size", "64KiB"}});
    nor["partitions"] = partitions;
    // QJsonArray and QJsonObject hold values, so each changed level is written back outward, up to
    // the layout.
    flashes[0] = nor;
    layout["partitions"] = flashes;

    QString template_path = root + "/config/template/demo.json";
    QJsonObject plan = read_json(template_path);
    QJsonArray commands = plan["commands"].toArray();
    // The first erase command, or the end of the list where there is none.
    qsizetype at = 0;
    while (at < commands.size() && commands[at].toObject()["command"] != "erase")
        ++at;
    commands.insert(at, command("erase", "factory_a", "8"));
    // Both go in at the same index, factory_a first, so factory ends up before factory_a and both
    // come before that erase.
    commands.insert(at, command("erase", "factory", "7"));
    plan["commands"] = commands;
    return write_json(layout_path, layout) && write_json(template_path, plan);
}

}  // namespace

bool make_sample_package(const QString& path, QString& error)
{
    // The tree is removed when this function returns, after the package was generated from it.
    QTemporaryDir tree(QDir::tempPath() + QStringLiteral("/praxden-tree-XXXXXX"));
    std::string failure;
    if (!write_sample_tree(tree.path().toStdString(), 1, failure)) {
        error = QString::fromStdString(failure);
        return false;
    }
    constexpr qint64 SYSTEM = 4 << 20;
    // Replaces the tree's system image with 4 MiB of pattern bytes, so a download takes a while;
    // the size check confirms the write.
    QString system = pattern_file(tree.filePath(QStringLiteral("images")), QStringLiteral("system.img"), SYSTEM, 2);
    if (QFileInfo(system).size() != SYSTEM || !add_factory_partitions(tree.path())) {
        error = QStringLiteral("the sample tree could not be changed");
        return false;
    }
    bool generated = generate_sample_package(tree.path().toStdString(), path.toStdString(), failure);
    // The error text is taken from failure even on success.
    error = QString::fromStdString(failure);
    return generated;
}

void write_script(const QString& path, const QByteArray& body)
{
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return;
    // The shebang is added here, so tests pass only the script's body to /bin/sh.
    out.write("#!/bin/sh\n" + body);
    out.close();
    // Set after the file is closed; only the owner may read, write and run it.
    out.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}
