// The remix matrix, built in two phases.
//
// Phase 1 connects, for each output channel in turn: with NO_REMAP input ic to output ic; with
// NO_REMIX equal positions; otherwise equal positions, a MONO input to every output and every input
// to a MONO output, all at unity. An output left unconnected is then filled from its class: a left
// (right) output from all left (right) inputs at 1/n each, a center output from all center inputs,
// or failing those from all left and right inputs, an LFE output from all inputs at 1/ni (nothing
// with NO_LFE). Inputs used in phase 1 are "connected".
//
// Phase 2 (only when remixing) mixes in what phase 1 left unconnected, by class: unconnected left
// (right, center) inputs go to the left (right, center) outputs at 0.1 shared among them, the
// connected inputs there scaled to 0.9. Unconnected center inputs with no center output go to the
// left and right outputs at 0.375 shared among them, preferring outputs on the same side of the
// listener (front, rear, side), and scale the connected inputs there by 0.75. Unconnected LFE
// inputs go to every output at 0.375 shared among them. Phase 2 marks nothing, so a connected
// entry may be scaled twice (0.9 * 0.75) while an entry it assigned is never scaled again.
//
// All weights are computed in float, as the remapper stores them; the 16.16 copy truncates.

#include "audio/remix.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "audio/channel-class.h"
#include "runtime/log.h"
#include "runtime/macros.h"

namespace {

enum side_t { ON_FRONT, ON_REAR, ON_SIDE, ON_OTHER };

side_t front_rear_side(tu_channel_position_t p) {
    switch (p) {
    case TU_CHANNEL_POSITION_FRONT_LEFT:
    case TU_CHANNEL_POSITION_FRONT_RIGHT:
    case TU_CHANNEL_POSITION_FRONT_CENTER:
    case TU_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER:
    case TU_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER:
    case TU_CHANNEL_POSITION_TOP_FRONT_LEFT:
    case TU_CHANNEL_POSITION_TOP_FRONT_RIGHT:
    case TU_CHANNEL_POSITION_TOP_FRONT_CENTER:
        return ON_FRONT;
    case TU_CHANNEL_POSITION_REAR_CENTER:
    case TU_CHANNEL_POSITION_REAR_LEFT:
    case TU_CHANNEL_POSITION_REAR_RIGHT:
    case TU_CHANNEL_POSITION_TOP_REAR_LEFT:
    case TU_CHANNEL_POSITION_TOP_REAR_RIGHT:
    case TU_CHANNEL_POSITION_TOP_REAR_CENTER:
        return ON_REAR;
    case TU_CHANNEL_POSITION_SIDE_LEFT:
    case TU_CHANNEL_POSITION_SIDE_RIGHT:
    case TU_CHANNEL_POSITION_TOP_CENTER:
        return ON_SIDE;
    default:
        return ON_OTHER;
    }
}

bool on_left_or_right(tu_channel_position_t p) {
    return tu_on_left(p) || tu_on_right(p);
}

using table_t = float[TU_CHANNELS_MAX][TU_CHANNELS_MAX];

// Gives every input of the class the share 1/n of output row oc and marks it connected; false when
// the class has no input.
bool spread_class(table_t &m, unsigned oc, const tu_channel_map *i_cm, bool (*in_class)(tu_channel_position_t),
                  bool *ic_connected) {
    unsigned n = 0;
    for (unsigned ic = 0; ic < i_cm->channels; ic++)
        if (in_class(i_cm->map[ic]))
            n++;
    if (n == 0)
        return false;
    for (unsigned ic = 0; ic < i_cm->channels; ic++)
        if (in_class(i_cm->map[ic])) {
            m[oc][ic] = 1.0f / (float) n;
            ic_connected[ic] = true;
        }
    return true;
}

bool is_left(tu_channel_position_t p) {
    return tu_on_left(p);
}
bool is_right(tu_channel_position_t p) {
    return tu_on_right(p);
}
bool is_center(tu_channel_position_t p) {
    return tu_on_center(p);
}

// In every output row of the class, scales the connected inputs by keep and gives each
// unconnected input of the same class share / count. Returns whether some row was such an output.
bool mix_in_unconnected(table_t &m, const tu_channel_map *i_cm, const tu_channel_map *o_cm,
                        bool (*in_class)(tu_channel_position_t), const bool *ic_connected, unsigned count,
                        float keep, float share) {
    bool any = false;
    for (unsigned oc = 0; oc < o_cm->channels; oc++) {
        if (!in_class(o_cm->map[oc]))
            continue;
        for (unsigned ic = 0; ic < i_cm->channels; ic++) {
            if (ic_connected[ic])
                m[oc][ic] *= keep;
            else if (in_class(i_cm->map[ic]))
                m[oc][ic] = share / (float) count;
        }
        any = true;
    }
    return any;
}

// Unconnected center inputs with no center output: each goes to the left and right outputs on its
// own side of the listener, or to all of them when none is on its side.
void center_to_sides(table_t &m, const tu_channel_map *i_cm, const tu_channel_map *o_cm, const bool *ic_connected) {
    unsigned ncenter[TU_CHANNELS_MAX] = {};
    bool found[TU_CHANNELS_MAX] = {};

    for (unsigned ic = 0; ic < i_cm->channels; ic++) {
        const tu_channel_position_t a = i_cm->map[ic];
        if (ic_connected[ic] || !tu_on_center(a))
            continue;

        for (unsigned oc = 0; oc < o_cm->channels; oc++)
            if (on_left_or_right(o_cm->map[oc]) && front_rear_side(a) == front_rear_side(o_cm->map[oc])) {
                found[ic] = true;
                break;
            }

        for (unsigned oc = 0; oc < o_cm->channels; oc++)
            if (on_left_or_right(o_cm->map[oc]) && (!found[ic] || front_rear_side(a) == front_rear_side(o_cm->map[oc])))
                ncenter[oc]++;
    }

    for (unsigned oc = 0; oc < o_cm->channels; oc++) {
        const tu_channel_position_t b = o_cm->map[oc];
        if (!on_left_or_right(b) || ncenter[oc] == 0)
            continue;

        for (unsigned ic = 0; ic < i_cm->channels; ic++) {
            const tu_channel_position_t a = i_cm->map[ic];
            if (ic_connected[ic])
                m[oc][ic] *= 0.75f;
            else if (tu_on_center(a) && (!found[ic] || front_rear_side(a) == front_rear_side(b)))
                m[oc][ic] = 0.375f / (float) ncenter[oc];
        }
    }
}

std::string matrix_text(const tu_remap_t *r, unsigned n_ic, unsigned n_oc) {
    std::string s = "     ";
    char buf[32];

    for (unsigned ic = 0; ic < n_ic; ic++) {
        snprintf(buf, sizeof(buf), "  I%02u ", ic);
        s += buf;
    }
    s += "\n    +";
    for (unsigned ic = 0; ic < n_ic; ic++)
        s += "------";
    s += "\n";

    for (unsigned oc = 0; oc < n_oc; oc++) {
        snprintf(buf, sizeof(buf), "O%02u |", oc);
        s += buf;
        for (unsigned ic = 0; ic < n_ic; ic++) {
            snprintf(buf, sizeof(buf), " %1.3f", (double) r->map_table_f[oc][ic]);
            s += buf;
        }
        s += "\n";
    }
    return s;
}

} // namespace

void tu_remix_calc_map_table(tu_remap_t *r, const tu_channel_map *i_cm, const tu_channel_map *o_cm,
                             tu_resample_flags_t flags) {
    tu_assert(r);
    tu_assert(i_cm);
    tu_assert(o_cm);
    tu_assert(i_cm->channels >= 1 && i_cm->channels <= TU_CHANNELS_MAX);
    tu_assert(o_cm->channels >= 1 && o_cm->channels <= TU_CHANNELS_MAX);

    const unsigned n_ic = i_cm->channels, n_oc = o_cm->channels;
    const bool no_remap = (flags & TU_RESAMPLER_NO_REMAP) != 0;
    const bool no_remix = (flags & TU_RESAMPLER_NO_REMIX) != 0;
    const bool no_lfe = (flags & TU_RESAMPLER_NO_LFE) != 0;
    const bool remix = !no_remap && !no_remix;

    table_t &m = r->map_table_f;
    memset(r->map_table_f, 0, sizeof(r->map_table_f));
    memset(r->map_table_i, 0, sizeof(r->map_table_i));

    bool ic_connected[TU_CHANNELS_MAX] = {};

    // Phase 1.
    for (unsigned oc = 0; oc < n_oc; oc++) {
        const tu_channel_position_t b = o_cm->map[oc];
        bool oc_connected = false;

        for (unsigned ic = 0; ic < n_ic; ic++) {
            const tu_channel_position_t a = i_cm->map[ic];

            if (no_remap) {
                if (ic == oc)
                    m[oc][ic] = 1.0f;
            } else if (no_remix) {
                if (a == b)
                    m[oc][ic] = 1.0f;
            } else if (a == TU_CHANNEL_POSITION_MONO || a == b || b == TU_CHANNEL_POSITION_MONO) {
                m[oc][ic] = 1.0f;
                oc_connected = true;
                ic_connected[ic] = true;
            }
        }

        if (oc_connected || !remix)
            continue;

        if (tu_on_left(b))
            spread_class(m, oc, i_cm, is_left, ic_connected);
        else if (tu_on_right(b))
            spread_class(m, oc, i_cm, is_right, ic_connected);
        else if (tu_on_center(b)) {
            if (!spread_class(m, oc, i_cm, is_center, ic_connected))
                spread_class(m, oc, i_cm, on_left_or_right, ic_connected);
        } else if (tu_on_lfe(b)) {
            for (unsigned ic = 0; ic < n_ic; ic++)
                m[oc][ic] = no_lfe ? 0.0f : 1.0f / (float) n_ic;
        }
    }

    // Phase 2.
    if (remix) {
        unsigned nl = 0, nr = 0, nc = 0, nlfe = 0;
        for (unsigned ic = 0; ic < n_ic; ic++) {
            const tu_channel_position_t a = i_cm->map[ic];
            if (ic_connected[ic])
                continue;
            if (tu_on_left(a))
                nl++;
            else if (tu_on_right(a))
                nr++;
            else if (tu_on_center(a))
                nc++;
            else if (tu_on_lfe(a))
                nlfe++;
        }

        if (nl > 0)
            mix_in_unconnected(m, i_cm, o_cm, is_left, ic_connected, nl, 0.9f, 0.1f);
        if (nr > 0)
            mix_in_unconnected(m, i_cm, o_cm, is_right, ic_connected, nr, 0.9f, 0.1f);
        if (nc > 0 && !mix_in_unconnected(m, i_cm, o_cm, is_center, ic_connected, nc, 0.9f, 0.1f))
            center_to_sides(m, i_cm, o_cm, ic_connected);

        if (nlfe > 0 && !no_lfe)
            for (unsigned oc = 0; oc < n_oc; oc++)
                for (unsigned ic = 0; ic < n_ic; ic++)
                    if (i_cm->map[ic] == TU_CHANNEL_POSITION_LFE)
                        m[oc][ic] = 0.375f / (float) nlfe;
    }

    for (unsigned oc = 0; oc < n_oc; oc++)
        for (unsigned ic = 0; ic < n_ic; ic++)
            r->map_table_i[oc][ic] = (int32_t) (m[oc][ic] * 65536.0f);

    tu_log_debug("Channel matrix:\n%s", matrix_text(r, n_ic, n_oc).c_str());
}
