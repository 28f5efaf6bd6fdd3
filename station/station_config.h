// The station's settings: Config.ini in its own folder and Res/custom.ini
// beside it.
#pragma once

#include "profile_ini.h"

#include <QString>
#include <QStringList>

inline constexpr int PORT_COUNT = 20;

class StationConfig {
public:
    explicit StationConfig(const QString& home);

    QString software_path(const QString& fallback = {}) const;
    bool set_software_path(const QString& path) const;
    // -1 when the key is missing.
    int reboot() const;
    int at_fallback() const;
    bool set_reboot(bool on) const;
    bool set_at_fallback(bool on) const;

    // Slot n's USB location and location path (n from 1).
    QString port(int n) const;
    // PORT1 onwards from `locations`, in one write.
    ProfileWrite set_ports(const QStringList& locations) const;
    QString usb_addr(int n) const;
    // All twenty PORTn and USB_ADDRn keys, empty ones too, in one write.
    ProfileWrite set_port_record(const QStringList& locations, const QStringList& paths) const;
    // What the operator is told of a write that left keys out; empty for none.
    QString unsaved_message(const ProfileWrite& write) const;

    // The only package base name accepted, or empty for any.
    QString obj_version() const;

    const QString& config_path() const { return config_.path(); }

private:
    ProfileIni config_;
    ProfileIni custom_;
};
