// Reads the download plan of a release package: the archiver lists the
// package's download.json (its declared size), then extracts it into a fresh
// private folder, within the size the engine reads; the plan is read and its
// factory groups found off the window thread. The archiver runs as a child
// process without a shell, with a real time-out; the caller's event loop goes
// on meanwhile.
#pragma once

#include "plan_reading.h"

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>

class PackageScan : public QObject {
    Q_OBJECT
public:
    PackageScan(QString archiver, int timeout_ms, QObject* parent = nullptr);
    ~PackageScan() override;

    // Starts reading `package`; a scan still under way is dropped unanswered.
    void start(const QString& package, const QStringList& names);
    // Drops the scan: the archiver is stopped, its folder removed, and no
    // result is delivered.
    void cancel();
    bool running() const { return step_ != Step::IDLE; }

signals:
    // The archiver has written the plan; it is being read off the window thread.
    void extracted();
    void finished(const PlanScan& result);

private:
    enum class Step { IDLE, LISTING, EXTRACTING, READING, REPORTING };

    void run_archiver(Step step, const QStringList& arguments);
    void keep_output();
    void on_finished(int exit_code, QProcess::ExitStatus status);
    void on_error(QProcess::ProcessError error);
    void on_timeout();
    void on_listed();
    void on_extracted();
    QString archiver_failure(int exit_code, QProcess::ExitStatus status) const;
    bool extracted_too_much() const;
    // Reported once the current handler has returned, unless the scan is dropped first.
    void fail_later(const QString& error);
    void finish(const PlanScan& result);
    void release_process();

    QString archiver_;
    int timeout_ms_;
    QString package_;
    QStringList names_;
    Step step_ = Step::IDLE;
    quint64 scan_ = 0;  // the scan under way; a dropped one never answers
    QProcess* process_ = nullptr;
    QByteArray output_;
    std::unique_ptr<QTemporaryDir> folder_;
    std::shared_ptr<PlanReading> reading_;
    QTimer timer_;
    bool timed_out_ = false;
};
