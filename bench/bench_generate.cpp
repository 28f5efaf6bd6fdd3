/*
 * Runs one release generation through the engine in a child process and reports its wall time, CPU
 * time and peak memory. The child side times the job up to its completion event and prints three
 * numbers. The parent side runs this program with --generate and reads those numbers back into a
 * Turn.
 */
#include "bench_generate.h"

#include "bench_support.h"
#include "support/ovrix_host.h"

#include <cstdio>
#include <vector>

int generate_and_print(const Json::Value& args, std::chrono::minutes timeout)
{
    const OvrixApi& api = ovrix_api();
    EventLog log;
    if (api.engine_init() != 0)
        return 1;
    api.engine_register_cb(EventLog::callback, 0);
    // Taken after init and callback registration, so the engine's start-up stays out of the peak.
    uint64_t before = status_kib("VmRSS");
    Clock::time_point start = Clock::now();
    double cpu_start = cpu_seconds();
    api.release_generate(Json::FastWriter().write(args).c_str());
    HostEvent done = log.wait_for_event(OVRIX_EVENT_RELEASE_GENERATE, timeout);
    double seconds = seconds_since(start);
    double cpu = cpu_seconds() - cpu_start;
    uint64_t peak = peak_kib_above(before);
    api.engine_exit();
    if (done.json.isNull() || done.json.isMember("error")) {
        for (const std::string& line : log.log_lines())
            fprintf(stderr, "%s", line.c_str());
        return 1;
    }
    printf("%.6f %.6f %llu\n", seconds, cpu, static_cast<unsigned long long>(peak));
    return 0;
}

void generate_option(OptionParser& parser, std::vector<std::string>& child)
{
    parser.internal();
    parser.texts("--generate", child, {"ROOT", "OUTPUT"});
}

bool generate_in_child(const std::string& root, const std::string& output, Turn& turn)
{
    std::vector<double> figures;
    // The child must print exactly the three figures that generate_and_print writes, in that
    // order.
    if (!run_self({"--generate", root, output}, figures) || figures.size() != 3)
        return false;
    turn = {figures[0], figures[1], static_cast<uint64_t>(figures[2])};
    return true;
}
