/*
 * Asks the device for max-download-size and turns its answer into the limit for image loads. A
 * failed or empty answer is refused, and so are a signed, unparsable or zero one. The result is
 * capped on links that are not USB, and a limit below the minimum sparse file is refused.
 */
#include "download/image_limit.h"

#include "fastboot/fastboot.h"
#include "fastboot/util.h"

#include <android-base/parseint.h>
#include <android-base/strings.h>

#include <cstdio>

namespace {

constexpr uint64_t UART_LIMIT = 0x40000;
constexpr int64_t MIN_LIMIT = 4200;

bool parse_limit(const std::string& answer, uint64_t& value)
{
    std::string text = android::base::Trim(answer);
    // A leading sign is refused before ParseUint, so only plain digits pass.
    if (text.empty() || text[0] == '-' || text[0] == '+' || !android::base::ParseUint(text, &value)) {
        fprintf(stderr, "couldn't parse max-download-size '%s'\n", text.c_str());
        fastboot_set_error("couldn't parse max-download-size '%s'", text.c_str());
        return false;
    }
    return true;
}

bool too_small()
{
    printf("target max download size is too small to hold the minimum sparse file\n");
    return false;
}

}  // namespace

bool image_download_limit(Transport& transport, uint64_t& limit)
{
    std::string answer;
    // A failed query keeps the fastboot error it set itself; only the lines are added here.
    if (!fastboot_getvar(transport, "max-download-size", answer)) {
        fprintf(stderr, "target didn't report max-download-size\n");
        return too_small();
    }
    uint64_t value = 0;
    if (answer.empty()) {
        fprintf(stderr, "target didn't report max-download-size\n");
        fastboot_set_error("target didn't report max-download-size");
        return too_small();
    }
    if (!parse_limit(answer, value))
        return too_small();
    if (value == 0) {
        fastboot_set_error("target max download size is too small");
        return too_small();
    }
    fprintf(stderr, "target reported max download size of %lld bytes\n", static_cast<long long>(value));
    limit = value;
    // The cap returns before the minimum check: a reported 0x100000 on such a link becomes 0x40000
    // and is accepted.
    if (!transport.context.usb_link && limit > UART_LIMIT) {
        limit = UART_LIMIT;
        return true;
    }
    // For example, a USB device reporting 4000 bytes is refused here.
    if (static_cast<int64_t>(limit) < MIN_LIMIT) {
        fastboot_set_error("target max download size is too small");
        return too_small();
    }
    return true;
}
