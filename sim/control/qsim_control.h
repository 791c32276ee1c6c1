/*
 * The simulated rig's plain C controls, for programs that otherwise use only
 * the public library (the quilmar tool). They live in the simulated
 * libFpgaManager.so and nowhere else: a program looks them up at run time
 * (dlsym) and goes on without them when the vendor's library is in place.
 */
#ifndef QSIM_CONTROL_H
#define QSIM_CONTROL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The reference of the rig description that the environment variable
 * QSIM_RIG names: every key, its values and ranges. Constant text. */
const char *qsim_rigDescriptionHelp(void);
typedef const char *(*qsim_rigDescriptionHelp_fn)(void);

/* Reads and checks a rig description file without changing the chassis.
 * 0 when it is usable; otherwise nonzero, and `error` (of `size` bytes, may
 * be NULL) receives the reason with the line at fault. */
int qsim_checkRigFile(const char *path, char *error, size_t size);
typedef int (*qsim_checkRigFile_fn)(const char *path, char *error, size_t size);

/* What the stream of the base station in `slot` carries: 0 the pattern
 * (samples that encode port, channel and tick), 1 the probes' signal
 * (content=signal), -1 no base station in that slot. */
int qsim_streamContent(int slot);
typedef int (*qsim_streamContent_fn)(int slot);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QSIM_CONTROL_H */
