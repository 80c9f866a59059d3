#include "modules/alsa/alsa-util.h"

// Placeholder bodies; the real ones follow.

void tu_alsa_refcnt_inc(void) {}
void tu_alsa_refcnt_dec(void) {}
int tu_alsa_refcnt_get(void) { return 0; }
const char *tu_alsa_strerror(int errnum) { return snd_strerror(errnum); }
void tu_alsa_init_proplist_pcm(tu_core *, tu_proplist *, snd_pcm_t *) {}
void tu_alsa_init_proplist_pcm_info(tu_core *, tu_proplist *, snd_pcm_info_t *) {}
void tu_alsa_init_proplist_card(tu_core *, tu_proplist *, int) {}
void tu_alsa_init_proplist_ctl(tu_proplist *, const char *) {}
bool tu_alsa_init_description(tu_proplist *) { return false; }
char *tu_alsa_get_driver_name(int) { return nullptr; }
char *tu_alsa_get_driver_name_by_pcm(snd_pcm_t *) { return nullptr; }
char *tu_alsa_get_reserve_name(const char *) { return nullptr; }
bool tu_alsa_pcm_is_hw(snd_pcm_t *) { return false; }
bool tu_alsa_pcm_is_modem(snd_pcm_t *) { return false; }
unsigned int *tu_alsa_get_supported_rates(snd_pcm_t *) { return nullptr; }
tu_rtpoll_item *tu_alsa_build_pollfd(snd_pcm_t *, tu_rtpoll *) { return nullptr; }
int tu_alsa_recover_from_poll(snd_pcm_t *, int) { return -1; }
void tu_alsa_dump(tu_log_level_t, snd_pcm_t *) {}
void tu_alsa_dump_status(snd_pcm_t *) {}
snd_mixer_t *tu_alsa_open_mixer(int, char **, snd_hctl_t **) { return nullptr; }
snd_mixer_t *tu_alsa_open_mixer_for_pcm(snd_pcm_t *, char **, snd_hctl_t **) { return nullptr; }
snd_hctl_elem_t *tu_alsa_find_jack(snd_hctl_t *, const char *) { return nullptr; }
int tu_alsa_set_hw_params(snd_pcm_t *, tu_sample_spec *, snd_pcm_uframes_t *, snd_pcm_uframes_t *,
                          snd_pcm_uframes_t, bool *, bool *, bool) { return -1; }
int tu_alsa_set_sw_params(snd_pcm_t *, snd_pcm_uframes_t, bool) { return -1; }
snd_pcm_t *tu_alsa_open_by_device_string(const char *, char **, tu_sample_spec *, tu_channel_map *,
                                         int, snd_pcm_uframes_t *, snd_pcm_uframes_t *,
                                         snd_pcm_uframes_t, bool *, bool *, bool) { return nullptr; }
snd_pcm_t *tu_alsa_open_by_template(char **, const char *, char **, tu_sample_spec *,
                                    tu_channel_map *, int, snd_pcm_uframes_t *, snd_pcm_uframes_t *,
                                    snd_pcm_uframes_t, bool *, bool *, bool) { return nullptr; }
snd_pcm_t *tu_alsa_open_by_device_id_mapping(const char *, char **, tu_sample_spec *,
                                             tu_channel_map *, int, snd_pcm_uframes_t *,
                                             snd_pcm_uframes_t *, snd_pcm_uframes_t, bool *,
                                             bool *, tu_alsa_mapping *) { return nullptr; }
snd_pcm_t *tu_alsa_open_by_device_id_auto(const char *, char **, tu_sample_spec *, tu_channel_map *,
                                          int, snd_pcm_uframes_t *, snd_pcm_uframes_t *,
                                          snd_pcm_uframes_t, bool *, bool *, tu_alsa_profile_set *,
                                          tu_alsa_mapping **) { return nullptr; }
bool tu_alsa_may_tsched(bool) { return false; }
snd_pcm_sframes_t tu_alsa_safe_avail(snd_pcm_t *pcm, size_t, const tu_sample_spec *) {
    return snd_pcm_avail(pcm);
}
int tu_alsa_safe_delay(snd_pcm_t *pcm, snd_pcm_sframes_t *delay, size_t, const tu_sample_spec *,
                       bool) {
    return snd_pcm_delay(pcm, delay);
}
int tu_alsa_safe_mmap_begin(snd_pcm_t *pcm, const snd_pcm_channel_area_t **areas,
                            snd_pcm_uframes_t *offset, snd_pcm_uframes_t *frames, size_t,
                            const tu_sample_spec *) {
    return snd_pcm_mmap_begin(pcm, areas, offset, frames);
}
