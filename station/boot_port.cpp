/*
 * Decides whether a serial port is a boot port: the vendor id must match, the product id must be
 * one of the two listed, and the description must be the known one or absent.
 */
#include "boot_port.h"

namespace {

constexpr int BOOT_VENDOR = 0x2ECC;
constexpr int BOOT_PRODUCTS[] = {0x3017, 0x3004};
const QString BOOT_DESCRIPTION = QStringLiteral("Zaph Usb Boot Port");

}  // namespace

bool is_boot_port(int vendor_id, int product_id, const QString& description)
{
    if (vendor_id != BOOT_VENDOR)
        return false;
    bool boot_product = false;
    for (int product : BOOT_PRODUCTS)
        boot_product = boot_product || product == product_id;
    return boot_product && (description == BOOT_DESCRIPTION || description == NO_DESCRIPTION);
}
