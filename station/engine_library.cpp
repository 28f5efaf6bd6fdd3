/*
 * Opens the engine library with dlopen and keeps one function pointer per entry point in api_.
 * Each wrapper calls through its pointer only when that pointer is set. A symbol the library
 * lacks, or a library never loaded (the default EngineApi holds only null pointers), therefore
 * turns that call into a no-op, and download_init() returns 0 instead.
 */
#include "engine_library.h"

#include <QFile>

#include <dlfcn.h>

namespace {

template <typename Function>
void look_up(void* module, const char* name, Function& function)
{
    // A symbol dlsym cannot find leaves the pointer null, which the wrappers below test; load()
    // still returns true in that case.
    function = reinterpret_cast<Function>(dlsym(module, name));
}

}  // namespace

bool EngineLibrary::load(const QString& folder)
{
    library_path_ = folder + QStringLiteral("/libovrix.so");
    // RTLD_NOW resolves the library's undefined symbols at once, so a missing dependency fails
    // here rather than at a later call. RTLD_LOCAL keeps its symbols out of the global namespace.
    // The handle is never closed.
    void* module = dlopen(QFile::encodeName(library_path_).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* reason = dlerror();
        load_error_ = QString::fromLocal8Bit(reason ? reason : "");
        return false;
    }
    look_up(module, "ovrix_engine_init", api_.engine_init);
    look_up(module, "ovrix_engine_exit", api_.engine_exit);
    look_up(module, "ovrix_engine_register_cb", api_.engine_register_cb);
    look_up(module, "ovrix_engine_unregister_cb", api_.engine_unregister_cb);
    look_up(module, "ovrix_download_init", api_.download_init);
    look_up(module, "ovrix_download_start", api_.download_start);
    look_up(module, "ovrix_download_stop", api_.download_stop);
    look_up(module, "ovrix_download_enable_device", api_.download_enable_device);
    return true;
}

void EngineLibrary::engine_init() const
{
    if (api_.engine_init)
        api_.engine_init();
}

void EngineLibrary::engine_exit() const
{
    if (api_.engine_exit)
        api_.engine_exit();
}

void EngineLibrary::register_callback(ovrix_engine_cb callback) const
{
    if (api_.engine_register_cb)
        api_.engine_register_cb(callback, 0);
}

void EngineLibrary::unregister_callback() const
{
    if (api_.engine_unregister_cb)
        api_.engine_unregister_cb();
}

int EngineLibrary::download_init(const QByteArray& document) const
{
    return api_.download_init ? api_.download_init(document.constData()) : 0;
}

void EngineLibrary::download_start(const QByteArray& document) const
{
    if (api_.download_start)
        api_.download_start(document.constData());
}

void EngineLibrary::download_stop() const
{
    if (api_.download_stop)
        api_.download_stop();
}

void EngineLibrary::enable_device(const QByteArray& document) const
{
    if (api_.download_enable_device)
        api_.download_enable_device(document.constData());
}
