// What out_open_kind needs of temporary names: the operation and the writer
// they name, and the removal of leftovers (see temporary_names.cpp).
#pragma once

#include "xqm/publish.h"

namespace xqm_internal {

// The operation set with xqm_output_set_operation ("output" when none was).
void output_operation(char (&operation)[XQM_OPERATION_NAME_LIMIT + 1]);

// This process as the writer of a temporary: its pid and start time.
xqm_output_writer this_writer();

// Removes, from `directory`, the temporaries and work folders that
// `operation` left for `final_name` in earlier runs whose process has ended
// and which no process holds; names each removal, and each one that a run
// still in progress holds, on the diagnostic sink.
void remove_leftover_temporaries(int directory, const char *operation, const char *final_name);

}  // namespace xqm_internal
