// Flash information images (formats/flash_info.h): one block per flash entry
// with the geometry and wiring of the flash and the devices it may be.
// Writing one also gives each flash entry its index as `id` and turns the
// numbers of its flash description into integers for the later steps.
#include "release/images/kinds/kinds.h"

#include "release/config/json.h"
#include "release/config/size.h"
#include "release/files/image_io.h"

#include "formats/flash_info.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct PortCode {
    const char* port;
    uint8_t code;
    bool ssp;  // the pin-mux and clock settings apply
};

constexpr PortCode PORTS[] = {{"QSPI", 0, false}, {"SSP0", 1, true},  {"SSP1", 2, true}, {"SSP2", 3, true},
                              {"QSPI2", 4, false}, {"EMMC", 5, false}, {"MEM", 6, false}};

constexpr const char* PIN_MUXES[] = {
    "SSP_GPIO4_FUNC2_GPIO5_FUNC2_GPIO6_FUNC2_GPIO7_FUNC2",
    "SSP_GPIO4_FUNC7_GPIO5_FUNC7_GPIO6_FUNC7_GPIO7_FUNC7",
    "SSP_GPIO12_FUNC1_GPIO13_FUNC1_GPIO14_FUNC1_GPIO15_FUNC1",
    "SSP_GPIO16_FUNC2_GPIO17_FUNC2_GPIO19_FUNC2_GPIO18_FUNC2",
    "SSP_GPIO16_FUNC2_GPIO17_FUNC2_GPIO18_FUNC4_GPIO19_FUNC4",
    "SSP_GPIO33_FUNC1_GPIO34_FUNC1_GPIO35_FUNC1_GPIO36_FUNC1",
    "SSP_GPIO33_FUNC2_GPIO34_FUNC2_GPIO35_FUNC2_GPIO36_FUNC2",
    "SSP_GPIO64_FUNC7_GPIO63_FUNC7_GPIO61_FUNC7_GPIO62_FUNC7",
    "SSP_GPIO71_FUNC2_GPIO72_FUNC2_GPIO73_FUNC2_GPIO74_FUNC2",
    "SSP_QSPI_CLK_FUNC2_QSPI_CS1_FUNC2_QSPI_DAT1_FUNC2_QSPI_DAT0_FUNC2",
    "SSP_QSPI_CLK_FUNC4_QSPI_CS1_FUNC4_QSPI_DAT1_FUNC4_QSPI_DAT0_FUNC4",
};  // codes 1 to 11

constexpr const char* CLOCKS[] = {"SSP_CLK_52M", "SSP_CLK_26M", "SSP_CLK_13M", "SSP_CLK_6500K"};  // codes 0 to 3

// The five geometry sizes, in the block's order.
constexpr const char* GEOMETRY[] = {"minIoSize", "pebSize", "pageSize", "sectorSize", "blockSize"};
static_assert(std::size(GEOMETRY) == std::tuple_size_v<decltype(FlashInfoBlock::geometry)>);

// "prefix" + the text with ASCII letters upper-cased, white space removed,
// and `underscored` characters turned into underscores.
std::string normalised(const std::string& prefix, const std::string& text, const char* underscored)
{
    std::string result = prefix;
    for (char c : text) {
        if (c == ' ' || (c >= '\t' && c <= '\r'))
            continue;
        if (c != '\0' && strchr(underscored, c))
            c = '_';
        else if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        result.push_back(c);
    }
    return result;
}

// The code of `text` in the table (offset by `first`), or -1.
template <size_t N>
int table_code(const char* const (&table)[N], const std::string& text, int first)
{
    for (size_t i = 0; i < N; ++i)
        if (text == table[i])
            return static_cast<int>(i) + first;
    return -1;
}

// The pin setup byte: clock code in bits 6-7, pin-mux code in bits 0-5; false
// after the message of a setting that names nothing.
bool pin_setup(const Json::Value& entry, const PortCode& port, uint8_t& setup)
{
    setup = 0;
    if (!port.ssp)
        return true;
    int mux = 0;
    int clock = 0;
    if (release_has(entry, "gpio")) {
        std::string gpio = release_text(entry, "gpio");
        mux = table_code(PIN_MUXES, normalised("SSP_", gpio, "@,"), 1);
        if (mux < 0) {
            printf("Error: invalid gpio config value: %s\n", gpio.c_str());
            return false;
        }
    }
    if (release_has(entry, "clk")) {
        std::string clk = release_text(entry, "clk");
        clock = table_code(CLOCKS, normalised("SSP_CLK_", clk, ""), 0);
        if (clock < 0) {
            printf("Error: invalid clk config value: %s\n", clk.c_str());
            return false;
        }
    }
    setup = static_cast<uint8_t>(clock * 64 + mux);
    return true;
}

const PortCode& port_code(const std::string& port)
{
    for (const PortCode& code : PORTS)
        if (port == code.port)
            return code;
    return PORTS[0];
}

bool read_number(const Json::Value& object, const char* name, uint64_t max, uint64_t& value)
{
    return release_value_number(release_member(object, name), max, value);
}

bool bad_number(const std::string& flash, const char* name)
{
    printf("error: flash config \"%s\" has no valid %s.\n", flash.c_str(), name);
    return false;
}

bool read_devices(Json::Value& devices, const std::string& flash_name, std::vector<FlashChip>& out)
{
    release_require_objects(devices, "devices of flash config \"" + flash_name + "\"");
    for (Json::Value& device : devices) {
        uint64_t vendor_id = 0;
        uint64_t device_id = 0;
        if (!read_number(device, "vendorId", 0xFFFF, vendor_id))
            return bad_number(flash_name, "vendorId");
        if (!read_number(device, "deviceId", 0xFFFF, device_id))
            return bad_number(flash_name, "deviceId");
        out.push_back({static_cast<uint16_t>(vendor_id), static_cast<uint16_t>(device_id),
                       release_text(device, "name")});
        device["vendorId"] = Json::UInt64(vendor_id);
        device["deviceId"] = Json::UInt64(device_id);
    }
    return true;
}

// Flash entry `index` as its block holds it; the entry and its description
// get their numbers.
bool read_flash(Json::Value& entry, Json::ArrayIndex index, FlashInfoBlock& info)
{
    const PortCode& port = port_code(release_text(entry, "port"));
    if (!pin_setup(entry, port, info.pin_setup))
        return false;
    entry["id"] = static_cast<Json::Int>(index);
    release_object(entry, "flash");
    Json::Value& flash = entry["flash"];
    std::string flash_name = release_text(flash, "name");
    uint64_t erased = 0;
    if (release_array(flash, "devices").empty()) {
        printf("error: flash config \"%s\" lists no devices.\n", flash_name.c_str());
        return false;
    }
    if (!read_devices(flash["devices"], flash_name, info.devices))
        return false;
    if (!read_number(flash, "erasedValue", 0xFFFFFFFF, erased))
        return bad_number(flash_name, "erasedValue");
    info.chip = info.devices[0];
    info.type = release_text(flash, "type");
    for (size_t i = 0; i < std::size(GEOMETRY); ++i) {
        info.geometry[i] = static_cast<uint32_t>(release_size(flash, GEOMETRY[i]));
        flash[GEOMETRY[i]] = Json::UInt(info.geometry[i]);
    }
    info.flash_size = release_size(flash, "flashSize");
    info.erased_value = static_cast<uint8_t>(erased);
    info.port = port.code;
    info.combined_size_mib = static_cast<uint8_t>(release_size(flash, "combinedFlashSize") >> 20);
    flash["flashSize"] = Json::UInt64(info.flash_size);
    flash["erasedValue"] = Json::UInt(erased & 0xFF);
    return true;
}

}  // namespace

bool write_finf_image(ImageJob& job)
{
    if (lseek(job.out(), 0, SEEK_SET) != 0)
        return false;
    Json::Value& flashes = job.flashes();
    release_require_objects(flashes, "flashes");
    FlashInfo info;
    for (Json::ArrayIndex i = 0; i < flashes.size(); ++i) {
        info.flashes.emplace_back();
        if (!read_flash(flashes[i], i, info.flashes.back()))
            return false;
    }
    std::vector<uint8_t> image = flash_info_write(info);
    return release_write_all(job.out(), image.data(), image.size());
}
