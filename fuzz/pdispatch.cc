// Drives one command dispatcher with a script taken from the input: received packets of any bytes,
// reply registrations, unregistrations and main-loop iterations that let time-outs fire.
//
// Script records, one after the other:
//   op % 4 == 0: a packet; the next byte is its length (0 means no packet), then its bytes
//   op % 4 == 1: register a reply for the tag in the next byte (time-out 0 s if op bit 2 is set,
//                else 30 s)
//   op % 4 == 2: unregister the oldest registration still pending, if any
//   op % 4 == 3: one main-loop iteration that does not wait
//
// A model of the pending registrations checks the dispatcher: an answer runs the newest pending
// registration of its tag, a time-out only a pending one, nothing runs twice, a malformed packet
// runs nothing, and when the dispatcher goes away exactly the registrations still pending see
// their free callback. Handlers and reply callbacks read whatever values the packet holds.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include <tunra/mainloop.h>

#include "runtime/log.h"
#include "transport/native-common.h"
#include "transport/pdispatch.h"
#include "fuzz_check.h"

namespace {

using tu_fuzz::check;

struct registration {
    uint32_t tag;
};

// Pending registrations, oldest first.
std::vector<registration *> pending;
int handler_calls;

void forget(registration *r) {
    auto it = std::find(pending.begin(), pending.end(), r);
    check(it != pending.end(), "only pending registrations run or are freed");
    pending.erase(it);
    delete r;
}

// Reads every value it can, in a fixed order of attempts, so the readers see the rest of the packet.
void drain_values(tu_tagstruct *t) {
    for (int guard = 0; guard < 64 && !tu_tagstruct_eof(t); guard++) {
        uint32_t u;
        const char *s;
        tu_bool_t b;
        tu_proplist *p = tu_proplist_new();
        int ok = tu_tagstruct_getu32(t, &u) == 0 || tu_tagstruct_gets(t, &s) == 0 ||
                 tu_tagstruct_get_boolean(t, &b) == 0 || tu_tagstruct_get_proplist(t, p) == 0;
        tu_proplist_free(p);
        if (!ok)
            break;
    }
}

void reply_cb(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t, void *userdata) {
    auto *r = static_cast<registration *>(userdata);
    check(r->tag == tag, "the callback gets its own tag");
    if (command == TU_COMMAND_TIMEOUT) {
        check(!t, "a time-out comes without data");
    } else {
        check(command == TU_COMMAND_REPLY || command == TU_COMMAND_ERROR, "only answers run replies");
        check(t != nullptr, "an answer comes with data");
        // The newest pending registration of the tag is the one that runs.
        registration *newest = nullptr;
        for (registration *p : pending)
            if (p->tag == tag)
                newest = p;
        check(newest == r, "the newest registration of a tag answers first");
        drain_values(t);
    }
    check(tu_pdispatch_creds(pd) == nullptr || command != TU_COMMAND_TIMEOUT, "no credentials on time-outs");
    forget(r);
}

void free_cb(void *userdata) {
    forget(static_cast<registration *>(userdata));
}

void handler_cb(tu_pdispatch *, uint32_t command, uint32_t, tu_tagstruct *t, void *) {
    check(t != nullptr, "handlers get data");
    check(command != TU_COMMAND_REPLY && command != TU_COMMAND_ERROR, "answers never reach handlers");
    handler_calls++;
    drain_values(t);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static tu_mainloop *loop = [] {
        // Unsupported commands are logged at error level: keep the fuzzer's output readable.
        tu_log_set_target(TU_LOG_NULL);
        return tu_mainloop_new();
    }();
    // Every odd command number has a handler, the time-out number included.
    static tu_pdispatch_cb_t table[TU_COMMAND_MAX];
    static bool table_ready = [] {
        for (unsigned i = 1; i < TU_COMMAND_MAX; i += 2)
            table[i] = handler_cb;
        return true;
    }();
    (void) table_ready;

    check(pending.empty(), "nothing left over from the last input");
    const bool rtclock = size > 0 && (data[0] & 0x80);
    tu_pdispatch *pd = tu_pdispatch_new(tu_mainloop_get_api(loop), rtclock, table, TU_COMMAND_MAX);
    const tu_creds creds = {1000, 1000};

    size_t i = 0;
    while (i < size) {
        uint8_t op = data[i++];
        switch (op % 4) {
            case 0: {
                if (i >= size)
                    break;
                size_t l = data[i++];
                l = std::min(l, size - i);
                if (l == 0)
                    break;
                tu_packet *p = tu_packet_new(l);
                memcpy(p->data, data + i, l);
                i += l;

                size_t before_pending = pending.size();
                int before_handlers = handler_calls;
                int r = tu_pdispatch_run(pd, p, (op & 4) ? &creds : nullptr, nullptr);
                tu_packet_unref(p);

                check(r == 0 || r == -1, "0 or -1");
                check(tu_pdispatch_creds(pd) == nullptr, "credentials are cleared after dispatching");
                if (l < 10)
                    check(r == -1, "packets too short for command and tag are refused");
                if (r < 0)
                    check(pending.size() == before_pending && handler_calls == before_handlers,
                          "a refused packet runs nothing");
                break;
            }
            case 1: {
                if (i >= size)
                    break;
                auto *r = new registration{data[i++]};
                pending.push_back(r);
                tu_pdispatch_register_reply(pd, r->tag, (op & 4) ? 0 : 30, reply_cb, r, free_cb);
                break;
            }
            case 2:
                if (!pending.empty()) {
                    registration *r = pending.front();
                    tu_pdispatch_unregister_reply(pd, r);
                    forget(r);
                }
                break;
            default:
                tu_mainloop_iterate(loop, 0, nullptr);
                break;
        }
        check(!!tu_pdispatch_is_pending(pd) == !pending.empty(), "pending as the model says");
    }

    tu_pdispatch_unref(pd);
    check(pending.empty(), "every pending registration was freed with the dispatcher");
    return 0;
}
