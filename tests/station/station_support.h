// Shared by the station tests: a Qt application for the test binary, waiting
// on the event loop, temporary station folders and packages.
#pragma once

#include "station_environment.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

// Runs the event loop until `condition` holds; false when it never did.
bool wait_until(const std::function<bool()>& condition, int timeout_ms = 20000);
// Runs the event loop for a while.
void pump_events(int ms);

// A station's own folder in a temporary place.
class StationHome {
public:
    StationHome();
    QString path() const { return dir_.path(); }
    QString file(const QString& name) const { return dir_.filePath(name); }
    void write(const QString& name, const QByteArray& bytes) const;
    QByteArray read(const QString& name) const;
    // A link to the engine named by $OVRIX_LIBRARY, as the program has beside it.
    void link_engine() const;

private:
    QTemporaryDir dir_;
};

// The messages a station shows, kept instead of shown.
struct MessageLog {
    QStringList texts;
    int count(const QString& text) const { return static_cast<int>(texts.count(text)); }
};

StationEnvironment test_environment(const StationHome& home, MessageLog& messages);

// A package built by tests/data/download/make_package.py from `recipe`, at `path`.
bool make_package(const QJsonObject& recipe, const QString& path);
// A package that holds download.json alone, compressed: `plan` followed by
// `padding` blanks. A `declared` size other than -1 is written into the
// entry's headers instead of its own. As "gzip", a gzip stream named
// download.json, whose trailer declares `declared` (modulo 2^32).
enum class PlanPackage { ZIP, GZIP };
bool make_plan_package(const QString& path, const QByteArray& plan, qint64 padding, qint64 declared = -1,
                       PlanPackage kind = PlanPackage::ZIP);
// The package that libovrix.so ($OVRIX_LIBRARY, started for the job) generates
// from the sample release tree, at `path`; false with the reason in `error`.
// The tree's system image holds 4 MiB, so that a download takes a while, and
// two partitions of 64 KiB are added for the factory groups: "factory",
// erased in group "7", and "factory_a", erased in group "8". The boards
// answer "demo" to the plan's "getvar:product".
bool make_sample_package(const QString& path, QString& error);
// A recipe with boot and system images (written into `folder`) and a plan that
// flashes them in group "1", then erases "factory" in group "7" and "factory_a"
// in group "8".
QJsonObject flash_recipe(const QString& folder, int system_kib = 1024);

// An executable shell script at `path`.
void write_script(const QString& path, const QByteArray& body);
