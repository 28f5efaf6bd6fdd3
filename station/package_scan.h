// Reads the download plan of a release package: the archiver extracts the
// package's download.json into a fresh private folder, and the plan's factory
// groups are read from it. The archiver runs as a child process without a
// shell and with a real time-out; the caller's event loop goes on meanwhile.
#pragma once

#include "plan_groups.h"

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>

struct PlanScan {
    bool ok = false;
    QString error;  // why the plan could not be read
    PlanGroups groups;
};

class PackageScan : public QObject {
    Q_OBJECT
public:
    PackageScan(QString archiver, int timeout_ms, QObject* parent = nullptr);
    ~PackageScan() override;

    // Starts reading `package`; a scan still running is dropped unanswered.
    void start(const QString& package, const QStringList& names);
    void cancel();
    bool running() const { return process_ != nullptr; }

    // The argument vector given to the archiver.
    static QStringList archiver_arguments(const QString& package, const QString& folder);

signals:
    void finished(const PlanScan& result);

private:
    void on_finished(int exit_code, QProcess::ExitStatus status);
    void on_error(QProcess::ProcessError error);
    void on_timeout();
    void finish(PlanScan result);
    PlanScan read_plan() const;
    void release_process();

    QString archiver_;
    int timeout_ms_;
    QStringList names_;
    QProcess* process_ = nullptr;
    std::unique_ptr<QTemporaryDir> folder_;
    QTimer timer_;
    bool timed_out_ = false;
};
