/* ovrix: the flashing engine. Every text in and out is UTF-8 JSON. */
#ifndef OVRIX_H
#define OVRIX_H

#ifdef __cplusplus
extern "C" {
#endif

/* Host event callback: called on an engine pool thread, one event at a time;
   the text is valid only during the call. */
typedef void (*ovrix_engine_cb)(const char* eventJson, int user);

/* Host image hook: called on a device's download thread with a private copy of
   the image bytes; what the hook leaves in the copy is flashed to that device. */
typedef void (*ovrix_download_cust_cb)(char* data, int len, int order);

/* Event codes (member "event" of every event text). */
enum {
    OVRIX_EVENT_SYSTEM_LOG = 0,
    OVRIX_EVENT_DOWNLOAD_INIT = 1,
    OVRIX_EVENT_DOWNLOAD_START = 2,
    OVRIX_EVENT_DOWNLOAD_STOP = 3,
    OVRIX_EVENT_DOWNLOAD_GET_TRAININGS = 4,
    OVRIX_EVENT_DEVICE_NEW = 5,
    OVRIX_EVENT_DEVICE_CHANGE = 6,
    OVRIX_EVENT_RELEASE_LIST_PRODUCTS = 7,
    OVRIX_EVENT_RELEASE_GENERATE = 8,
    OVRIX_EVENT_PRODMODE_START = 9,
    OVRIX_EVENT_PRODMODE_STOP = 10,
    OVRIX_EVENT_RELEASE_KEYGEN = 11,
    OVRIX_EVENT_RELEASE_SIGN = 12,
    OVRIX_EVENT_RELEASE_LIST_IMAGES = 13
};

int ovrix_engine_init(void);
int ovrix_engine_exit(void);
int ovrix_engine_register_cb(ovrix_engine_cb cb, int user);
void ovrix_engine_unregister_cb(void);

int ovrix_download_init(const char* json);
int ovrix_download_start(const char* json);
int ovrix_download_stop(void);
int ovrix_download_enable_device(const char* json);
int ovrix_download_config_trainings(const char* json);
int ovrix_download_get_trainings(void);
int ovrix_download_cust(const char* name, ovrix_download_cust_cb cb);

int ovrix_prodmode_start(void);
int ovrix_prodmode_stop(void);

int ovrix_release_generate(const char* json);
int ovrix_release_keygen(const char* json);
int ovrix_release_sign(const char* json);
int ovrix_release_list_products(const char* json);
int ovrix_release_list_images(const char* json);

#ifdef __cplusplus
}
#endif

#endif
