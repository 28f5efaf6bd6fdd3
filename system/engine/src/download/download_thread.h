// The per-device download thread.
#pragma once

struct LinkSession;

// Thread entry: runs the download plan for the session's device, stores the
// outcome in the session and sends its done wake-up.
void download_thread_main(void* session);
