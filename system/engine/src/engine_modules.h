// The wiring of the engine's layers to the core's loop.
#pragma once

#include "core/engine_loop.h"

// What ovrix_engine_init starts the loop with.
EngineModules engine_modules();

// Loop thread: runs one command of the host or a download thread.
void engine_run_command(EngineCommand command);
