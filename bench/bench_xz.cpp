/*
 * Makes reproducible firmware-like test data and runs the xz tool between file descriptors. The
 * constructor seeds the generator with a fixed value and draws a 400-word vocabulary. fill keeps
 * drawing from that same generator, so successive fills continue one stream and every new instance
 * yields the same bytes. run_xz spawns xz from PATH with its standard input and output redirected,
 * then waits for it to exit.
 */
#include "bench_xz.h"

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

const char* const XZ_SETTINGS = "--lzma1=preset=5,dict=4KiB,lc=3,lp=0,pb=1,mode=normal,nice=32,mf=bt4,depth=32";

FirmwareData::FirmwareData() : rng_(12345)
{
    for (int i = 0; i < 400; ++i) {
        std::string word;
        // Each word has 3 to 11 characters, drawn from the 64 codes 32 to 95.
        for (int n = 3 + static_cast<int>(rng_() % 9); n > 0; --n)
            word.push_back(static_cast<char>(rng_() % 64 + 32));
        words_.push_back(word);
    }
}

void FirmwareData::fill(std::string& out, size_t size)
{
    while (out.size() < size) {
        // Kinds 0–5 append a word, 6–7 append sixteen bytes of 0–7, 8 appends a run of 0–255 0xff
        // bytes, and 9 appends 24 random bytes. A piece is always appended whole, so `out` can end
        // past `size`.
        unsigned kind = rng_() % 10;
        if (kind < 6) {
            out += words_[rng_() % words_.size()];
        } else if (kind < 8) {
            for (int i = 0; i < 16; ++i)
                out.push_back(static_cast<char>(rng_() % 8));
        } else if (kind < 9) {
            out.append(rng_() % 256, '\xff');
        } else {
            for (int i = 0; i < 24; ++i)
                out.push_back(static_cast<char>(rng_()));
        }
    }
}

bool run_xz(std::vector<std::string> args, int in, int out)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid;
    int status = 0;
    // waitpid runs only after a successful spawn; the exit status counts only for a normal exit.
    bool ok = posix_spawnp(&pid, "xz", &actions, nullptr, argv.data(), environ) == 0 &&
              waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    posix_spawn_file_actions_destroy(&actions);
    return ok;
}
