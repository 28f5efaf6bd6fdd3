// The JSON texts the station sends to the engine, in the layout the engine's
// host interface has always been sent.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The command groups of the package's factory partitions, which the download
// leaves out. `known` is set once a scan has found any of the names.
struct FactoryGroups {
    bool known = false;
    QStringList groups;
};

struct StartOptions {
    bool auto_boot = false;
    bool at_fallback = false;
    FactoryGroups groups;
};

// `text` as a JSON string, quotes included (UTF-8).
QByteArray json_string(const QString& text);

QByteArray download_init_document(const QString& package_path);
QByteArray download_start_document(const StartOptions& options);
QByteArray enable_device_document(const QString& device_path);
