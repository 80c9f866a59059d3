// The portable remapping routines and the initialiser slot.
//
// The generic routine forms each output sample as the sum over the input channels of the sample
// times its weight, adding the contributions in increasing input order to a sum that starts at
// zero. Weights at or below zero are skipped, weights at or above unity add the sample unscaled.
// Float sums are stored as they are. 16-bit contributions are (sample * weight) >> 16 with the
// 16.16 weight (65536 and above counting as unity), summed in 32 bits and saturated to int16 once
// per output sample: a loud input folded into fewer channels clips instead of wrapping around into
// full-scale noise. With at most 32 inputs of at most 32768 each the sum cannot leave 32 bits.

#include "audio/remap.h"

#include <string.h>

#include <atomic>

#include "runtime/log.h"
#include "runtime/macros.h"

namespace {

void init_remap_c(tu_remap_t *m);

// Written at start-up only; relaxed atomics keep the later unlocked reads well-defined.
std::atomic<tu_init_remap_func_t> init_remap_func{init_remap_c};

// Duplicates every sample into a left and a right sample, four frames per pass; T is the sample's
// bit pattern, so float samples are copied exactly.
template <typename T> void mono_to_stereo(T *d, const T *s, unsigned n) {
    for (unsigned i = n / 4; i > 0; i--, s += 4, d += 8) {
        d[0] = d[1] = s[0];
        d[2] = d[3] = s[1];
        d[4] = d[5] = s[2];
        d[6] = d[7] = s[3];
    }
    for (unsigned i = n % 4; i > 0; i--, s++, d += 2)
        d[0] = d[1] = s[0];
}

void remap_mono_to_stereo_c(tu_remap_t *m, void *dst, const void *src, unsigned n) {
    switch (*m->format) {
    case TU_SAMPLE_S16NE:
        mono_to_stereo(static_cast<uint16_t *>(dst), static_cast<const uint16_t *>(src), n);
        break;
    case TU_SAMPLE_FLOAT32NE:
        mono_to_stereo(static_cast<uint32_t *>(dst), static_cast<const uint32_t *>(src), n);
        break;
    default:
        tu_assert_not_reached();
    }
}

// The inputs with a positive weight, per output channel, in increasing input order: a sparse
// matrix costs only its non-zero entries per frame.
struct active_inputs {
    uint8_t count[TU_CHANNELS_MAX];
    uint8_t ic[TU_CHANNELS_MAX][TU_CHANNELS_MAX];
};

template <typename W>
void collect_active(active_inputs &a, const W (&table)[TU_CHANNELS_MAX][TU_CHANNELS_MAX], unsigned n_oc,
                    unsigned n_ic) {
    for (unsigned oc = 0; oc < n_oc; oc++) {
        unsigned k = 0;
        for (unsigned ic = 0; ic < n_ic; ic++)
            if (table[oc][ic] > 0)
                a.ic[oc][k++] = (uint8_t) ic;
        a.count[oc] = (uint8_t) k;
    }
}

void matrix_float(const tu_remap_t *m, float *d, const float *s, unsigned n, unsigned n_oc, unsigned n_ic) {
    active_inputs a;
    collect_active(a, m->map_table_f, n_oc, n_ic);

    for (; n > 0; n--, s += n_ic, d += n_oc)
        for (unsigned oc = 0; oc < n_oc; oc++) {
            float sum = 0.0f;
            for (unsigned k = 0; k < a.count[oc]; k++) {
                const unsigned ic = a.ic[oc][k];
                const float w = m->map_table_f[oc][ic];
                sum += w >= 1.0f ? s[ic] : s[ic] * w;
            }
            d[oc] = sum;
        }
}

void matrix_s16(const tu_remap_t *m, int16_t *d, const int16_t *s, unsigned n, unsigned n_oc, unsigned n_ic) {
    active_inputs a;
    collect_active(a, m->map_table_i, n_oc, n_ic);

    for (; n > 0; n--, s += n_ic, d += n_oc)
        for (unsigned oc = 0; oc < n_oc; oc++) {
            int32_t sum = 0;
            for (unsigned k = 0; k < a.count[oc]; k++) {
                const unsigned ic = a.ic[oc][k];
                const int32_t w = m->map_table_i[oc][ic];
                // w <= 65535 and |s| <= 32768: the product stays inside 32 bits.
                sum += w > 0xffff ? (int32_t) s[ic] : ((int32_t) s[ic] * w) >> 16;
            }
            d[oc] = (int16_t) TU_CLAMP(sum, INT16_MIN, INT16_MAX);
        }
}

void remap_channels_matrix_c(tu_remap_t *m, void *dst, const void *src, unsigned n) {
    const unsigned n_ic = m->i_ss->channels, n_oc = m->o_ss->channels;

    switch (*m->format) {
    case TU_SAMPLE_FLOAT32NE:
        matrix_float(m, static_cast<float *>(dst), static_cast<const float *>(src), n, n_oc, n_ic);
        break;
    case TU_SAMPLE_S16NE:
        matrix_s16(m, static_cast<int16_t *>(dst), static_cast<const int16_t *>(src), n, n_oc, n_ic);
        break;
    default:
        tu_assert_not_reached();
    }
}

void init_remap_c(tu_remap_t *m) {
    if (tu_remap_is_mono_to_stereo(m)) {
        tu_log_info("Using mono to stereo remapping");
        m->do_remap = remap_mono_to_stereo_c;
    } else {
        tu_log_info("Using generic matrix remapping");
        m->do_remap = remap_channels_matrix_c;
    }
}

} // namespace

void tu_init_remap(tu_remap_t *m) {
    tu_assert(m);

    const tu_init_remap_func_t init = init_remap_func.load(std::memory_order_relaxed);
    tu_assert(init);

    m->do_remap = nullptr;
    init(m);
    if (!m->do_remap)
        init_remap_c(m);
}

tu_init_remap_func_t tu_get_init_remap_func(void) {
    return init_remap_func.load(std::memory_order_relaxed);
}

void tu_set_init_remap_func(tu_init_remap_func_t func) {
    init_remap_func.store(func, std::memory_order_relaxed);
}
