// Hands a diagnostic line to the installed sink (see xqm/diagnostics.h).
#pragma once

#include "xqm/diagnostics.h"

// Formats one line (the format ends in "\n") and passes it to the sink;
// nothing without a sink.
void xqm_diagnostic(const char *format, ...) __attribute__((format(printf, 1, 2)));
