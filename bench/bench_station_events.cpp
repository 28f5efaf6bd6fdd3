// How quickly the station's GUI thread answers while twenty simulated boards
// download at once and talk all the while (every fastboot command answered
// after INFO lines, which the engine turns into log events), against the same
// window idle in the same run. Runs under umockdev-wrapper (offscreen).
//
//   bench_station_events [--devices N] [--size KiB] [--info LINES]
//
// Two figures: the input latency (a probe posted to the GUI thread every 5 ms,
// from its posting to its handling: what a click or a repaint waits), and
// the event latency (an engine event from its arrival in the callback to its
// handling on the GUI thread).
#include "bench_options.h"
#include "devsim/board.h"
#include "main_dialog.h"
#include "station/paced_port.h"
#include "station_support.h"

#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int devices = 20;
    int size_kib = 4096;
    int info_lines = 20;
};

bool parse(int argc, char** argv, Options& options)
{
    OptionParser parser;
    parser.number("--devices", options.devices, "N", 1, PORT_COUNT);
    parser.number("--size", options.size_kib, "KiB", 64);
    parser.number("--info", options.info_lines, "LINES", 0);
    return parser.parse(argc, argv);
}

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Figures {
    std::vector<double> samples;

    double at(double share)
    {
        if (samples.empty())
            return 0;
        std::sort(samples.begin(), samples.end());
        return samples[std::min(samples.size() - 1, static_cast<size_t>(share * static_cast<double>(samples.size())))];
    }
    void print(const char* what)
    {
        size_t n = samples.size();
        printf("%-34s %8zu samples  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", what, n, at(0.5), at(0.99),
               at(1.0));
    }
};

// Posts a probe to the GUI thread every 5 ms while it runs.
class Prober {
public:
    explicit Prober(QObject* target) : target_(target)
    {
        thread_ = std::thread([this] {
            while (!stop_) {
                Clock::time_point posted = Clock::now();
                QMetaObject::invokeMethod(target_, [this, posted] { figures.samples.push_back(ms(Clock::now() - posted)); },
                                          Qt::QueuedConnection);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~Prober()
    {
        stop_ = true;
        thread_.join();
        // Probes still queued are answered before the figures are read.
        pump_events(50);
    }

    Figures figures;  // GUI thread

private:
    QObject* target_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

bool ended(MainDialog& dialog, int port)
{
    QString text = dialog.port_slots()->text_box(port)->text();
    return text == "FAILED\n" || (text == "SUCCEEDED\n" && dialog.port_slots()->bar(port)->pos() == 100);
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options))
        return 2;
    if (!devsim::Testbed::available()) {
        fprintf(stderr, "run this under umockdev-wrapper\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    StationHome home;
    home.link_engine();
    QString package = home.file("release.zip");
    if (!make_package(flash_recipe(home.path(), options.size_kib), package)) {
        fprintf(stderr, "the package could not be built\n");
        return 1;
    }
    home.write("Config.ini", "[SETTING]\r\nREBOOT=0\r\natFallback=0\r\nSoftwarePath=" + package.toUtf8() + "\r\n");
    MessageLog messages;
    devsim::Testbed bed;
    MainDialog dialog(test_environment(home, messages));
    dialog.show();
    pump_events(200);

    Figures idle;
    {
        Prober prober(&dialog);
        pump_events(2000);
        idle = prober.figures;
    }

    Figures events;
    size_t handled = 0;
    QMetaObject::Connection latency =
        QObject::connect(dialog.bridge(), &EngineBridge::event_arrived, [&](const EngineEvent&, Clock::duration d) {
            events.samples.push_back(ms(d));
            ++handled;
        });
    dialog.findChild<QPushButton*>("startAll")->click();
    pump_events(300);
    std::vector<std::unique_ptr<PacedPort>> ports;
    std::vector<std::shared_ptr<devsim::Board>> boards;
    Figures busy;
    Clock::time_point start = Clock::now();
    bool all_ended = false;
    {
        Prober prober(&dialog);
        // Plugged from another thread: the GUI thread's time is the station's alone.
        std::thread plugger([&] {
            for (int i = 0; i < options.devices; ++i) {
                auto board = std::make_shared<devsim::Board>();
                ports.push_back(std::make_unique<PacedPort>(board->fastboot(), 0, options.info_lines));
                board->set_port(ports.back().get());
                devsim::UsbPort port;
                port.location = "3-" + std::to_string(i + 1);
                bed.plug(board, port);
                boards.push_back(board);
            }
        });
        all_ended = wait_until(
            [&] {
                for (int port = 1; port <= options.devices; ++port)
                    if (!ended(dialog, port))
                        return false;
                return true;
            },
            300000);
        plugger.join();
        busy = prober.figures;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    int succeeded = 0;
    for (int port = 1; port <= options.devices; ++port)
        succeeded += dialog.port_slots()->text_box(port)->text() == "SUCCEEDED\n" ? 1 : 0;
    size_t log_lines = 0;
    for (auto& board : boards)
        log_lines += board->fastboot().commands().size() * static_cast<size_t>(options.info_lines);
    printf("%d devices, %d KiB system image: %d succeeded in %.1f s; %zu device events handled, "
           "%zu INFO lines logged by the engine (%.0f per second)\n",
           options.devices, options.size_kib, succeeded, seconds, handled, log_lines,
           static_cast<double>(log_lines) / seconds);
    idle.print("input latency, idle window");
    busy.print("input latency, during the run");
    events.print("event latency, during the run");
    printf("p99 ratio busy/idle input latency: %.2f\n", busy.at(0.99) / std::max(idle.at(0.99), 0.001));
    QObject::disconnect(latency);
    dialog.reject();
    for (auto& board : boards)
        bed.unplug(*board);
    return all_ended ? 0 : 1;
}
