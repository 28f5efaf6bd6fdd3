// Routes the messages of the libraries the engine uses into the log capture.
#pragma once

// Process-wide hooks, installed once.
void log_route_dependencies();
