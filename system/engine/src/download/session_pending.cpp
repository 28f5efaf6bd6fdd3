// Placeholder until download sessions are built.
#include "download/session.h"

#include <cstdio>

// Only logs: the record is dropped and no init event is posted.
void download_init_command(std::unique_ptr<DownloadInitArgs>)
{
    printf("download init is not available yet\n");
}

void download_start_command(std::unique_ptr<DownloadOptions>)
{
    printf("download start is not available yet\n");
}

// Nothing is held here to release or stop.
void download_session_closed()
{
}

void download_set_cust(const char*, ovrix_download_cust_cb)
{
}
