// The exported C interface: each export checks and copies its argument,
// queues a command for the loop thread and returns.
#include "engine_modules.h"

#include "command_payloads.h"
#include "core/events.h"
#include "core/json_args.h"
#include "download/session.h"
#include "release/jobs/jobs.h"

#include <ovrix.h>

#include <cstdio>
#include <exception>

// C linkage and default visibility keep the symbol unmangled and exported, even when the rest of
// the library is built with hidden visibility.
#define OVRIX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Runs an export's body; nothing thrown inside reaches the host.
template <typename Body>
int guarded(Body body)
{
    // A std::exception becomes -1, with its message reported behind "* ". Other exception types
    // are not caught here.
    try {
        return body();
    } catch (const std::exception& e) {
        report_argument_error(std::string("* ") + e.what() + "\n");
        return -1;
    }
}

int queue(int type, std::unique_ptr<CommandPayload> payload = nullptr)
{
    // 0 only when the loop accepted the command.
    return engine_queue_command(type, std::move(payload)) ? 0 : -1;
}

// Parses `json` and reads it with `read`, which fills a payload; -1 when the
// text does not parse or its members have the wrong types.
template <typename Payload, typename Read>
int queue_document(int type, const char* json, Read read)
{
    return guarded([&] {
        Json::Value root;
        if (!parse_argument(json, root))
            return -1;
        // The reader collects errors instead of throwing, so `read` fills every member and the
        // errors are checked once afterwards.
        MemberReader member(root);
        auto payload = std::make_unique<Payload>();
        read(member, root, *payload);
        if (!member.ok()) {
            report_argument_error(member.errors());
            return -1;
        }
        // The command is queued only after the whole document has been read without error.
        return queue(type, std::move(payload));
    });
}

void read_init_args(MemberReader& member, const Json::Value&, DownloadInitArgs& args)
{
    // A non-null "path" wins. Otherwise "address" and "size" are read instead, and any path is
    // ignored.
    if (!member.is_null("path")) {
        args.path = member.text("path");
    } else {
        args.address = static_cast<uintptr_t>(member.uint64("address"));
        args.size = member.uint64("size");
    }
}

void read_options(MemberReader& member, const Json::Value&, DownloadOptions& options)
{
    // Every option is read, so one bad member is reported together with the others.
    options.baud_rate = member.int32("baudRate");
    options.usb_only = member.flag("usbOnly");
    options.usb_auto_enable = member.flag("usbAutoEnable");
    options.enable_once = member.flag("enableOnce");
    options.auto_boot = member.flag("autoBoot");
    options.dump_enable = member.flag("dumpEnable");
    options.disabled_groups = member.value("disabledGroups");
    options.reboot = member.flag("reboot");
    options.production_mode = member.flag("productionMode");
    options.at_fallback = member.flag("atFallback");
}

int queue_release(int type, const char* json)
{
    return guarded([&] {
        Json::Value root;
        if (!parse_argument(json, root))
            return -1;
        std::string errors;
        // release_job_read checks the document for its own job type. A null job means `errors`
        // holds the reasons.
        std::unique_ptr<ReleaseJob> job = release_job_read(type, root, errors);
        if (!job) {
            report_argument_error(errors);
            return -1;
        }
        return queue(type, std::move(job));
    });
}

}  // namespace

OVRIX_EXPORT int ovrix_engine_init(void)
{
    // The module table is built at each call and handed to engine_init.
    return guarded([] { return engine_init(engine_modules()); });
}

OVRIX_EXPORT int ovrix_engine_exit(void)
{
    return guarded([] { return engine_exit(); });
}

OVRIX_EXPORT int ovrix_engine_register_cb(ovrix_engine_cb cb, int user)
{
    // Registered at once on the caller's thread, not queued.
    return events_register_callback(cb, user);
}

OVRIX_EXPORT void ovrix_engine_unregister_cb(void)
{
    events_unregister_callback();
}

OVRIX_EXPORT int ovrix_download_init(const char* json)
{
    // Printed before the arguments are checked, so it appears even when the call returns -1.
    printf("initializing ovrix release package...\n");
    return queue_document<DownloadInitArgs>(ENGINE_CMD_DOWNLOAD_INIT, json, read_init_args);
}

OVRIX_EXPORT int ovrix_download_start(const char* json)
{
    printf("starting ovrix download engine...\n");
    return queue_document<DownloadOptions>(ENGINE_CMD_DOWNLOAD_START, json, read_options);
}

OVRIX_EXPORT int ovrix_download_stop(void)
{
    printf("stopping ovrix download engine...\n");
    return queue(ENGINE_CMD_DOWNLOAD_STOP);
}

OVRIX_EXPORT int ovrix_download_enable_device(const char* json)
{
    return queue_document<DevicePath>(ENGINE_CMD_ENABLE_DEVICE, json,
        [](MemberReader& member, const Json::Value&, DevicePath& device) {
            device.path = member.text("path");
        });
}

OVRIX_EXPORT int ovrix_download_config_trainings(const char* json)
{
    // The document is queued whole, with no check of its members. apply_trainings checks the
    // entries later, on the loop thread.
    return guarded([&] {
        Json::Value root;
        if (!parse_argument(json, root))
            return -1;
        auto payload = std::make_unique<JsonPayload>();
        payload->document = std::move(root);
        return queue(ENGINE_CMD_CONFIG_TRAININGS, std::move(payload));
    });
}

OVRIX_EXPORT int ovrix_download_get_trainings(void)
{
    return queue(ENGINE_CMD_GET_TRAININGS);
}

OVRIX_EXPORT int ovrix_download_cust(const char* name, ovrix_download_cust_cb cb)
{
    // Set at once on the caller's thread, and always reported as 0.
    download_set_cust(name, cb);
    return 0;
}

OVRIX_EXPORT int ovrix_prodmode_start(void)
{
    printf("starting ovrix production mode engine...\n");
    return queue(ENGINE_CMD_PRODMODE_START);
}

OVRIX_EXPORT int ovrix_prodmode_stop(void)
{
    printf("stopping ovrix production mode engine...\n");
    return queue(ENGINE_CMD_PRODMODE_STOP);
}

OVRIX_EXPORT int ovrix_release_generate(const char* json)
{
    return queue_release(ENGINE_CMD_RELEASE_GENERATE, json);
}

OVRIX_EXPORT int ovrix_release_keygen(const char* json)
{
    return queue_release(ENGINE_CMD_RELEASE_KEYGEN, json);
}

OVRIX_EXPORT int ovrix_release_sign(const char* json)
{
    return queue_release(ENGINE_CMD_RELEASE_SIGN, json);
}

OVRIX_EXPORT int ovrix_release_list_products(const char* json)
{
    return queue_release(ENGINE_CMD_RELEASE_LIST_PRODUCTS, json);
}

OVRIX_EXPORT int ovrix_release_list_images(const char* json)
{
    return queue_release(ENGINE_CMD_RELEASE_LIST_IMAGES, json);
}
