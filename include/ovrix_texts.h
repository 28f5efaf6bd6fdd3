/* ovrix: the texts a host may read. Device statuses (member "status" of the
   device events) and the log lines that report the outcome of a request
   which has no event of its own; each log line ends with a newline, and the
   ones named ..._PREFIX go on with the reason. */
#ifndef OVRIX_TEXTS_H
#define OVRIX_TEXTS_H

/* Device statuses. A failed run's status is OVRIX_STATUS_FAILED followed by
   its reason. */
#define OVRIX_STATUS_ONLINE "ONLINE"
#define OVRIX_STATUS_OFFLINE "OFFLINE"
#define OVRIX_STATUS_AT_ONLINE "AT_ONLINE"
#define OVRIX_STATUS_AT_OFFLINE "AT_OFFLINE"
#define OVRIX_STATUS_CONNECTING "CONNECTING"
#define OVRIX_STATUS_RUNNING "RUNNING"
#define OVRIX_STATUS_SUCCEEDED "SUCCEEDED"
#define OVRIX_STATUS_FAILED "FAILED"
#define OVRIX_STATUS_OPEN_FAILED OVRIX_STATUS_FAILED "open serial device failed"
/* A device whose download ovrix_download_stop took off-line. */
#define OVRIX_REASON_STOPPED "download stopped by the host"
#define OVRIX_STATUS_STOPPED OVRIX_STATUS_FAILED OVRIX_REASON_STOPPED

/* An export refused its document; the reasons follow, one line each. */
#define OVRIX_LOG_BAD_DOCUMENT "Failed to parse configuration"

/* ovrix_download_init */
#define OVRIX_LOG_PACKAGE_LOADED "initialized ovrix release package successfully."
#define OVRIX_LOG_PACKAGE_REFUSED "a download session is running: the release package is not loaded"

/* ovrix_download_start; a failed start has no event. */
#define OVRIX_LOG_START_FAILED_PREFIX "ovrix download engine started failed: "
#define OVRIX_LOG_START_PREPARE_FAILED "boot engine startup failed"
#define OVRIX_LOG_START_RUNNING "a download session is already running"

/* ovrix_download_stop before the start has completed. */
#define OVRIX_LOG_STOP_DEFERRED "the download engine is starting: it stops once started"

/* Release jobs: member "error" of their events, exactly one of these; the
   reason is in the job's log lines. */
#define OVRIX_RELEASE_CONFIG_UNREADABLE "can't read config files"
#define OVRIX_RELEASE_GENERATE_FAILED "generate release package failed"
#define OVRIX_RELEASE_KEYGEN_ZIPPED "should not generate keys with zipped configurations"
#define OVRIX_RELEASE_KEYGEN_FAILED "generate release security keys failed"
#define OVRIX_RELEASE_SIGN_FAILED "sign image failed"
#define OVRIX_RELEASE_LIST_IMAGES_FAILED "get image list failed"

#endif
