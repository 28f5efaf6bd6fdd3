#include "package_scan.h"

#include "archiver.h"
#include "plan/plan_reader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The archiver's messages the scan keeps; the rest is read and dropped, so
// that the archiver never waits on them.
constexpr qsizetype OUTPUT_KEPT = 256 * 1024;
// The longest file the archiver may write: one byte past the engine's limit
// tells a plan too large.
constexpr uint64_t FILE_BOUND = PLAN_SIZE_LIMIT + 1;

PlanScan failure(const QString& error)
{
    PlanScan result;
    result.error = error;
    return result;
}

QString limit_text()
{
    return QStringLiteral("the %1 MiB the engine reads").arg(PLAN_SIZE_LIMIT >> 20);
}

// Why the package cannot be read at all, found before the archiver runs;
// empty when the archiver is to try.
QString package_problem(const QString& package)
{
    struct stat st {};
    if (stat(QFile::encodeName(package).constData(), &st) != 0) {
        if (errno == ENOENT)
            return QStringLiteral("the package does not exist");
        return QStringLiteral("the package cannot be read: %1").arg(QString::fromLocal8Bit(strerror(errno)));
    }
    if (S_ISREG(st.st_mode) && st.st_size == 0)
        return QStringLiteral("the package is empty");
    return {};
}

// Why the extracted plan cannot be opened: it is not there, or the package
// made it a link, which is never followed.
QString unopened_plan(int error)
{
    if (error == ENOENT)
        return QStringLiteral("the package holds no %1").arg(PLAN_ENTRY);
    if (error == ELOOP)
        return QStringLiteral("%1 is a link in the package, not a file").arg(PLAN_ENTRY);
    return QStringLiteral("%1 cannot be opened: %2").arg(PLAN_ENTRY, QString::fromLocal8Bit(strerror(error)));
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

void PackageScan::start(const QString& package, const QStringList& names)
{
    cancel();
    package_ = QFileInfo(package).absoluteFilePath();
    names_ = names;
    QString problem = package_problem(package_);
    if (!problem.isEmpty()) {
        fail_later(problem);
        return;
    }
    folder_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/praxden-XXXXXX"));
    if (!folder_->isValid()) {
        folder_.reset();
        fail_later(QStringLiteral("no temporary folder"));
        return;
    }
    run_archiver(Step::LISTING, archiver_list_arguments(package_));
}

void PackageScan::cancel()
{
    ++scan_;
    step_ = Step::IDLE;
    timer_.stop();
    release_process();
    folder_.reset();
    if (reading_)
        reading_->drop();
    reading_.reset();
}

// The archiver runs in the private folder, with the folder as its output.
void PackageScan::run_archiver(Step step, const QStringList& arguments)
{
    step_ = step;
    timed_out_ = false;
    output_.clear();
    process_ = new QProcess(this);
    process_->setProgram(archiver_);
    process_->setArguments(arguments);
    process_->setWorkingDirectory(folder_->path());
    process_->setProcessChannelMode(QProcess::MergedChannels);
    process_->setStandardInputFile(QProcess::nullDevice());
    bound_archiver(*process_, FILE_BOUND);
    connect(process_, &QProcess::finished, this, &PackageScan::on_finished);
    connect(process_, &QProcess::errorOccurred, this, &PackageScan::on_error);
    connect(process_, &QProcess::readyRead, this, &PackageScan::keep_output);
    process_->start();
    timer_.start(timeout_ms_);
}

void PackageScan::keep_output()
{
    QByteArray more = process_->readAll();
    output_ += more.left(std::max<qsizetype>(0, OUTPUT_KEPT - output_.size()));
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
        finish(failure(QStringLiteral("the archiver %1 cannot be started").arg(archiver_)));
}

void PackageScan::on_finished(int exit_code, QProcess::ExitStatus status)
{
    timer_.stop();
    keep_output();
    if (timed_out_) {
        finish(failure(QStringLiteral("the archiver did not finish within %1 s").arg(timeout_ms_ / 1000.0)));
        return;
    }
    if (step_ == Step::EXTRACTING && extracted_too_much()) {
        finish(failure(QStringLiteral("%1 holds more than %2").arg(PLAN_ENTRY, limit_text())));
        return;
    }
    if (status != QProcess::NormalExit || exit_code != 0) {
        finish(failure(archiver_failure(exit_code, status)));
        return;
    }
    release_process();
    if (step_ == Step::LISTING)
        on_listed();
    else
        on_extracted();
}

QString PackageScan::archiver_failure(int exit_code, QProcess::ExitStatus status) const
{
    QString what = status != QProcess::NormalExit
                       ? QStringLiteral("the archiver stopped abnormally")
                       : QStringLiteral("the archiver failed with exit code %1").arg(exit_code);
    QStringList reasons = archiver_reasons(output_, package_);
    return reasons.isEmpty() ? what : what + QStringLiteral(": ") + reasons.join(QStringLiteral("; "));
}

// The kernel stops the archiver at the bound; a plan that reached it is too
// large, whatever the archive declared.
bool PackageScan::extracted_too_much() const
{
    struct stat st {};
    QByteArray name = QFile::encodeName(folder_->filePath(PLAN_ENTRY));
    return lstat(name.constData(), &st) == 0 && static_cast<uint64_t>(st.st_size) > PLAN_SIZE_LIMIT;
}

// Every entry the listing gives for the plan declares a size the engine takes.
void PackageScan::on_listed()
{
    QList<std::optional<uint64_t>> sizes = declared_sizes(output_, PLAN_ENTRY);
    if (sizes.isEmpty()) {
        finish(failure(QStringLiteral("the package holds no %1").arg(PLAN_ENTRY)));
        return;
    }
    for (const std::optional<uint64_t>& size : sizes) {
        if (!size) {
            finish(failure(QStringLiteral("%1 declares no size").arg(PLAN_ENTRY)));
            return;
        }
        if (*size > PLAN_SIZE_LIMIT) {
            finish(failure(
                QStringLiteral("%1 declares %2 bytes, more than %3").arg(PLAN_ENTRY).arg(*size).arg(limit_text())));
            return;
        }
    }
    run_archiver(Step::EXTRACTING, archiver_extract_arguments(package_));
}

// The extracted plan, never through a link the package may have put there,
// is read off the window thread; the folder goes at once.
void PackageScan::on_extracted()
{
    QByteArray name = QFile::encodeName(folder_->filePath(PLAN_ENTRY));
    int fd = open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    int open_error = errno;
    folder_.reset();
    if (fd < 0) {
        finish(failure(unopened_plan(open_error)));
        return;
    }
    step_ = Step::READING;
    quint64 scan = scan_;
    emit extracted();
    if (scan != scan_) {
        close(fd);
        return;
    }
    reading_ = PlanReading::start(fd, names_, this, [this, scan](const PlanScan& result) {
        if (scan == scan_)
            finish(result);
    });
}

void PackageScan::fail_later(const QString& error)
{
    step_ = Step::REPORTING;
    quint64 scan = scan_;
    QMetaObject::invokeMethod(
        this,
        [this, scan, error] {
            if (scan == scan_)
                finish(failure(error));
        },
        Qt::QueuedConnection);
}

void PackageScan::finish(const PlanScan& result)
{
    cancel();
    emit finished(result);
}
