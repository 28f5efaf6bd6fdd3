#include "package_scan.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

namespace {

const QString PLAN_NAME = QStringLiteral("download.json");

PlanScan failure(const QString& error)
{
    PlanScan result;
    result.error = error;
    return result;
}

}  // namespace

PackageScan::PackageScan(QString archiver, int timeout_ms, QObject* parent)
    : QObject(parent), archiver_(std::move(archiver)), timeout_ms_(timeout_ms)
{
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &PackageScan::on_timeout);
}

PackageScan::~PackageScan()
{
    cancel();
}

// Only the root entry download.json is taken; "--" ends the switches, so a
// package name that begins with '-' or '@' is still a file name, and -spd
// keeps '*' and '?' in it literal.
QStringList PackageScan::archiver_arguments(const QString& package, const QString& folder)
{
    return {QStringLiteral("x"), QStringLiteral("-y"), QStringLiteral("-spd"), QStringLiteral("-bd"),
            QStringLiteral("-o") + folder, QStringLiteral("--"), package, PLAN_NAME};
}

void PackageScan::start(const QString& package, const QStringList& names)
{
    cancel();
    names_ = names;
    timed_out_ = false;
    folder_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/praxden-XXXXXX"));
    if (!folder_->isValid()) {
        folder_.reset();
        QMetaObject::invokeMethod(this, [this] { emit finished(failure(tr("no temporary folder"))); },
                                  Qt::QueuedConnection);
        return;
    }
    process_ = new QProcess(this);
    process_->setProgram(archiver_);
    process_->setArguments(archiver_arguments(package, folder_->path()));
    process_->setProcessChannelMode(QProcess::MergedChannels);
    process_->setStandardInputFile(QProcess::nullDevice());
    connect(process_, &QProcess::finished, this, &PackageScan::on_finished);
    connect(process_, &QProcess::errorOccurred, this, &PackageScan::on_error);
    // Its messages are not needed; they are read only so that it never waits on them.
    connect(process_, &QProcess::readyRead, process_, [process = process_] { process->readAll(); });
    process_->start();
    timer_.start(timeout_ms_);
}

void PackageScan::cancel()
{
    timer_.stop();
    release_process();
    folder_.reset();
}

void PackageScan::release_process()
{
    if (!process_)
        return;
    QProcess* process = process_;
    process_ = nullptr;
    process->disconnect(this);
    if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(1000);
    }
    process->deleteLater();
}

void PackageScan::on_timeout()
{
    if (!process_)
        return;
    timed_out_ = true;
    process_->kill();
}

void PackageScan::on_error(QProcess::ProcessError error)
{
    if (error == QProcess::FailedToStart)
        finish(failure(tr("the archiver %1 cannot be started").arg(archiver_)));
}

void PackageScan::on_finished(int exit_code, QProcess::ExitStatus status)
{
    if (timed_out_)
        finish(failure(tr("the archiver did not finish within %1 s").arg(timeout_ms_ / 1000.0)));
    else if (status != QProcess::NormalExit)
        finish(failure(tr("the archiver stopped abnormally")));
    else if (exit_code != 0)
        finish(failure(tr("the archiver failed with exit code %1").arg(exit_code)));
    else
        finish(read_plan());
}

// The extracted plan, never through a link the package may have put there.
PlanScan PackageScan::read_plan() const
{
    QByteArray name = QFile::encodeName(folder_->filePath(PLAN_NAME));
    int fd = open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return failure(tr("the package holds no %1").arg(PLAN_NAME));
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        close(fd);
        return failure(tr("%1 cannot be read").arg(PLAN_NAME));
    }
    PlanScan result;
    result.groups = plan_groups(file.readAll(), names_);
    result.ok = result.groups.readable;
    if (!result.ok)
        result.error = tr("%1 is not a download plan").arg(PLAN_NAME);
    return result;
}

void PackageScan::finish(PlanScan result)
{
    timer_.stop();
    release_process();
    folder_.reset();
    emit finished(result);
}
