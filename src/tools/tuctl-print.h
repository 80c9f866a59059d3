#ifndef TU_TOOLS_TUCTL_PRINT_H
#define TU_TOOLS_TUCTL_PRINT_H

// The texts tuctl prints for statistics, server information, the eight listings in long and short
// form and server events. Each function formats one record; the empty line between long entries
// is the caller's, because it spans listings.

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <tunra/introspect.h>
#include <tunra/subscribe.h>

// What the context itself knows about the connection, printed ahead of the server's record.
struct tu_tuctl_connection_info {
    const char *server_string;
    uint32_t library_protocol_version;
    uint32_t server_protocol_version;
    bool is_local;
    uint32_t client_index;
    size_t tile_size;
};

std::string tu_tuctl_format_stat(const tu_stat_info *i);
std::string tu_tuctl_format_server_info(const tu_tuctl_connection_info &c, const tu_server_info *i);
std::string tu_tuctl_format_module(const tu_module_info *i, bool short_form);
std::string tu_tuctl_format_client(const tu_client_info *i, bool short_form);
std::string tu_tuctl_format_card(const tu_card_info *i, bool short_form);
std::string tu_tuctl_format_sink(const tu_sink_info *i, bool short_form);
std::string tu_tuctl_format_source(const tu_source_info *i, bool short_form);
std::string tu_tuctl_format_sink_input(const tu_sink_input_info *i, bool short_form);
std::string tu_tuctl_format_source_output(const tu_source_output_info *i, bool short_form);
std::string tu_tuctl_format_sample(const tu_sample_info *i, bool short_form);
std::string tu_tuctl_format_event(tu_subscription_event_type_t t, uint32_t idx);

#endif
