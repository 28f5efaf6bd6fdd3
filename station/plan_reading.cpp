/*
 * Reads the extracted plan from an open descriptor and refuses anything that is not a regular file
 * or that exceeds the plan size limit. The text then goes to plan_groups. PlanReading runs this
 * read on the global thread pool. A mutex guards the owner pointer, so a drop on the owner's
 * thread stops delivery. The result returns through a queued call that checks for a drop again
 * before running the callback.
 */
#include "plan_reading.h"

#include "archiver.h"
#include "plan/plan_reader.h"

#include <QThreadPool>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace {

PlanScan failure(const QString& error)
{
    PlanScan result;
    result.error = error;
    return result;
}

QString too_large()
{
    // The shift by 20 gives the limit in whole MiB, dropping any remainder.
    return QStringLiteral("%1 holds more than the %2 MiB the engine reads").arg(PLAN_ENTRY).arg(PLAN_SIZE_LIMIT >> 20);
}

// At most one byte past the limit, which tells a plan too large.
bool read_bounded(int fd, std::string& text)
{
    constexpr uint64_t CHUNK = 1 << 20;
    // Each request is at most the chunk and never goes beyond limit plus one. Once exactly the
    // limit has been read, it asks for one byte more, and a text of limit plus one bytes ends the
    // loop for the caller to reject.
    while (text.size() <= PLAN_SIZE_LIMIT) {
        size_t at = text.size();
        size_t room = static_cast<size_t>(std::min(CHUNK, PLAN_SIZE_LIMIT + 1 - at));
        text.resize(at + room);
        ssize_t got = read(fd, text.data() + at, room);
        // A failed read adds nothing; on EINTR the loop asks again for the same room.
        text.resize(at + static_cast<size_t>(got > 0 ? got : 0));
        if (got == 0)
            return true;
        if (got < 0 && errno != EINTR)
            return false;
    }
    return true;
}

}  // namespace

PlanScan read_plan_file(int fd, const QStringList& names)
{
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return failure(QStringLiteral("%1 is no file").arg(PLAN_ENTRY));
    // The fstat size only rejects early. The file may still grow, so the read is bounded and its
    // size is checked again.
    if (static_cast<uint64_t>(st.st_size) > PLAN_SIZE_LIMIT)
        return failure(too_large());
    std::string text;
    text.reserve(static_cast<size_t>(st.st_size));
    if (!read_bounded(fd, text))
        return failure(QStringLiteral("%1 cannot be read").arg(PLAN_ENTRY));
    if (text.size() > PLAN_SIZE_LIMIT)
        return failure(too_large());
    PlanScan result;
    result.groups = plan_groups(text, names);
    // ok means only that the reader accepted the text; whether anything was found or is unguarded
    // is left to the caller.
    result.ok = result.groups.readable;
    if (!result.ok)
        result.error = QStringLiteral("%1 is not a download plan").arg(PLAN_ENTRY) +
                       (result.groups.error.isEmpty() ? QString() : QStringLiteral(": ") + result.groups.error);
    return result;
}

std::shared_ptr<PlanReading> PlanReading::start(int fd, const QStringList& names, QObject* owner, Done done)
{
    std::shared_ptr<PlanReading> job(new PlanReading(owner, std::move(done)));
    QThreadPool::globalInstance()->start([job, fd, names] {
        // The captured shared pointer keeps the job alive in the pool. A job dropped before it
        // runs skips the read but still closes its descriptor.
        PlanScan result = job->dropped() ? PlanScan() : read_plan_file(fd, names);
        close(fd);
        deliver(job, result);
    });
    return job;
}

void PlanReading::drop()
{
    std::lock_guard lock(mutex_);
    // deliver() holds the same lock while posting, so nothing is posted once this returns.
    owner_ = nullptr;
}

bool PlanReading::dropped()
{
    std::lock_guard lock(mutex_);
    return owner_ == nullptr;
}

// Posted under the lock, so that the owner is alive while the call is queued;
// the call looks again on the owner's thread, where drop() runs.
void PlanReading::deliver(const std::shared_ptr<PlanReading>& job, const PlanScan& result)
{
    std::lock_guard lock(job->mutex_);
    if (!job->owner_)
        return;
    QMetaObject::invokeMethod(
        job->owner_,
        [job, result] {
            if (!job->dropped())
                job->done_(result);
        },
        Qt::QueuedConnection);
}
