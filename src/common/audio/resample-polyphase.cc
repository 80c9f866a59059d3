// The polyphase windowed-sinc converter.
//
// Output sample k lies at the instant t_k = pos + frac / out_rate (in input samples, relative to
// src[0]). Its value is sum over i of src[base + i] * h_p[i], where base = floor(t_k) - c with
// c = (taps - 1) / 2, and h_p is the phase p = round(N * frac / out_rate) of the bank (N phases;
// p = N is phase 0 one sample later). Phase p holds the kernel
//
//     h_p[i] = sinc(factor * x) * kaiser(x),  x = i - c - p / N,
//
// the distance of tap i from the output instant, normalised so that the phase sums to one, then
// scaled by 32768 and rounded. The rounding residue of each phase is put on its largest
// coefficient so that the 16-bit phase sums to exactly 32768 (where that stays in range): a DC
// input comes out unchanged, with no phase-dependent ripple.
//
// The products of 16-bit samples and Q15 coefficients are summed in 32 bits when no phase's
// absolute sum can take a full-scale input beyond that range (always the case for moderate
// ratios), in 64 bits otherwise; the sum is rounded by adding half of 32768, shifted down by 15
// and saturated to int16.

#include "audio/resample-polyphase.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>

#include <tunra/xmalloc.h>

#include "runtime/macros.h"

struct tu_polyphase {
    unsigned taps;   // coefficients per phase
    unsigned center; // (taps - 1) / 2: taps before the output instant's sample
    unsigned phases; // N = 1 << phase_shift
    uint32_t in_rate, out_rate;
    uint32_t step_int, step_frac; // in_rate / out_rate and in_rate % out_rate
    bool wide;                    // sum in 64 bits (see above)

    // The output instant of the next call: pos + frac / out_rate, 0 <= frac < out_rate. pos is
    // below center only while the stream's first samples are still in src.
    int64_t pos;
    uint32_t frac;

    int16_t *bank; // phases × taps coefficients, phase after phase
};

namespace {

// The Kaiser window's shape parameter: side lobes near -90 dB, enough for 16-bit output.
constexpr double kaiser_beta = 9.0;

// The modified Bessel function of the first kind, order 0, by its power series; the terms fall
// fast for the arguments a Kaiser window of moderate beta needs.
double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    const double q = x * x / 4.0;
    for (int k = 1; k < 64; k++) {
        term *= q / ((double) k * k);
        sum += term;
        if (term < sum * 1e-17)
            break;
    }
    return sum;
}

void build_bank(tu_polyphase *p, double factor) {
    const double half = p->taps / 2.0;
    const double i0_beta = bessel_i0(kaiser_beta);
    double *tab = tu_xnew(double, p->taps);

    for (unsigned ph = 0; ph < p->phases; ph++) {
        double norm = 0.0;
        for (unsigned i = 0; i < p->taps; i++) {
            const double x = (double) i - (double) p->center - (double) ph / p->phases;
            const double a = M_PI * factor * x;
            double y = a == 0.0 ? 1.0 : sin(a) / a;
            const double r = x / half;
            y *= r * r < 1.0 ? bessel_i0(kaiser_beta * sqrt(1.0 - r * r)) / i0_beta : 0.0;
            tab[i] = y;
            norm += y;
        }

        int16_t *h = p->bank + (size_t) ph * p->taps;
        int32_t sum = 0;
        unsigned largest = 0;
        for (unsigned i = 0; i < p->taps; i++) {
            const long v = lrint(tab[i] * 32768.0 / norm);
            h[i] = (int16_t) std::clamp<long>(v, INT16_MIN, INT16_MAX);
            sum += h[i];
            if (abs(h[i]) > abs(h[largest]))
                largest = i;
        }

        const int32_t fixed = h[largest] + (32768 - sum);
        if (fixed >= INT16_MIN && fixed <= INT16_MAX)
            h[largest] = (int16_t) fixed;
    }

    tu_xfree(tab);

    // |sample| <= 32768, so a phase whose absolute coefficient sum is at most 65535 keeps the sum
    // plus the rounding term below 2^31.
    int64_t worst = 0;
    for (unsigned ph = 0; ph < p->phases; ph++) {
        int64_t s = 0;
        for (unsigned i = 0; i < p->taps; i++)
            s += abs(p->bank[(size_t) ph * p->taps + i]);
        worst = std::max(worst, s);
    }
    p->wide = worst > 65535;
}

inline int16_t saturate(int64_t acc) {
    const int64_t v = (acc + (1 << 14)) >> 15;
    return (int16_t) std::clamp<int64_t>(v, INT16_MIN, INT16_MAX);
}

template <typename Acc> inline Acc dot(const int16_t *s, const int16_t *h, unsigned n) {
    Acc acc = 0;
    for (unsigned i = 0; i < n; i++)
        acc += (Acc) s[i] * h[i];
    return acc;
}

template <typename Acc>
unsigned run(tu_polyphase *p, int16_t *dst, const int16_t *src, unsigned *consumed, unsigned src_size,
             unsigned dst_size, bool update) {
    const unsigned taps = p->taps, center = p->center, phases = p->phases;
    const uint32_t out = p->out_rate;
    int64_t pos = p->pos;
    uint32_t frac = p->frac;
    unsigned k = 0;

    for (; k < dst_size; k++) {
        unsigned ph = (unsigned) (((uint64_t) frac * phases + out / 2) / out);
        int64_t base = pos - center;
        if (ph == phases) {
            ph = 0;
            base++;
        }
        if (base + taps > src_size)
            break;

        const int16_t *h = p->bank + (size_t) ph * taps;
        Acc acc;
        if (TU_LIKELY(base >= 0))
            acc = dot<Acc>(src + base, h, taps);
        else {
            // The window reaches before the stream's first sample: those samples are silence.
            const unsigned skip = (unsigned) -base;
            acc = skip < taps ? dot<Acc>(src, h + skip, taps - skip) : 0;
        }
        dst[k] = saturate(acc);

        pos += p->step_int;
        frac += p->step_frac;
        if (frac >= out) {
            frac -= out;
            pos++;
        }
    }

    // Everything before the next output's window is done with.
    const int64_t first_needed = pos - center;
    const unsigned done = (unsigned) std::clamp<int64_t>(first_needed, 0, src_size);
    *consumed = done;

    if (update) {
        p->pos = pos - done;
        p->frac = frac;
    }
    return k;
}

} // namespace

tu_polyphase *tu_polyphase_init(uint32_t out_rate, uint32_t in_rate, unsigned filter_length, unsigned phase_shift,
                                int linear, double cutoff) {
    if (out_rate == 0 || in_rate == 0 || filter_length == 0 || phase_shift > 16 || linear != 0 ||
        !(cutoff > 0.0 && cutoff <= 1.0))
        return NULL;

    const double factor = std::min((double) out_rate * cutoff / in_rate, 1.0);
    const double taps = ceil(filter_length / factor);
    // A kernel this long would take far more memory and time than any real ratio needs.
    if (taps > 65536.0)
        return NULL;

    tu_polyphase *p = tu_xnew0(tu_polyphase, 1);
    p->taps = (unsigned) std::max(taps, 1.0);
    p->center = (p->taps - 1) / 2;
    p->phases = 1u << phase_shift;
    p->in_rate = in_rate;
    p->out_rate = out_rate;
    p->step_int = in_rate / out_rate;
    p->step_frac = in_rate % out_rate;
    p->pos = 0;
    p->frac = 0;
    p->bank = tu_xnew(int16_t, (size_t) p->phases * p->taps);
    build_bank(p, factor);
    return p;
}

unsigned tu_polyphase_resample(tu_polyphase *p, int16_t *dst, const int16_t *src, unsigned *consumed,
                               unsigned src_size, unsigned dst_size, int update) {
    tu_assert(p);
    tu_assert(consumed);
    tu_assert(src || src_size == 0);
    tu_assert(dst || dst_size == 0);

    return p->wide ? run<int64_t>(p, dst, src, consumed, src_size, dst_size, update)
                   : run<int32_t>(p, dst, src, consumed, src_size, dst_size, update);
}

unsigned tu_polyphase_taps(const tu_polyphase *p) {
    tu_assert(p);
    return p->taps;
}

void tu_polyphase_close(tu_polyphase *p) {
    if (!p)
        return;
    tu_xfree(p->bank);
    tu_xfree(p);
}
