// The polyphase windowed-sinc converter.
//
// Let g = gcd(in_rate, out_rate) and D = out_rate / g. Output sample k lies at the instant
// t_k = pos + frac / D input samples after src[0], 0 <= frac < D; each output adds in_rate / out_rate
// to it, as the integer in_rate / out_rate and the remainder (in_rate % out_rate) / g. The
// instants therefore fall on D evenly spaced fractional positions only, forever.
//
// When D is at most the phase count asked for, the bank holds exactly those D positions (phase
// p for the fraction p / D) and every output uses the filter for its exact instant. Otherwise the
// bank holds N = 1 << phase_shift phases (phase p for p / N) and an output uses the nearest one,
// p = round(N * frac / D), where p = N is phase 0 one sample later; the time error is then at
// most half a phase step.
//
// An output's value is sum over i of src[base + i] * h_p[i], where base = floor(t_k) - c with
// c = (taps - 1) / 2, and phase p of a bank of P phases holds the kernel
//
//     h_p[i] = sinc(factor * x) * kaiser(x),  x = i - c - p / P,
//
// the distance of tap i from the output instant, normalised so that the phase sums to one, then
// scaled by 32768 and rounded. The rounding residue of each phase is put on its largest
// coefficient so that the 16-bit phase sums to exactly 32768 (where that stays in range): a DC
// input comes out unchanged, with no phase-dependent ripple. Each phase is stored with a stride
// rounded up to a multiple of 8 and padded with zero coefficients, so the dot product runs over
// whole vectors; an output is produced only once src holds the padded span, which delays it by
// at most 7 samples and changes no value.
//
// The products of 16-bit samples and Q15 coefficients are summed in 32 bits, which holds any input
// as long as no phase's absolute coefficient sum exceeds 65535 (just under 2.0). A windowed sinc
// normalised to unity gain stays well below that (about 1.7 at most for 16 zero crossings), and
// a bank that would not is refused at initialisation. The sum is rounded by adding half of 32768,
// shifted down by 15 and saturated to int16.

#include "audio/resample-polyphase.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <numeric>

#include <tunra/xmalloc.h>

#include "runtime/macros.h"

struct tu_polyphase {
    unsigned taps;   // coefficients per phase
    unsigned stride; // taps rounded up to a multiple of 8: the span read per output
    unsigned center; // (taps - 1) / 2: taps before the output instant's sample
    unsigned phases; // P, the phases in the bank
    bool exact;      // P == D: the phase is the fraction itself
    uint32_t denominator;         // D = out_rate / gcd
    uint32_t step_int, step_frac; // in_rate / out_rate and (in_rate % out_rate) / gcd

    // The output instant of the next call: pos + frac / D, 0 <= frac < D. pos is below center
    // only while the stream's first samples are still in src.
    int64_t pos;
    uint32_t frac;

    int16_t *bank; // phases × stride coefficients, phase after phase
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

// Fills the bank; false when a phase's absolute sum is too large for 32-bit sums.
bool build_bank(tu_polyphase *p, double factor) {
    const double half = p->taps / 2.0;
    const double i0_beta = bessel_i0(kaiser_beta);
    double *tab = tu_xnew(double, p->taps);
    int64_t worst = 0;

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

        int16_t *h = p->bank + (size_t) ph * p->stride;
        int32_t sum = 0;
        unsigned largest = 0;
        for (unsigned i = 0; i < p->taps; i++) {
            const long v = lrint(tab[i] * 32768.0 / norm);
            h[i] = (int16_t) std::clamp<long>(v, INT16_MIN, INT16_MAX);
            sum += h[i];
            if (abs(h[i]) > abs(h[largest]))
                largest = i;
        }
        for (unsigned i = p->taps; i < p->stride; i++)
            h[i] = 0;

        const int32_t fixed = h[largest] + (32768 - sum);
        if (fixed >= INT16_MIN && fixed <= INT16_MAX)
            h[largest] = (int16_t) fixed;

        int64_t s = 0;
        for (unsigned i = 0; i < p->taps; i++)
            s += abs(h[i]);
        worst = std::max(worst, s);
    }

    tu_xfree(tab);

    // |sample| <= 32768, so a phase whose absolute coefficient sum is at most 65535 keeps the sum
    // plus the rounding term below 2^31.
    return worst <= 65535;
}

inline int16_t saturate(int32_t acc) {
    const int32_t v = (acc + (1 << 14)) >> 15;
    return (int16_t) std::clamp<int32_t>(v, INT16_MIN, INT16_MAX);
}

inline int32_t dot(const int16_t *__restrict s, const int16_t *__restrict h, unsigned n) {
    int32_t acc = 0;
    for (unsigned i = 0; i < n; i++)
        acc += (int32_t) s[i] * h[i];
    return acc;
}

// fixed_stride is the stride when known at compile time (0: read it from p), so that the common
// kernel lengths run fully unrolled.
template <bool exact, unsigned fixed_stride>
unsigned run(tu_polyphase *p, int16_t *__restrict dst, const int16_t *__restrict src, unsigned *consumed,
             unsigned src_size, unsigned dst_size, bool update) {
    const unsigned stride = fixed_stride ? fixed_stride : p->stride;
    const unsigned center = p->center, phases = p->phases;
    const uint32_t den = p->denominator, step_int = p->step_int, step_frac = p->step_frac;
    const int16_t *bank = p->bank;
    int64_t pos = p->pos;
    uint32_t frac = p->frac;
    unsigned k = 0;

    for (; k < dst_size; k++) {
        unsigned ph;
        int64_t base = pos - center;
        if constexpr (exact)
            ph = frac;
        else {
            ph = (unsigned) (((uint64_t) frac * phases + den / 2) / den);
            if (ph == phases) {
                ph = 0;
                base++;
            }
        }
        if (base + stride > src_size)
            break;

        const int16_t *h = bank + (size_t) ph * stride;
        int32_t acc;
        if (TU_LIKELY(base >= 0))
            acc = dot(src + base, h, stride);
        else {
            // The window reaches before the stream's first sample: those samples are silence.
            const unsigned skip = (unsigned) -base;
            acc = skip < stride ? dot(src, h + skip, stride - skip) : 0;
        }
        dst[k] = saturate(acc);

        pos += step_int;
        frac += step_frac;
        if (frac >= den) {
            frac -= den;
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
    p->stride = (p->taps + 7) / 8 * 8;
    p->center = (p->taps - 1) / 2;

    const uint32_t g = std::gcd(in_rate, out_rate);
    p->denominator = out_rate / g;
    p->exact = p->denominator <= (1u << phase_shift);
    p->phases = p->exact ? p->denominator : 1u << phase_shift;
    p->step_int = in_rate / out_rate;
    p->step_frac = (in_rate % out_rate) / g;
    p->pos = 0;
    p->frac = 0;

    p->bank = tu_xnew(int16_t, (size_t) p->phases * p->stride);
    if (!build_bank(p, factor)) {
        tu_polyphase_close(p);
        return NULL;
    }
    return p;
}

unsigned tu_polyphase_resample(tu_polyphase *p, int16_t *dst, const int16_t *src, unsigned *consumed,
                               unsigned src_size, unsigned dst_size, int update) {
    tu_assert(p);
    tu_assert(consumed);
    tu_assert(src || src_size == 0);
    tu_assert(dst || dst_size == 0);

    if (!p->exact)
        return run<false, 0>(p, dst, src, consumed, src_size, dst_size, update);
    // The strides of 16 taps at the usual rate pairs: 16 for upsampling by 1.25 or more, 24 for
    // 44.1 <-> 48 kHz, 32 for 96 -> 48 kHz.
    switch (p->stride) {
    case 16:
        return run<true, 16>(p, dst, src, consumed, src_size, dst_size, update);
    case 24:
        return run<true, 24>(p, dst, src, consumed, src_size, dst_size, update);
    case 32:
        return run<true, 32>(p, dst, src, consumed, src_size, dst_size, update);
    default:
        return run<true, 0>(p, dst, src, consumed, src_size, dst_size, update);
    }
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
