// The archiver (7z) as the package scan runs it: its argument vectors, the
// bounds its child process gets, and what the station reads of its output.
#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

// The one entry the scan takes: download.json at the package's root.
inline const QString PLAN_ENTRY = QStringLiteral("download.json");

// The listing of the plan entry, with its declared size ("Size = " lines).
QStringList archiver_list_arguments(const QString& package);
// Extraction of the plan entry into the working directory ("-o."), so that
// the output folder reaches the archiver whatever characters its path holds.
QStringList archiver_extract_arguments(const QString& package);

// The sizes a listing declares for the root entry `name`, one per entry of
// that name; nullopt for an entry whose size is not given.
QList<std::optional<uint64_t>> declared_sizes(const QByteArray& listing, const QString& name);

// The archiver's own reasons in its merged output ("ERROR: ...", "Open
// ERROR: ...", the lines under "ERRORS:"), each once, without the names of
// `package` and the plan entry.
QStringList archiver_reasons(const QByteArray& output, const QString& package);

// The child never outlives the station, writes no file longer than
// `file_limit` bytes (the kernel stops it first) and leaves no core file.
void bound_archiver(QProcess& process, uint64_t file_limit);
