// The engine library, loaded at run time from the station's own folder. A
// call through an entry point the library lacks is not made.
#pragma once

#include <ovrix.h>

#include <QByteArray>
#include <QString>

struct EngineApi {
    int (*engine_init)() = nullptr;
    int (*engine_exit)() = nullptr;
    int (*engine_register_cb)(ovrix_engine_cb, int) = nullptr;
    void (*engine_unregister_cb)() = nullptr;
    int (*download_init)(const char*) = nullptr;
    int (*download_start)(const char*) = nullptr;
    int (*download_stop)() = nullptr;
    int (*download_enable_device)(const char*) = nullptr;
};

class EngineLibrary {
public:
    EngineLibrary() = default;
    explicit EngineLibrary(const EngineApi& api) : api_(api) {}

    // Loads "libovrix.so" from `folder` by its full path; false when it cannot
    // be loaded (library_path() and load_error() then tell why). The library
    // stays loaded for the life of the process.
    bool load(const QString& folder);
    const QString& library_path() const { return library_path_; }
    const QString& load_error() const { return load_error_; }

    void engine_init() const;
    void engine_exit() const;
    void register_callback(ovrix_engine_cb callback) const;
    void unregister_callback() const;
    // The engine's result; 0 when the library lacks the call.
    int download_init(const QByteArray& document) const;
    void download_start(const QByteArray& document) const;
    void download_stop() const;
    void enable_device(const QByteArray& document) const;

private:
    EngineApi api_;
    QString library_path_;
    QString load_error_;
};
