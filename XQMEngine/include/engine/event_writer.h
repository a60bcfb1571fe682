// The writer of event lines, shared by the engine and the mount workers: one
// JSON object per line on standard output, each opened with the envelope of
// xqm/event_lines.h and closed (and flushed) the same way.
#pragma once

#include <cstdio>

#include "xqm/container_result.h"
#include "xqm/event_lines.h"

// Writes text as a JSON string: quotation mark and backslash escaped, every
// byte below 0x20 as \u00XX, every other byte (UTF-8 included) unchanged.
void json_string(const char *text);
void json_string_to(FILE *out, const char *text);

// Every event line is written between these two: the envelope
// {"version":1,"event":"<kind>" opens it, then the line's own members each
// with its leading comma, then event_end() closes and flushes it.
void event_begin(bv_event_kind kind);
void event_end();

// Prints the whole result line of a container record in the layout's order.
void print_container_result_line(const bv_container_result &record, bv_result_layout layout);

// Prints {"version":1,"event":"error","code":...,"message":...} and returns the
// exit status for it: 2 when the code is exactly "credentials", else 1.
int failure(const char *code, const char *message);

// As failure(), for a failure of the file the verb writes rather than of the
// container it reads: the line ends with "destination":true.
int output_failure(const char *code, const char *message);
