#include "core/cli.h"

#include <tunra/proplist.h>
#include <tunra/timeval.h>
#include <tunra/xmalloc.h>

#include "core/cli-command.h"
#include "core/client.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/rtclock.h"
#include "runtime/strbuf.h"
#include "transport/ioline.h"

struct tu_cli {
    tu_core *core;
    tu_module *module;

    tu_ioline *line;  // owns the channel
    tu_client *client;

    // Carries the end of the session out of the client's kill slot, which may be called from
    // inside one of this session's own commands.
    tu_defer_event *defer_eof;

    tu_cli_eof_cb_t eof_callback;
    void *eof_userdata;
    bool eof_reported;

    // The idle time-out, when one is set: armed until the session ends; last_line is when the
    // peer last sent a line.
    tu_time_event *idle_event;
    tu_usec_t idle_timeout, last_line;

    tu_cli_ifstate_t ifstate;
    tu_bool_t fail;  // what .fail and .nofail set; a session goes on after failures either way
};

namespace {

void report_eof(tu_cli *c) {
    if (c->eof_reported)
        return;
    c->eof_reported = true;

    if (c->eof_callback)
        c->eof_callback(c, c->eof_userdata);
}

void line_callback(tu_ioline *line, const char *s, void *userdata) {
    auto *c = static_cast<tu_cli *>(userdata);
    tu_assert(c->line == line);

    if (!s) {
        report_eof(c);
        return;
    }
    if (c->idle_event)
        c->last_line = tu_rtclock_now();

    tu_strbuf *buf = tu_strbuf_new();
    tu_cli_command_execute_line_stateful(c->core, s, buf, &c->fail, &c->ifstate);
    char *text = tu_strbuf_tostring_free(buf);

    // A command may have ended the session (its own client killed): the line is closed then and
    // takes nothing more.
    tu_ioline_puts(line, text);
    tu_ioline_puts(line, TU_CLI_PROMPT);
    tu_xfree(text);
}

void defer_eof_callback(tu_mainloop_api *m, tu_defer_event *e, void *userdata) {
    auto *c = static_cast<tu_cli *>(userdata);
    m->defer_enable(e, 0);
    report_eof(c);
}

void idle_cb(tu_mainloop_api *m, tu_time_event *e, const struct timeval *tv, void *userdata) {
    auto *c = static_cast<tu_cli *>(userdata);
    if (tu_rtclock_now() - c->last_line < c->idle_timeout) {
        tu_core_rttime_restart(c->core, e, c->last_line + c->idle_timeout);
        return;
    }
    m->time_free(e);
    c->idle_event = nullptr;
    tu_log_info("Closing a command session that was idle for %u s.", (unsigned) (c->idle_timeout / TU_USEC_PER_SEC));
    tu_ioline_close(c->line);
    report_eof(c);
}

void client_kill(tu_client *client) {
    auto *c = static_cast<tu_cli *>(client->userdata);
    tu_log_debug("CLI client killed.");

    // No more input from here on; the owner learns of the end once the current callback is over.
    tu_ioline_close(c->line);
    c->core->mainloop->defer_enable(c->defer_eof, 1);
}

} // namespace

tu_cli *tu_cli_new(tu_core *core, tu_iochannel *io, tu_module *m) {
    tu_assert(core);
    tu_assert(io);

    char peer[256];
    tu_iochannel_socket_peer_to_string(io, peer, sizeof(peer));

    tu_client_new_data data;
    tu_client_new_data_init(&data);
    data.driver = __FILE__;
    data.module = m;
    tu_proplist_sets(data.proplist, TU_PROP_APPLICATION_NAME, peer);
    tu_client *client = tu_client_new(core, &data);
    tu_client_new_data_done(&data);
    if (!client) {
        tu_iochannel_free(io);
        return nullptr;
    }

    auto *c = tu_xnew0(tu_cli, 1);
    c->core = core;
    c->module = m;
    c->client = client;
    c->fail = true;
    c->ifstate = TU_CLI_IFSTATE_NONE;

    client->kill = client_kill;
    client->userdata = c;

    c->defer_eof = core->mainloop->defer_new(core->mainloop, defer_eof_callback, c);
    core->mainloop->defer_enable(c->defer_eof, 0);

    c->line = tu_ioline_new(io);
    tu_ioline_set_callback(c->line, line_callback, c);
    tu_ioline_puts(c->line, TU_CLI_WELCOME);
    tu_ioline_puts(c->line, TU_CLI_PROMPT);

    return c;
}

void tu_cli_free(tu_cli *c) {
    tu_assert(c);

    tu_ioline_close(c->line);
    tu_ioline_unref(c->line);
    tu_client_free(c->client);
    c->core->mainloop->defer_free(c->defer_eof);
    if (c->idle_event)
        c->core->mainloop->time_free(c->idle_event);
    tu_xfree(c);
}

void tu_cli_set_idle_timeout(tu_cli *c, tu_usec_t usec) {
    tu_assert(c);
    tu_assert(usec > 0);
    c->idle_timeout = usec;
    c->last_line = tu_rtclock_now();
    if (c->idle_event)
        tu_core_rttime_restart(c->core, c->idle_event, c->last_line + usec);
    else
        c->idle_event = tu_core_rttime_new(c->core, c->last_line + usec, idle_cb, c);
}

void tu_cli_set_eof_callback(tu_cli *c, tu_cli_eof_cb_t cb, void *userdata) {
    tu_assert(c);
    c->eof_callback = cb;
    c->eof_userdata = userdata;
}

tu_module *tu_cli_get_module(tu_cli *c) {
    tu_assert(c);
    return c->module;
}
