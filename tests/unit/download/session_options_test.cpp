// What the start options become for the device manager and the plan filter.
#include "download/session.h"

#include <gtest/gtest.h>

namespace {

TEST(SessionOptions, EachOptionReachesItsOwnSetting)
{
    struct Case {
        const char* what;
        void (*set)(DownloadOptions&);
        EngineSettings settings;
        PlanOptions flags;
    };
    // Builds the expected settings, with mode always ENGINE_MODE_DOWNLOAD.
    auto settings = [](bool usb_only, bool auto_enable, bool once, bool at) {
        EngineSettings s;
        s.usb_only = usb_only;
        s.usb_auto_enable = auto_enable;
        s.enable_once = once;
        s.at_fallback = at;
        s.mode = ENGINE_MODE_DOWNLOAD;
        return s;
    };
    // Each case turns on a single option. reboot, autoBoot and productionMode must reach only the
    // plan flags, in the order {reboot, auto_boot, production_mode}, and the other options must
    // reach only their own engine setting.
    const Case cases[] = {
        {"none", [](DownloadOptions&) {}, settings(false, false, false, false), {}},
        {"usbOnly", [](DownloadOptions& o) { o.usb_only = true; }, settings(true, false, false, false), {}},
        {"usbAutoEnable", [](DownloadOptions& o) { o.usb_auto_enable = true; }, settings(false, true, false, false), {}},
        {"enableOnce", [](DownloadOptions& o) { o.enable_once = true; }, settings(false, false, true, false), {}},
        {"atFallback", [](DownloadOptions& o) { o.at_fallback = true; }, settings(false, false, false, true), {}},
        {"reboot", [](DownloadOptions& o) { o.reboot = true; }, settings(false, false, false, false), {true, false, false}},
        {"autoBoot", [](DownloadOptions& o) { o.auto_boot = true; }, settings(false, false, false, false), {false, true, false}},
        {"productionMode", [](DownloadOptions& o) { o.production_mode = true; }, settings(false, false, false, false),
         {false, false, true}},
    };
    for (const Case& c : cases) {
        DownloadOptions options;
        // The baud rate is set in every case and must pass through unchanged, whichever option is
        // on.
        options.baud_rate = 921600;
        c.set(options);
        EngineSettings s = download_engine_settings(options);
        PlanOptions f = download_plan_options(options);
        EXPECT_EQ(s.baud_rate, 921600) << c.what;
        // Checking every field in every case catches an option that also turns on a neighbour.
        EXPECT_EQ(s.usb_only, c.settings.usb_only) << c.what;
        EXPECT_EQ(s.usb_auto_enable, c.settings.usb_auto_enable) << c.what;
        EXPECT_EQ(s.enable_once, c.settings.enable_once) << c.what;
        EXPECT_EQ(s.at_fallback, c.settings.at_fallback) << c.what;
        // No option changes the engine mode away from download.
        EXPECT_EQ(s.mode, ENGINE_MODE_DOWNLOAD) << c.what;
        EXPECT_EQ(f.reboot, c.flags.reboot) << c.what;
        EXPECT_EQ(f.auto_boot, c.flags.auto_boot) << c.what;
        EXPECT_EQ(f.production_mode, c.flags.production_mode) << c.what;
    }
}

}  // namespace
