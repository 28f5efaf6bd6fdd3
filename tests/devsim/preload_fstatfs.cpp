// umockdev's preload answers fstatfs() for its sysfs files by mapping the
// descriptor to a path in buffers that all threads share, without a lock: two
// threads in it at once can read each other's path, and libudev then takes a
// sysfs device for none (a lookup fails, or the testbed drops a uevent). Every
// program that links the simulator passes its fstatfs() calls through here,
// one at a time.
#include <dlfcn.h>
#include <sys/statfs.h>

#include <cerrno>
#include <mutex>

namespace {

std::mutex preload_mutex;

template <typename Buffer>
int call_next(const char* name, int fd, Buffer* buffer)
{
    using Function = int (*)(int, Buffer*);
    static Function next = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    std::lock_guard lock(preload_mutex);
    return next(fd, buffer);
}

}  // namespace

extern "C" int fstatfs(int fd, struct statfs* buffer) noexcept
{
    return call_next("fstatfs", fd, buffer);
}

extern "C" int fstatfs64(int fd, struct statfs64* buffer) noexcept
{
    return call_next("fstatfs64", fd, buffer);
}
