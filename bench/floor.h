#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* sysinfo, the whole of /proc/cpuinfo through one buffer, stat of the DRM class folder.
 * Returns the bytes read (plus one bit of sysinfo), or -1 when sysinfo fails. */
__attribute__((visibility("default"))) int floor_probe(void);
__attribute__((visibility("default"))) int floor_noop(void);

#ifdef __cplusplus
}
#endif
