#ifndef TUNRA_TIMEVAL_H
#define TUNRA_TIMEVAL_H

#include <sys/time.h>
#include <tunra/cdecl.h>
#include <tunra/def.h>

TU_C_DECL_BEGIN

#define TU_MSEC_PER_SEC ((tu_usec_t) 1000ULL)
#define TU_USEC_PER_SEC ((tu_usec_t) 1000000ULL)
#define TU_NSEC_PER_SEC ((unsigned long long) 1000000000ULL)
#define TU_USEC_PER_MSEC ((tu_usec_t) 1000ULL)
#define TU_NSEC_PER_MSEC ((unsigned long long) 1000000ULL)
#define TU_NSEC_PER_USEC ((unsigned long long) 1000ULL)

/* Wall-clock time and arithmetic on struct timeval. Every pointer is required unless noted.
 * The largest representable time is 2^63-1 seconds and 999999 microseconds: storing
 * TU_USEC_INVALID yields it, adding stops at it and subtracting stops at zero. */

/* The current wall-clock time into tv; returns tv. */
TU_EXPORT struct timeval *tu_gettimeofday(struct timeval *tv);
/* -1, 0 or 1: seconds compared first, then microseconds. */
TU_EXPORT int tu_timeval_cmp(const struct timeval *a, const struct timeval *b);
/* The absolute difference in microseconds. */
TU_EXPORT tu_usec_t tu_timeval_diff(const struct timeval *a, const struct timeval *b);
/* Microseconds between tv and the current wall-clock time (absolute difference). */
TU_EXPORT tu_usec_t tu_timeval_age(const struct timeval *tv);
/* Adds v, saturating at the largest representable time; returns tv. */
TU_EXPORT struct timeval *tu_timeval_add(struct timeval *tv, tu_usec_t v);
/* Subtracts v, stopping at zero; returns tv. */
TU_EXPORT struct timeval *tu_timeval_sub(struct timeval *tv, tu_usec_t v);
/* Stores v (TU_USEC_INVALID as the largest time); returns tv. */
TU_EXPORT struct timeval *tu_timeval_store(struct timeval *tv, tu_usec_t v);
/* tv in microseconds; a null tv gives TU_USEC_INVALID, and so does the largest time. */
TU_EXPORT tu_usec_t tu_timeval_load(const struct timeval *tv);

TU_C_DECL_END

#endif
