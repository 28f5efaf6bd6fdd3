#include "archiver.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

namespace {

const QByteArray ENTRIES_BEGIN = "----------";
const QByteArray PATH_KEY = "Path = ";
const QByteArray SIZE_KEY = "Size = ";
const QStringList REASON_BLOCKS{QStringLiteral("ERRORS:"), QStringLiteral("WARNINGS:"),
                                QStringLiteral("System ERROR:")};
// "Open ERROR: " first: it also holds "ERROR: ".
const QStringList REASON_PREFIXES{QStringLiteral("Open ERROR: "), QStringLiteral("ERROR: ")};

// The switches of both runs: no progress lines, and '*' and '?' in the
// package name taken as they are; "--" ends the switches, so a package name
// that begins with '-' or '@' is still a file name.
QStringList run_arguments(const QString& command, const QStringList& switches, const QString& package)
{
    return QStringList{command} + switches + QStringList{QStringLiteral("-spd"), QStringLiteral("-bd"),
                                                          QStringLiteral("--"), package, PLAN_ENTRY};
}

}  // namespace

QStringList archiver_list_arguments(const QString& package)
{
    return run_arguments(QStringLiteral("l"), {QStringLiteral("-slt")}, package);
}

QStringList archiver_extract_arguments(const QString& package)
{
    return run_arguments(QStringLiteral("x"), {QStringLiteral("-y"), QStringLiteral("-o.")}, package);
}

// The technical listing: a block of "Key = value" lines per entry after the
// line of dashes, each block from its "Path = " line to a blank line.
QList<std::optional<uint64_t>> declared_sizes(const QByteArray& listing, const QString& name)
{
    const QByteArray wanted = PATH_KEY + name.toUtf8();
    QList<std::optional<uint64_t>> sizes;
    bool entries = false;
    bool in_entry = false;
    std::optional<uint64_t> size;
    auto end_entry = [&] {
        if (in_entry)
            sizes.append(size);
        in_entry = false;
        size.reset();
    };
    for (QByteArray line : listing.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (!entries) {
            entries = line == ENTRIES_BEGIN;
        } else if (line.isEmpty() || line.startsWith(PATH_KEY)) {
            end_entry();
            in_entry = line == wanted;
        } else if (in_entry && line.startsWith(SIZE_KEY)) {
            bool ok = false;
            qulonglong value = line.mid(SIZE_KEY.size()).toULongLong(&ok);
            if (ok)
                size = value;
        }
    }
    end_entry();
    return sizes;
}

QStringList archiver_reasons(const QByteArray& output, const QString& package)
{
    QStringList reasons;
    auto add = [&](const QString& part) {
        QString text = part.trimmed();
        if (!text.isEmpty() && text != package && text != PLAN_ENTRY && !reasons.contains(text))
            reasons.append(text);
    };
    bool in_block = false;
    for (const QByteArray& raw : output.split('\n')) {
        QString line = QString::fromUtf8(raw).trimmed();
        // A block of reasons ends at a blank line or at the listing's next property.
        if (in_block && !line.isEmpty() && !line.contains(QStringLiteral(" = "))) {
            add(line);
            continue;
        }
        in_block = REASON_BLOCKS.contains(line);
        for (const QString& prefix : REASON_PREFIXES) {
            if (line.startsWith(prefix)) {
                for (const QString& part : line.mid(prefix.size()).split(QStringLiteral(" : ")))
                    add(part);
                break;
            }
        }
    }
    return reasons;
}

// Runs in the child between fork and exec: async-signal-safe calls only.
void bound_archiver(QProcess& process, uint64_t file_limit)
{
    pid_t station = getpid();
    process.setChildProcessModifier([station, file_limit] {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != station)
            _exit(127);
        rlimit file{file_limit, file_limit};
        setrlimit(RLIMIT_FSIZE, &file);
        rlimit core{0, 0};
        setrlimit(RLIMIT_CORE, &core);
    });
}
