// SIGTERM, SIGINT and SIGHUP end the station the way Quit does: a handler
// writes the signal to a pipe, and a notifier on the GUI thread emits
// received() there. A signal that was ignored when the station started (as
// under nohup) stays ignored; a second one of a kind ends the process at once.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <memory>

class QuitSignals : public QObject {
    Q_OBJECT
public:
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;

signals:
    void received(int signal);

private:
    void on_readable();

    std::unique_ptr<QSocketNotifier> notifier_;
};
