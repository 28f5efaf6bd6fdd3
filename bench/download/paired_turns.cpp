/*
 * Reduces repeated turns to medians. median_run does this for engine runs; Pairs gives the median
 * of a raw figure and the median of the per-round ratios of engine rate to raw rate.
 */
#include "paired_turns.h"

#include "bench_support.h"

double ratio_of(double rate, double baseline)
{
    return baseline > 0 ? rate / baseline : 0;
}

EngineRun median_run(const std::vector<EngineRun>& runs)
{
    EngineRun result;
    std::vector<double> rates;
    std::vector<double> plug_rates;
    std::vector<double> users;
    // Empty input gives ok false; otherwise any failed turn clears it.
    result.ok = !runs.empty();
    for (const EngineRun& run : runs) {
        result.ok = result.ok && run.ok;
        rates.push_back(run.rate);
        plug_rates.push_back(run.plug_rate);
        users.push_back(run.user_per_gb);
    }
    // Each figure's median is taken separately, so the result can combine figures from different
    // turns.
    result.rate = median(rates);
    result.plug_rate = median(plug_rates);
    result.user_per_gb = median(users);
    return result;
}

double Pairs::raw_median(double Raw::*figure) const
{
    std::vector<double> v;
    for (const Raw& r : raw)
        v.push_back(r.*figure);
    return median(v);
}

double Pairs::ratio(double Raw::*baseline) const
{
    std::vector<double> v;
    // raw[i] is paired with engine[i] from the same round, and extra entries on the longer side
    // are ignored. A zero baseline gives a ratio of 0, which still counts in the median.
    for (size_t i = 0; i < raw.size() && i < engine.size(); ++i)
        v.push_back(ratio_of(engine[i].rate, raw[i].*baseline));
    return median(v);
}
