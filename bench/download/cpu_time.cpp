/*
 * Measures user CPU time three ways: for the whole process and the calling thread through
 * getrusage, and for threads picked by name by parsing each /proc/self/task/<id>/stat file.
 * engine_user_seconds subtracts the reader threads' and the main thread's share from the process
 * total, which leaves the engine's part.
 */
#include "cpu_time.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

double user_seconds(const rusage& usage)
{
    return static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
}

// The user ticks of a /proc/self/task/<id>/stat text, when its thread's name
// is `name` (the main thread for a null name); 0 otherwise.
double stat_user_seconds(const std::string& stat, const std::string& id, const char* name)
{
    // The name is bounded by the first '(' and the last ')', because a thread name may itself hold
    // parentheses or spaces.
    size_t open = stat.find('(');
    size_t close = stat.rfind(')');
    // The main thread's task id equals the process id, so a null name selects that task only.
    bool main_thread = std::to_string(getpid()) == id;
    if (open == std::string::npos || close == std::string::npos ||
        (name ? stat.compare(open + 1, close - open - 1, name) != 0 : !main_thread))
        return 0;
    // Fields after the name: state is the 3rd field, utime the 14th.
    std::vector<std::string> fields;
    // Skipping ") " makes the state the first field gathered. Twelve fields then reach utime, the
    // 14th field of the whole line, at index 11.
    size_t at = close + 2;
    while (at < stat.size() && fields.size() < 12) {
        size_t end = stat.find(' ', at);
        fields.push_back(stat.substr(at, end - at));
        at = end == std::string::npos ? stat.size() : end + 1;
    }
    if (fields.size() != 12)
        return 0;
    // utime is counted in clock ticks; for example, 250 ticks at a _SC_CLK_TCK of 100 give 2.5
    // seconds.
    return static_cast<double>(strtoull(fields[11].c_str(), nullptr, 10)) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

double process_user_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return user_seconds(usage);
}

double thread_user_seconds(const char* name)
{
    double total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return 0;
    while (dirent* entry = readdir(tasks)) {
        // Skips the "." and ".." entries.
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        total += stat_user_seconds(stat, entry->d_name, name);
    }
    closedir(tasks);
    return total;
}

double engine_user_seconds()
{
    // The two thread totals are read separately from the process total, so threads that end
    // between the reads can make the figure drift slightly.
    return process_user_seconds() - thread_user_seconds("devsim-reader") - thread_user_seconds(nullptr);
}

double thread_user_now()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return user_seconds(usage);
}
