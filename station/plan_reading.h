// The extracted plan read and checked off the window thread: a job on the
// thread pool whose result reaches its owner by a queued call on the owner's
// thread, unless the owner has dropped it.
#pragma once

#include "plan_groups.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>

struct PlanScan {
    bool ok = false;
    QString error;  // why the plan could not be read
    PlanGroups groups;
};

// The plan in `fd` (a regular file, at most the plan reader's limit), read
// for the factory groups of `names`.
PlanScan read_plan_file(int fd, const QStringList& names);

class PlanReading {
public:
    using Done = std::function<void(const PlanScan&)>;

    // Reads `fd` (which the job closes) on the thread pool; `done` runs on
    // `owner`'s thread.
    static std::shared_ptr<PlanReading> start(int fd, const QStringList& names, QObject* owner, Done done);

    // No result is delivered once this has returned; the job itself ends on
    // its own.
    void drop();

private:
    PlanReading(QObject* owner, Done done) : owner_(owner), done_(std::move(done)) {}
    static void deliver(const std::shared_ptr<PlanReading>& job, const PlanScan& result);
    bool dropped();

    std::mutex mutex_;
    QObject* owner_;
    Done done_;
};
