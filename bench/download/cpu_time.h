// User CPU seconds: the process's, its threads', and the engine's share.
#pragma once

// The whole process.
double process_user_seconds();

// This process's threads named `name`, or its main thread for a null name.
double thread_user_seconds(const char* name);

// The process less the boards' readers and the main thread, which waits for
// the host events.
double engine_user_seconds();

// The calling thread.
double thread_user_now();
