// Diagnostic lines of the container core: what a result code cannot say (which
// file, what is left to do by hand). The core never prints; a program that
// wants the lines installs a sink, and without one they are dropped.
#pragma once

// Receives one complete line, ending in "\n".
typedef void (*xqm_diagnostic_sink)(const char *line, void *user);

// Installs the sink (null drops the lines). Install it before other threads
// use the core.
void xqm_set_diagnostic_sink(xqm_diagnostic_sink sink, void *user);

// A sink that writes each line to standard error, for programs whose standard
// error is where their diagnostics belong.
void xqm_diagnostic_to_stderr(const char *line, void *user);
