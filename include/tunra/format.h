#ifndef TUNRA_FORMAT_H
#define TUNRA_FORMAT_H

/* Stream formats: an encoding (raw PCM or compressed audio carried in IEC 61937 frames) and a
 * property list whose values are JSON texts. Devices keep the formats they accept, streams offer
 * the formats they can send, and tu_format_info_is_compatible() matches one against the other.
 *
 * A property holds one JSON value: a single value, an array of allowed values, or an integer
 * range {"min": a, "max": b}. The typed setters store the JSON library's default serialisation;
 * the getters accept any JSON text of the right type. A format info is a plain owned record that
 * belongs to one thread at a time.
 *
 * Null pointers are fatal assertions. The getters return 0, -TU_ERR_NOENTITY when the key is not
 * set, or -TU_ERR_INVALID when the value is not one JSON value of the asked type; on an error
 * they hand nothing over. */

#include <stddef.h>

#include <tunra/cdecl.h>
#include <tunra/channelmap.h>
#include <tunra/def.h>
#include <tunra/proplist.h>
#include <tunra/sample.h>

TU_C_DECL_BEGIN

typedef enum tu_encoding {
    TU_ENCODING_ANY = 0,             /* "any" */
    TU_ENCODING_PCM = 1,             /* "pcm" */
    TU_ENCODING_AC3_IEC61937 = 2,    /* "ac3-iec61937" */
    TU_ENCODING_EAC3_IEC61937 = 3,   /* "eac3-iec61937" */
    TU_ENCODING_MPEG_IEC61937 = 4,   /* "mpeg-iec61937" */
    TU_ENCODING_DTS_IEC61937 = 5,    /* "dts-iec61937" */
    TU_ENCODING_MAX = 6,
    TU_ENCODING_INVALID = -1
} tu_encoding_t;

/* Valid when the encoding is one of the six and there is a property list. */
typedef struct tu_format_info {
    tu_encoding_t encoding;
    tu_proplist *plist; /* owned; every value is the UTF-8 text of one JSON value */
} tu_format_info;

/* The JSON forms a property can take. */
typedef enum tu_prop_type {
    TU_PROP_TYPE_INT = 0,          /* an integer */
    TU_PROP_TYPE_INT_RANGE = 1,    /* an object with the members "min" and "max" */
    TU_PROP_TYPE_INT_ARRAY = 2,    /* an array of integers */
    TU_PROP_TYPE_STRING = 3,       /* a string */
    TU_PROP_TYPE_STRING_ARRAY = 4, /* an array of strings */
    TU_PROP_TYPE_INVALID = -1
} tu_prop_type_t;

/* Buffer size callers give tu_format_info_snprint(). */
#define TU_FORMAT_INFO_SNPRINT_MAX 256

/* The name of an encoding, NULL outside the table. */
TU_EXPORT const char *tu_encoding_to_string(tu_encoding_t e);
/* The encoding of a name, compared exactly; TU_ENCODING_INVALID when none matches. */
TU_EXPORT tu_encoding_t tu_encoding_from_string(const char *encoding);

/* A new record with TU_ENCODING_INVALID and an empty property list. */
TU_EXPORT tu_format_info *tu_format_info_new(void);
/* A new record with the same encoding and a copy of the list (none when the source has none). */
TU_EXPORT tu_format_info *tu_format_info_copy(const tu_format_info *src);
TU_EXPORT void tu_format_info_free(tu_format_info *f);
/* tu_format_info_free() in the form of a container's free callback (element, user data): f is a
 * tu_format_info, userdata is ignored. */
TU_EXPORT void tu_format_info_free2(void *f, void *userdata);

TU_EXPORT tu_bool_t tu_format_info_valid(const tu_format_info *f);
TU_EXPORT tu_bool_t tu_format_info_is_pcm(const tu_format_info *f);

/* Prints "<encoding>" or "<encoding>, <properties>" (the properties in their text form, separated
 * by two blanks), or the translated "(invalid)", into s (l above 0), truncated but always
 * terminated; returns s. */
TU_EXPORT char *tu_format_info_snprint(char *s, size_t l, const tu_format_info *f);
/* A new record from "<encoding>[, <properties in their text form>]", or NULL for an unknown
 * encoding or a bad property text. The property values are not checked as JSON here. */
TU_EXPORT tu_format_info *tu_format_info_from_string(const char *str);

/* TRUE when the encodings agree and every property of first is satisfied by the same key of
 * second: equal values, a value in the other's array, or an integer in the other's range. Keys
 * only second has do not matter, so the test is not symmetric. */
TU_EXPORT tu_bool_t tu_format_info_is_compatible(const tu_format_info *first, const tu_format_info *second);

/* The type of a property's value, decided by the JSON type and, for arrays, by the first
 * element; TU_PROP_TYPE_INVALID when the key is not set or the value is no JSON of these forms. */
TU_EXPORT tu_prop_type_t tu_format_info_get_prop_type(const tu_format_info *f, const char *key);

TU_EXPORT int tu_format_info_get_prop_int(const tu_format_info *f, const char *key, int *v);
/* Both "min" and "max" must be integers. */
TU_EXPORT int tu_format_info_get_prop_int_range(const tu_format_info *f, const char *key, int *min, int *max);
/* Every element must be an integer; hands over a new array (free with tu_xfree()) and its count. */
TU_EXPORT int tu_format_info_get_prop_int_array(const tu_format_info *f, const char *key, int **values,
                                                int *n_values);
/* Hands over a new copy of the string (free with tu_xfree()). */
TU_EXPORT int tu_format_info_get_prop_string(const tu_format_info *f, const char *key, char **v);
/* Every element must be a string; hands over a new array of new copies and its count (free with
 * tu_format_info_free_string_array()). An empty JSON array gives count 0 and an empty array. */
TU_EXPORT int tu_format_info_get_prop_string_array(const tu_format_info *f, const char *key, char ***values,
                                                   int *n_values);
/* Frees each of the n_values strings and the array. */
TU_EXPORT void tu_format_info_free_string_array(char **values, int n_values);

/* The setters replace any value the key had. */
TU_EXPORT void tu_format_info_set_prop_int(tu_format_info *f, const char *key, int value);
TU_EXPORT void tu_format_info_set_prop_int_array(tu_format_info *f, const char *key, const int *values,
                                                 int n_values);
TU_EXPORT void tu_format_info_set_prop_int_range(tu_format_info *f, const char *key, int min, int max);
TU_EXPORT void tu_format_info_set_prop_string(tu_format_info *f, const char *key, const char *value);
TU_EXPORT void tu_format_info_set_prop_string_array(tu_format_info *f, const char *key, const char **values,
                                                    int n_values);

/* The well-known properties: "format.rate", "format.channels", "format.sample_format" (the
 * format's name) and "format.channel_map" (the map's text form). */
TU_EXPORT void tu_format_info_set_rate(tu_format_info *f, int rate);
TU_EXPORT void tu_format_info_set_channels(tu_format_info *f, int channels);
TU_EXPORT void tu_format_info_set_sample_format(tu_format_info *f, tu_sample_format_t sf);
TU_EXPORT void tu_format_info_set_channel_map(tu_format_info *f, const tu_channel_map *map);

/* A new PCM record with the sample format, rate and channels of ss and, when map is given, its
 * channel map. An invalid ss or map is a fatal assertion. */
TU_EXPORT tu_format_info *tu_format_info_from_sample_spec(const tu_sample_spec *ss, const tu_channel_map *map);
/* Fills ss (and map, when given and the format is PCM) from the well-known properties; 0 or
 * -TU_ERR_INVALID. Every encoding but PCM gives S16LE, 2 channels and the IEC 61937 frame rate
 * ("format.rate", four times that for E-AC-3). ss is not validated: a rate or channel count
 * out of range stays invalid (saturated into the fields of ss, never wrapped). A PCM
 * format without "format.channel_map" gives an empty map. */
TU_EXPORT int tu_format_info_to_sample_spec(const tu_format_info *f, tu_sample_spec *ss, tu_channel_map *map);

TU_C_DECL_END

#endif
