#ifndef TU_AUDIO_CHANNEL_CLASS_H
#define TU_AUDIO_CHANNEL_CLASS_H

// Classes of channel positions: left, right, front and rear decide whether a map can balance or
// fade and which channels balance and fade move; remapping a channel volume between maps also
// matches positions by the left, right, center and LFE classes.
//
// MONO, TOP_CENTER and the AUX positions are in none of left, right, front and rear; the center
// positions are neither left nor right, the side positions neither front nor rear.

#include <initializer_list>

#include <tunra/channelmap.h>

namespace tu_channel_class_detail {

constexpr tu_channel_position_mask_t mask(std::initializer_list<tu_channel_position_t> ps) {
    tu_channel_position_mask_t m = 0;
    for (tu_channel_position_t p : ps)
        m |= TU_CHANNEL_POSITION_MASK(p);
    return m;
}

} // namespace tu_channel_class_detail

inline constexpr tu_channel_position_mask_t TU_CHANNEL_POSITION_MASK_LEFT = tu_channel_class_detail::mask({
    TU_CHANNEL_POSITION_FRONT_LEFT,
    TU_CHANNEL_POSITION_REAR_LEFT,
    TU_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER,
    TU_CHANNEL_POSITION_SIDE_LEFT,
    TU_CHANNEL_POSITION_TOP_FRONT_LEFT,
    TU_CHANNEL_POSITION_TOP_REAR_LEFT,
});

inline constexpr tu_channel_position_mask_t TU_CHANNEL_POSITION_MASK_RIGHT = tu_channel_class_detail::mask({
    TU_CHANNEL_POSITION_FRONT_RIGHT,
    TU_CHANNEL_POSITION_REAR_RIGHT,
    TU_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER,
    TU_CHANNEL_POSITION_SIDE_RIGHT,
    TU_CHANNEL_POSITION_TOP_FRONT_RIGHT,
    TU_CHANNEL_POSITION_TOP_REAR_RIGHT,
});

inline constexpr tu_channel_position_mask_t TU_CHANNEL_POSITION_MASK_FRONT = tu_channel_class_detail::mask({
    TU_CHANNEL_POSITION_FRONT_LEFT,
    TU_CHANNEL_POSITION_FRONT_RIGHT,
    TU_CHANNEL_POSITION_FRONT_CENTER,
    TU_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER,
    TU_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER,
    TU_CHANNEL_POSITION_TOP_FRONT_LEFT,
    TU_CHANNEL_POSITION_TOP_FRONT_RIGHT,
    TU_CHANNEL_POSITION_TOP_FRONT_CENTER,
});

inline constexpr tu_channel_position_mask_t TU_CHANNEL_POSITION_MASK_REAR = tu_channel_class_detail::mask({
    TU_CHANNEL_POSITION_REAR_CENTER,
    TU_CHANNEL_POSITION_REAR_LEFT,
    TU_CHANNEL_POSITION_REAR_RIGHT,
    TU_CHANNEL_POSITION_TOP_REAR_LEFT,
    TU_CHANNEL_POSITION_TOP_REAR_RIGHT,
    TU_CHANNEL_POSITION_TOP_REAR_CENTER,
});

// Used only when a channel volume is remapped between maps.
inline constexpr tu_channel_position_mask_t TU_CHANNEL_POSITION_MASK_CENTER = tu_channel_class_detail::mask({
    TU_CHANNEL_POSITION_FRONT_CENTER,
    TU_CHANNEL_POSITION_REAR_CENTER,
    TU_CHANNEL_POSITION_TOP_CENTER,
    TU_CHANNEL_POSITION_TOP_FRONT_CENTER,
    TU_CHANNEL_POSITION_TOP_REAR_CENTER,
});

inline constexpr tu_channel_position_mask_t TU_CHANNEL_POSITION_MASK_LFE =
    TU_CHANNEL_POSITION_MASK(TU_CHANNEL_POSITION_LFE);

static_assert(TU_CHANNEL_POSITION_MASK_LEFT == 0x1200000000522ULL);
static_assert(TU_CHANNEL_POSITION_MASK_RIGHT == 0x2400000000a44ULL);
static_assert(TU_CHANNEL_POSITION_MASK_FRONT == 0xe0000000030eULL);
static_assert(TU_CHANNEL_POSITION_MASK_REAR == 0x7000000000070ULL);
static_assert(TU_CHANNEL_POSITION_MASK_CENTER == 0x4900000000018ULL);

// Class membership of one position; any value outside 0..TU_CHANNEL_POSITION_MAX-1 is in no class.
inline constexpr bool tu_channel_position_in(tu_channel_position_t p, tu_channel_position_mask_t m) {
    return p >= 0 && p < TU_CHANNEL_POSITION_MAX && (TU_CHANNEL_POSITION_MASK(p) & m) != 0;
}

inline constexpr bool tu_on_left(tu_channel_position_t p) {
    return tu_channel_position_in(p, TU_CHANNEL_POSITION_MASK_LEFT);
}
inline constexpr bool tu_on_right(tu_channel_position_t p) {
    return tu_channel_position_in(p, TU_CHANNEL_POSITION_MASK_RIGHT);
}
inline constexpr bool tu_on_front(tu_channel_position_t p) {
    return tu_channel_position_in(p, TU_CHANNEL_POSITION_MASK_FRONT);
}
inline constexpr bool tu_on_rear(tu_channel_position_t p) {
    return tu_channel_position_in(p, TU_CHANNEL_POSITION_MASK_REAR);
}
inline constexpr bool tu_on_center(tu_channel_position_t p) {
    return tu_channel_position_in(p, TU_CHANNEL_POSITION_MASK_CENTER);
}
inline constexpr bool tu_on_lfe(tu_channel_position_t p) {
    return p == TU_CHANNEL_POSITION_LFE;
}

#endif
