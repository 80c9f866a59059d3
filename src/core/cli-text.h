#ifndef TU_CORE_CLI_TEXT_H
#define TU_CORE_CLI_TEXT_H

// Text listings of the server's objects, for people and for the tools that read them: a header
// line with the number of objects, then one block per object in index order. The formats are
// fixed, odd plurals included.
//
// Each returns a new string that the caller frees with tu_xfree(). Main thread only.

#include "core/core.h"

TU_EXPORT char *tu_module_list_to_string(tu_core *c);
TU_EXPORT char *tu_client_list_to_string(tu_core *c);
TU_EXPORT char *tu_card_list_to_string(tu_core *c);
TU_EXPORT char *tu_sink_list_to_string(tu_core *c);
TU_EXPORT char *tu_source_list_to_string(tu_core *c);
TU_EXPORT char *tu_sink_input_list_to_string(tu_core *c);
TU_EXPORT char *tu_source_output_list_to_string(tu_core *c);
TU_EXPORT char *tu_scache_list_to_string(tu_core *c);

// Every listing at once, with nothing between them: sinks, sources, sink inputs, source outputs,
// clients, cards, modules and cached samples.
TU_EXPORT char *tu_full_status_string(tu_core *c);

#endif
