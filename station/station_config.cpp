/*
 * Reads and writes the station's keys through two ProfileIni files: Config.ini, for the SETTING
 * and INFO sections, and Res/custom.ini, which is only read here. Slot keys are PORTn and
 * USB_ADDRn, with n from 1. Every call goes to the file afresh, with no cached values.
 */
#include "station_config.h"

namespace {

const QString SETTING = QStringLiteral("SETTING");
const QString INFO = QStringLiteral("INFO");

QString flag_text(bool on)
{
    // Flags are stored as 1 or 0; a read takes any nonzero number as on.
    return on ? QStringLiteral("1") : QStringLiteral("0");
}

}  // namespace

StationConfig::StationConfig(const QString& home)
    : config_(home + QStringLiteral("/Config.ini")), custom_(home + QStringLiteral("/Res/custom.ini"))
{
}

QString StationConfig::software_path(const QString& fallback) const
{
    return config_.read_text(SETTING, QStringLiteral("SoftwarePath"), fallback);
}

bool StationConfig::set_software_path(const QString& path) const
{
    return config_.write_text(SETTING, QStringLiteral("SoftwarePath"), path);
}

int StationConfig::reboot() const
{
    // -1 comes back only when the key is missing; a present value without digits reads 0.
    return config_.read_int(SETTING, QStringLiteral("REBOOT"), -1);
}

int StationConfig::at_fallback() const
{
    return config_.read_int(SETTING, QStringLiteral("atFallback"), -1);
}

bool StationConfig::set_reboot(bool on) const
{
    return config_.write_text(SETTING, QStringLiteral("REBOOT"), flag_text(on));
}

bool StationConfig::set_at_fallback(bool on) const
{
    return config_.write_text(SETTING, QStringLiteral("atFallback"), flag_text(on));
}

QString StationConfig::port(int n) const
{
    return config_.read_text(INFO, QStringLiteral("PORT%1").arg(n));
}

ProfileWrite StationConfig::set_ports(const QStringList& locations) const
{
    QList<QPair<QString, QString>> entries;
    // Writes only as many keys as it is given: three locations write PORT1 to PORT3, and PORT4
    // onwards stay as they were.
    for (qsizetype i = 0; i < locations.size(); ++i)
        entries.append({QStringLiteral("PORT%1").arg(i + 1), locations[i]});
    return config_.write_texts(INFO, entries);
}

ProfileWrite StationConfig::set_port_record(const QStringList& locations, const QStringList& paths) const
{
    QList<QPair<QString, QString>> entries;
    // value() gives an empty string past a short list, so a list of five still writes PORT6 to
    // PORT20, empty.
    for (int n = 1; n <= PORT_COUNT; ++n)
        entries.append({QStringLiteral("PORT%1").arg(n), locations.value(n - 1)});
    for (int n = 1; n <= PORT_COUNT; ++n)
        entries.append({QStringLiteral("USB_ADDR%1").arg(n), paths.value(n - 1)});
    return config_.write_texts(INFO, entries);
}

QString StationConfig::unsaved_message(const ProfileWrite& write) const
{
    // A failed write is reported before any refused keys, since then nothing was saved.
    if (!write.saved)
        return QStringLiteral("%1 cannot be written: the settings are not saved.").arg(config_.path());
    if (!write.refused.isEmpty())
        return QStringLiteral("%1 not saved in %2: a value may not hold a line break or a NUL character.")
            .arg(write.refused.join(QStringLiteral(", ")), config_.path());
    return {};
}

QString StationConfig::usb_addr(int n) const
{
    return config_.read_text(INFO, QStringLiteral("USB_ADDR%1").arg(n));
}

QString StationConfig::obj_version() const
{
    // Read from custom.ini, not from Config.ini.
    return custom_.read_text(SETTING, QStringLiteral("objversion"));
}
