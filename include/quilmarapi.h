/*
 * quilmar: host-side control and acquisition library for the modular
 * multi-electrode recording rig (PXI Express base stations, connect boards
 * with four headstage ports, one 384-channel probe per headstage).
 *
 * Every operation validates its arguments. Nearly every one answers a status
 * code (QPStatus, 0 = SUCCESS); qp_GetErrorMessage names a code and
 * getLastErrorMessage returns the text of the last detailed failure (one
 * process-wide buffer, never cleared). Output buffers belong to the caller.
 * Pointer arguments documented as "may be absent" accept NULL; any other
 * NULL pointer is refused with PARAMETER_INVALID instead of being
 * dereferenced.
 *
 * Operations that answer something other than a status:
 *   qp_GetErrorMessage       the name of a code
 *   getLastErrorMessage      the length of the last detail message
 *   dbg_setlevel, getAPIVersion, dbg_pcie_reset   nothing
 *   dbg_getlevel             the debug level
 *   dbg_getversion_datetime  0 when the text was copied, nonzero otherwise
 *   streamTell               the reader's byte offset
 *   streamRead               the number of packets read
 *   readAPFifo, readLFPFifo, readADCFifo
 *                            the number of packets read, or the lookup
 *                            status (a positive code) when the probe cannot
 *                            be found
 *
 * Threads. Each operation below names who may call it:
 *   slot call   an operation on one slot (its base station or any of its
 *               probes). Slot calls on one slot must not overlap: the
 *               application makes them from one thread or under a lock of
 *               its own. Different slots may be driven from different
 *               threads at once.
 *   data read   readElectrodeData, getElectrodeDataFifoState and the band
 *               reads of a probe may run on several threads at once and
 *               beside the slot calls (the sample FIFOs have locks of their
 *               own), never at the same time as closing that probe or its
 *               base station.
 *   any         any thread at any time.
 * Call scanPXI before threads for different slots start: the bus scan runs
 * once, on the first call that needs it. Each slot's stream is received on
 * a library thread of its own. The debug level, the last-error buffer and
 * the library parameters are shared by all threads (the last-error text may
 * come from another thread); the probe log selection is each thread's own,
 * so a result line goes into the log of the probe its thread looked up.
 *
 * Each operation's block lists its parameters (slot 0..9 and port 1..4
 * unless it says otherwise), what it returns and who may call it. The
 * lookup statuses are not repeated there: an operation on a slot answers
 * WRONG_SLOT for a slot above 9 and NOT_OPEN for a slot that is not open
 * ("the slot lookup's statuses"); one on a probe also WRONG_PORT for a port
 * outside 1..4 and NOT_OPEN for a port without an open probe ("the probe
 * lookup's statuses"). Register accesses that FpgaManager refuses give PCIE_IO_ERROR, I2C
 * transfers that the headstage does not acknowledge UART_ACK_ERROR, waits
 * that run out TIMEOUT.
 *
 * Version: QP_VERSION_MAJOR and QP_VERSION_MINOR (quilmarapi_version.h, made
 * from the project version) are the version of this header; getAPIVersion
 * answers the version of the library that is loaded.
 *
 * Naming note: the operation that closes one probe or a whole base station
 * is exported as qp_close. A symbol named "close" in a shared library would
 * take the place of the C library's close(2) for the whole process; its
 * report lines still name it "close".
 */
#ifndef QUILMARAPI_H
#define QUILMARAPI_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "quilmarapi_version.h"

#if defined(__GNUC__)
#define QP_EXPORT __attribute__((visibility("default")))
#else
#define QP_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status codes ------------------------------------------------------ */

/* The one list of named status codes; the name table inside the library is
 * generated from it. Codes 1, 11, 12, 19, 39 and 40 are returned by some
 * operations without having a name: see QPUnnamedStatusCode below. */
#define QP_STATUS_LIST(X)    \
  X(SUCCESS, 0)              \
  X(ALREADY_OPEN, 2)         \
  X(NOT_OPEN, 3)             \
  X(IIC_ERROR, 4)            \
  X(VERSION_MISMATCH, 5)     \
  X(PARAMETER_INVALID, 6)    \
  X(UART_ACK_ERROR, 7)       \
  X(TIMEOUT, 8)              \
  X(WRONG_CHANNEL, 9)        \
  X(WRONG_BANK, 10)          \
  X(CSV_READ_ERROR, 13)      \
  X(BIST_ERROR, 14)          \
  X(FILE_OPEN_ERROR, 15)     \
  X(READBACK_ERROR, 16)      \
  X(READBACK_ERROR_FLEX, 17) \
  X(READBACK_ERROR_HS, 18)   \
  X(TIMESTAMPNOTFOUND, 20)   \
  X(FILE_IO_ERR, 21)         \
  X(OUTOFMEMORY, 22)         \
  X(LINK_IO_ERROR, 23)       \
  X(NO_LOCK, 24)             \
  X(WRONG_AP, 25)            \
  X(WRONG_LFP, 26)           \
  X(ERROR_SR_CHAIN_1, 27)    \
  X(ERROR_SR_CHAIN_2, 28)    \
  X(ERROR_SR_CHAIN_3, 29)    \
  X(PCIE_IO_ERROR, 30)       \
  X(NO_SLOT, 31)             \
  X(WRONG_SLOT, 32)          \
  X(WRONG_PORT, 33)          \
  X(STREAM_EOF, 34)          \
  X(HDRERR_MAGIC, 35)        \
  X(HDRERR_CRC, 36)          \
  X(WRONG_PROBESN, 37)       \
  X(WRONG_TRIGGERLINE, 38)   \
  X(NOTSUPPORTED, 254)       \
  X(NOTIMPLEMENTED, 255)

#define QP_STATUS_ENUM_ENTRY(name, code) name = code,
enum QPStatusCode { QP_STATUS_LIST(QP_STATUS_ENUM_ENTRY) };
#undef QP_STATUS_ENUM_ENTRY

/* Codes returned without a name in the status list: qp_GetErrorMessage
 * answers "[unknown error code]" for each of them, and logs show them so.
 * These macros let a program test for them by name; their values never
 * change. Code 1 has two meanings, with one name each.
 *
 *   QP_STATUS_READCHECK_FAILED          writeProbeConfiguration with readCheck
 *                                       (and so qp_init): a read-checked base
 *                                       configuration chain did not load
 *   QP_STATUS_SLOT_NOT_OPEN             setFileStream, enableFileStream: the
 *                                       slot is not open
 *   QP_STATUS_WRONG_REFERENCE           setReference: a reference above 2
 *   QP_STATUS_WRONG_INTERNAL_REFERENCE  setReference: an internal reference
 *                                       bank above 2
 *   QP_STATUS_FLASH_READBACK            bistEEPROM: the connect-board flash did
 *                                       not read back its test pattern
 *   QP_STATUS_UPDATE_FAILED             bs_update, qbsc_update: no usable flash
 *                                       geometry, a page above 16384 bytes, an
 *                                       image that does not fit, a read-back
 *                                       that differs, or an abort
 *   QP_STATUS_OUT_OF_RANGE              setParameter, setParameter_double: a
 *                                       buffer size or count out of range */
#define QP_STATUS_READCHECK_FAILED 1
#define QP_STATUS_SLOT_NOT_OPEN 1
#define QP_STATUS_WRONG_REFERENCE 11
#define QP_STATUS_WRONG_INTERNAL_REFERENCE 12
#define QP_STATUS_FLASH_READBACK 19
#define QP_STATUS_UPDATE_FAILED 39
#define QP_STATUS_OUT_OF_RANGE 40

typedef int32_t QPStatus;

/* ---- Library parameters ------------------------------------------------ */

enum QPParameter {
  QP_PARAM_BUFFERSIZE = 1,       /* receive buffer bytes, 32768..33554432, default 131072 */
  QP_PARAM_BUFFERCOUNT = 2,      /* receive buffers per slot, 2..1024, default 64 */
  QP_PARAM_SYNCMASTER = 3,       /* slot driving the shared sync line (low 8 bits) */
  QP_PARAM_SYNCFREQUENCY_HZ = 4, /* sync frequency in Hz */
  QP_PARAM_SYNCPERIOD_MS = 5,    /* sync period in milliseconds */
  QP_PARAM_SYNCSOURCE = 6,       /* trigger line driven onto the shared sync line */
  QP_PARAM_GAININVERT = 7        /* nonzero: gain correction factors are negated */
};

/* ---- Records crossing the boundary ------------------------------------- */

/* Twelve AP frames with their timestamps and status, and one LFP frame. */
typedef struct ElectrodeDataBlock {
  uint32_t apTimestamps[12];
  int16_t apFrames[12 * 384];
  int16_t lfpFrame[384];
  uint16_t apStatus[12];
} ElectrodeDataBlock;

/* Calibration of one ADC: index, CompP, CompN, Slope, Coarse, Fine, Cfix,
 * offset, threshold. */
typedef struct ADCCalibParams {
  uint32_t adcIndex;
  uint32_t compP;
  uint32_t compN;
  uint32_t slope;
  uint32_t coarse;
  uint32_t fine;
  uint32_t cfix;
  uint32_t offset;
  uint32_t threshold;
} ADCCalibParams;

/* Running statistics of one channel of one band. */
typedef struct ChannelStatistics {
  uint32_t channel;
  uint32_t count;
  double min;
  double max;
  double mean;
  double stdev;
} ChannelStatistics;

/* One electrode's figures from bistSignal: the interpolated frequency of its
 * spectral peak (Hz) and the smallest, largest and mean sample (mV). */
typedef struct SignalStatistics {
  double frequency;
  double minimum;
  double maximum;
  double mean;
} SignalStatistics;

/* Stream reception counters of one slot (dbg_diagstats_read). All wrap. */
typedef struct QPDiagStats {
  uint64_t bytes;        /* bytes received */
  uint32_t packets;      /* packet headers examined */
  uint32_t reserved;     /* always 0 */
  uint32_t magicErrors;  /* places where a header was expected but no magic found */
  uint32_t crcErrors;    /* headers whose CRC did not match */
  uint32_t sequenceGaps; /* sum of sequence differences other than 1 */
  uint32_t statusBit2;
  uint32_t statusBit3;
  uint32_t statusBit4;
  uint32_t statusBit5;
  uint32_t statusBit7;
} QPDiagStats;

/* Per source byte counters of one slot (dbg_sourcestats_read). */
typedef struct QPSourceStats {
  uint32_t lastTimestamp;
  uint32_t packets;
  uint32_t samples;
  uint32_t pushFailures;
} QPSourceStats;

/* Data a probe's FIFOs overwrote before the application read it
 * (qp_getProbeDataLoss): the oldest elements of a full FIFO give way to new
 * ones. Counted since the probe was opened or the counters were reset. */
typedef struct QPProbeDataLoss {
  uint64_t electrodeBlocks; /* electrode data blocks (readElectrodeData) */
  uint64_t apPackets;       /* AP band packets (readAPFifo) */
  uint64_t lfpPackets;      /* LFP band packets (readLFPFifo) */
  uint64_t adcPackets;      /* ADC band packets (readADCFifo) */
} QPProbeDataLoss;

/* What the copy of a slot's stream into its recording file achieved
 * (qp_getRecordingStatus), counted since the current file was chosen. A
 * receive buffer whose write fails or falls short is lost from the file
 * (the reader resynchronises behind it); recording goes on with the next. */
typedef struct QPRecordingStatus {
  uint64_t bytesWritten; /* stream bytes that reached the file */
  uint64_t bytesLost;    /* stream bytes that should have and did not */
  uint32_t failures;     /* failed or short writes */
  int32_t lastError;     /* the system's error number of the last failure, 0 if none */
} QPRecordingStatus;

/* A reader positioned in a recording file (streamOpenFile .. streamClose). */
typedef struct QPStreamNavigator QPStreamNavigator;

/* ---- Status, diagnostics, version -------------------------------------- */

/* qp_GetErrorMessage: the name of a status code.
 *   code      any value
 * Returns the name, "[unknown error code]" for a code without one (also for
 * the unnamed codes above). Thread: any. */
QP_EXPORT const char *qp_GetErrorMessage(int32_t code);

/* getLastErrorMessage: copies the last detail message (one process-wide
 * buffer, never cleared; it may come from another thread).
 *   buffer    receives the message with its terminator when size exceeds its
 *             length, else an empty string; may be absent
 *   size      bytes of buffer (0: nothing is written)
 * Returns the length of the message. Thread: any. */
QP_EXPORT size_t getLastErrorMessage(char *buffer, size_t size);

/* dbg_setlevel / dbg_getlevel: the debug level (default 2), shared by all
 * threads, which gates the messages on the error stream: trace lines below
 * 1, result and progress lines below 2, detail messages below 5.
 *   level     any value
 * dbg_getlevel returns the level. Thread: any. */
QP_EXPORT void dbg_setlevel(int32_t level);
QP_EXPORT int32_t dbg_getlevel(void);

/* setLog: opens or closes the probe's log file "api_log.<slot>.<port>.txt",
 * which then receives the result line of every operation on the probe.
 *   slot, port  an open probe
 *   enable      true opens the log (a second open keeps the file), false
 *               closes it
 * Returns SUCCESS; FILE_IO_ERR when the file cannot be created or closed;
 * the probe lookup's statuses. Thread: slot call. */
QP_EXPORT QPStatus setLog(uint8_t slot, uint8_t port, bool enable);

/* getAPIVersion: the version of the library that is loaded.
 *   major, minor  receive it; either may be absent
 * Thread: any. */
QP_EXPORT void getAPIVersion(uint8_t *major, uint8_t *minor);

/* dbg_getversion_datetime: the build time ("Thu May  9 08:33:32 2019").
 *   buffer, size  receives the text with its terminator
 * Returns 0 when the text was copied, 1 for an absent or too short buffer.
 * Thread: any. */
QP_EXPORT int32_t dbg_getversion_datetime(char *buffer, size_t size);

/* ---- Library parameters ------------------------------------------------ */

/* setParameter / setParameter_double: sets a process-wide setting
 * (QPParameter). Buffer settings apply to slots opened after the call; the
 * sync settings are written to every open slot at once.
 *   parameter  a QPParameter number
 *   value      the setting; setParameter_double truncates toward zero and
 *              turns a sync frequency into a period
 * Returns SUCCESS; PARAMETER_INVALID for an unknown number and for the
 * shared sync line (9) as sync source; QP_STATUS_OUT_OF_RANGE for a buffer
 * size or count out of range (the setting stays as it was). Thread: a slot
 * call on every open slot (not beside other calls on any slot). */
QP_EXPORT QPStatus setParameter(uint32_t parameter, uint32_t value);
QP_EXPORT QPStatus setParameter_double(uint32_t parameter, double value);

/* getParameter / getParameter_double: reads a setting back.
 *   parameter  a QPParameter number
 *   value      receives the setting
 * Returns SUCCESS; PARAMETER_INVALID for an unknown number or an absent
 * value. Thread: any. */
QP_EXPORT QPStatus getParameter(int32_t parameter, uint32_t *value);
QP_EXPORT QPStatus getParameter_double(int32_t parameter, double *value);

/* ---- Bus scan, registers, slot debugging ------------------------------- */

/* scanPXI: finds the base stations, once per library lifetime (every slot
 * operation runs it first).
 *   mask      receives the mask of slots with a base station; may be absent
 * Returns SUCCESS. Thread: call it before threads for different slots
 * start; afterwards any. */
QP_EXPORT QPStatus scanPXI(uint32_t *mask);

/* dbg_pcie_reset: creates and closes again the platform objects of device
 * index 0, ignoring every result. Thread: not beside any slot call. */
QP_EXPORT void dbg_pcie_reset(void);

/* writeBSCMM / readBSCMM: one 32-bit register of an open slot.
 *   slot      0..9, open
 *   address   the register's address
 *   value     the word to write / receives the word read
 * Returns SUCCESS; PARAMETER_INVALID for an absent value; PCIE_IO_ERROR;
 * the slot lookup's statuses. Thread: slot call. */
QP_EXPORT QPStatus writeBSCMM(uint8_t slot, uint32_t address, uint32_t value);
QP_EXPORT QPStatus readBSCMM(uint8_t slot, uint32_t address, uint32_t *value);

/* dbg_openclose: opens and closes a slot.
 * Returns SUCCESS; NO_SLOT for a slot without base station; ALREADY_OPEN;
 * lookup's statuses. Thread: slot call. */
QP_EXPORT QPStatus dbg_openclose(uint8_t slot);

/* dbg_preventQBSCnormalboot: flag nonzero keeps the connect board from being
 * rebooted into its image on the first open of a slot. Returns SUCCESS.
 * Thread: before the slots are opened. */
QP_EXPORT QPStatus dbg_preventQBSCnormalboot(uint32_t flag);

/* dbg_ICAPBoot: reboots the connect board into the image at imageAddress.
 * Returns SUCCESS; PCIE_IO_ERROR; the slot lookup's statuses.
 * Thread: slot call. */
QP_EXPORT QPStatus dbg_ICAPBoot(uint8_t slot, uint32_t imageAddress);

/* ---- Stream counters ---------------------------------------------------- */

/* dbg_stats_reset / dbg_diagstats_read / dbg_sourcestats_read: the
 * reception's counters of an open slot. A read may mix counts from before
 * and after a packet.
 *   slot      0..9, open
 *   source    the source byte of the packets counted
 *   stats     receives the counters
 * Returns SUCCESS; PARAMETER_INVALID for an absent output; the slot
 * lookup's statuses. Thread: slot call (the reception goes on beside it). */
QP_EXPORT QPStatus dbg_stats_reset(uint8_t slot);
QP_EXPORT QPStatus dbg_diagstats_read(uint8_t slot, QPDiagStats *stats);
QP_EXPORT QPStatus dbg_sourcestats_read(uint8_t slot, uint8_t source, QPSourceStats *stats);

/* ---- Base station open and close --------------------------------------- */

/* openBS: opens the slot, checks the boot versions, switches the headstage
 * supply on, sets the packet format, port offsets, trigger and sync routing
 * and arms the stream.
 *   slot      0..9
 * Returns SUCCESS; NO_SLOT, ALREADY_OPEN, OUTOFMEMORY, PCIE_IO_ERROR;
 * VERSION_MISMATCH for a boot version older than 1.0.99 / 1.0.130 (the slot
 * is closed again); WRONG_SLOT. Thread: slot call. */
QP_EXPORT QPStatus openBS(uint8_t slot);

/* closeBS: undoes openBS and closes the slot; a supply that cannot be
 * switched off keeps the slot open (its status is the answer). Called while
 * a self-test, headstage tester test or firmware update runs on the slot on
 * another thread, it waits until that has ended (such an operation started
 * during a close waits for the close).
 * Returns SUCCESS; NOT_OPEN; WRONG_SLOT; PCIE_IO_ERROR; PARAMETER_INVALID,
 * closing nothing, when called from such an operation's own progress
 * callback. Thread: slot call (or beside one of those long operations, as
 * said), not beside a data read of its probes. */
QP_EXPORT QPStatus closeBS(uint8_t slot);

/* qp_close: closes one probe or the whole base station.
 *   slot      0..9, open
 *   port      1..4 closes that probe; 255 closes the base station (closeBS)
 * Returns SUCCESS; NOT_OPEN; WRONG_SLOT; WRONG_PORT; closeBS's statuses
 * (it waits for a long operation on the slot as closeBS does).
 * Thread: as closeBS, not beside a data read of the probe. */
QP_EXPORT QPStatus qp_close(uint8_t slot, uint8_t port);

/* getBSBootVersion / getBSCBootVersion: the boot firmware version of the
 * base station / the connect board.
 *   major, minor, build  receive it; each may be absent
 * Returns SUCCESS; PCIE_IO_ERROR; the slot lookup's statuses.
 * Thread: slot call. */
QP_EXPORT QPStatus getBSBootVersion(uint8_t slot, uint8_t *major, uint8_t *minor, uint16_t *build);
QP_EXPORT QPStatus getBSCBootVersion(uint8_t slot, uint8_t *major, uint8_t *minor, uint16_t *build);

/* ---- Triggers and synchronisation -------------------------------------- */

/* Trigger lines are -1..10: -1 none, 0 software trigger, 1..9 lines, 10 the
 * local sync generator. All these are slot calls on an open slot and answer
 * the slot lookup's statuses and PCIE_IO_ERROR besides what they name.
 *
 * setTriggerInput / getTriggerInput: the line that starts the acquisition.
 *   line      -1..10, else WRONG_TRIGGERLINE (nothing changes)
 * getTriggerInput reports the last line that reached the routing register;
 * an absent output is PARAMETER_INVALID. */
QP_EXPORT QPStatus setTriggerInput(uint8_t slot, uint32_t line);
QP_EXPORT QPStatus getTriggerInput(uint8_t slot, uint32_t *line);

/* setTriggerOutput / getTriggerOutput: routes an input line to an output
 * line.
 *   outputLine, inputLine  -1..10; equal lines 1..8 are WRONG_TRIGGERLINE
 * Absent outputs of the getter: PARAMETER_INVALID. */
QP_EXPORT QPStatus setTriggerOutput(uint8_t slot, uint32_t outputLine, uint32_t inputLine);
QP_EXPORT QPStatus getTriggerOutput(uint8_t slot, uint32_t *outputLine, uint32_t *inputLine);

/* setTriggerEdge: edge nonzero asks for the trigger edge bit (kept off while
 * line 1 and line 9 are bridged). */
QP_EXPORT QPStatus setTriggerEdge(uint8_t slot, uint8_t edge);

/* setTriggerBinding / getTriggerBinding: the trigger crossbar.
 *   destinations  mask of destinations 0..10 (higher bits are ignored)
 *   sources       mask of sources 0..12 routed to each of them / receives
 *                 the sources of the destinations or-ed together
 * setTriggerBinding writes every destination asked for and answers the
 * first failed write (PCIE_IO_ERROR); a failed read adds nothing to the
 * getter's mask. An absent output: PARAMETER_INVALID. */
QP_EXPORT QPStatus setTriggerBinding(uint8_t slot, uint32_t destinations, uint32_t sources);
QP_EXPORT QPStatus getTriggerBinding(uint8_t slot, uint32_t destinations, uint32_t *sources);

/* setSWTrigger / dbg_setQBSCSWTrigger: one software trigger of the base
 * station / the connect board. */
QP_EXPORT QPStatus setSWTrigger(uint8_t slot);
QP_EXPORT QPStatus dbg_setQBSCSWTrigger(uint8_t slot);

/* ---- Arming, streaming and data modes ---------------------------------- */

/* Slot calls on an open slot; each answers the slot lookup's statuses and
 * PCIE_IO_ERROR besides what it names; absent outputs are PARAMETER_INVALID.
 *
 * arm: re-arms the base station and restarts the stream on new stream
 * objects. startInfiniteStream / stopInfiniteStream: the stream on and off. */
QP_EXPORT QPStatus arm(uint8_t slot);
QP_EXPORT QPStatus startInfiniteStream(uint8_t slot);
QP_EXPORT QPStatus stopInfiniteStream(uint8_t slot);

/* setDataMode / getDataMode: data mode 0 or 1 (any nonzero mode is 1). */
QP_EXPORT QPStatus setDataMode(uint8_t slot, uint8_t mode);
QP_EXPORT QPStatus getDataMode(uint8_t slot, uint8_t *mode);

/* dbg_setEmulatorMode / dbg_getEmulatorMode: emulator mode 0..3. */
QP_EXPORT QPStatus dbg_setEmulatorMode(uint8_t slot, uint32_t mode);
QP_EXPORT QPStatus dbg_getEmulatorMode(uint8_t slot, uint32_t *mode);

/* dbg_setProbeEmulationMode / dbg_getProbeEmulationMode: the connect
 * board's probe emulation of a port.
 *   port      1..4, else WRONG_PORT
 *   on        nonzero switches it on / receives it */
QP_EXPORT QPStatus dbg_setProbeEmulationMode(uint8_t slot, int8_t port, uint8_t on);
QP_EXPORT QPStatus dbg_getProbeEmulationMode(uint8_t slot, int8_t port, uint8_t *on);

/* dbg_disablescale / dbg_bypassDDRFifo: nonzero sets the flag. */
QP_EXPORT QPStatus dbg_disablescale(uint8_t slot, uint8_t disable);
QP_EXPORT QPStatus dbg_bypassDDRFifo(uint8_t slot, uint8_t bypass);

/* setREC_NRESET: the REC_NRESET line of a port.
 *   port      1..4; any other port is refused with WRONG_PORT before the
 *             register is touched (it would name another bit of the shared
 *             control register)
 *   enable    nonzero releases the line */
QP_EXPORT QPStatus setREC_NRESET(uint8_t slot, int8_t port, uint8_t enable);

/* ---- Connect-board identity and temperatures --------------------------- */

/* The connect board's identity record in its flash (version, serial number,
 * part number) and the temperatures (degrees Celsius). Slot calls on an open
 * slot. Each answers SUCCESS; PARAMETER_INVALID for an absent output (and an
 * absent part number to write) before the flash is touched; TIMEOUT or
 * PCIE_IO_ERROR when the flash or its bridge stops answering; the slot
 * lookup's statuses. The setters rewrite the whole record, keeping the other
 * fields. */
QP_EXPORT QPStatus getBSCVersion(uint8_t slot, uint8_t *major, uint8_t *minor);
QP_EXPORT QPStatus setBSCVersion(uint8_t slot, uint8_t major, uint8_t minor);
QP_EXPORT QPStatus readBSCSN(uint8_t slot, uint64_t *serial);
QP_EXPORT QPStatus writeBSCSN(uint8_t slot, uint64_t serial);

/* readBSCPN: copies min(length, 20) bytes of the part-number field into
 * buffer; adds no terminator. */
QP_EXPORT QPStatus readBSCPN(uint8_t slot, char *buffer, size_t length);

/* writeBSCPN: stores the caller's full 20-byte field (pad shorter texts with
 * zero bytes). */
QP_EXPORT QPStatus writeBSCPN(uint8_t slot, const char *field);

/* getBSTemperature / getBSCTemperature: celsius receives the temperature of
 * the base station / the connect board. */
QP_EXPORT QPStatus getBSTemperature(uint8_t slot, float *celsius);
QP_EXPORT QPStatus getBSCTemperature(uint8_t slot, float *celsius);

/* ---- Raw I2C on a headstage port --------------------------------------- */

/* writeI2C / readI2C: one register of an I2C device behind the port's bridge.
 *   slot, port  an open probe
 *   device      the device's 8-bit write address
 *   address     the register
 *   data        the byte to write / receives the byte read
 * Returns SUCCESS; PARAMETER_INVALID for an absent data; UART_ACK_ERROR,
 * TIMEOUT, PCIE_IO_ERROR; the probe lookup's statuses. Thread: slot call. */
QP_EXPORT QPStatus writeI2C(uint8_t slot, uint8_t port, uint8_t device, uint8_t address, uint8_t data);
QP_EXPORT QPStatus readI2C(uint8_t slot, uint8_t port, uint8_t device, uint8_t address, uint8_t *data);

/* ---- Probe opening and headstage registers ----------------------------- */

/* openProbe: opens the base station when needed, brings the link up, wakes
 * the probe and sets LED, data mode and REC_NRESET.
 * openProbeHSTest: brings up the link only. openEmulationProbe: lets the
 * connect board make the port's data (no headstage traffic).
 *   slot      0..9
 *   port      1..4, else WRONG_PORT
 * Returns SUCCESS; ALREADY_OPEN for an open probe; NO_LOCK after four
 * attempts, LINK_IO_ERROR for a wrong chip identity, TIMEOUT when the
 * connect board's deserializer does not answer; openBS's statuses;
 * PCIE_IO_ERROR, UART_ACK_ERROR. Thread: slot call. */
QP_EXPORT QPStatus openProbe(uint8_t slot, uint8_t port);
QP_EXPORT QPStatus openProbeHSTest(uint8_t slot, uint8_t port);
QP_EXPORT QPStatus openEmulationProbe(uint8_t slot, uint8_t port);

/* setHSLed: on nonzero lights the headstage LED. dbg_headstageReadRegister /
 * dbg_headstageWriteRegister: one probe register.
 *   reg, value  the register and its value (value absent: PARAMETER_INVALID)
 * Returns SUCCESS; the I2C statuses; the probe lookup's statuses.
 * Thread: slot call. */
QP_EXPORT QPStatus setHSLed(uint8_t slot, uint8_t port, uint8_t on);
QP_EXPORT QPStatus dbg_headstageReadRegister(uint8_t slot, uint8_t port, uint8_t reg, uint8_t *value);
QP_EXPORT QPStatus dbg_headstageWriteRegister(uint8_t slot, uint8_t port, uint8_t reg, uint8_t value);

/* ---- EEPROM identity records ------------------------------------------- */

/* Identity fields of the flex (probe) and headstage EEPROMs of an open
 * probe: serial numbers (readId/writeId: the probe's), versions and part
 * numbers.
 *   slot, port      an open probe
 *   buffer, length  part-number reads stop at a zero byte or the field
 *                   width and always terminate the text
 *   text            part-number writes store the full field, zero-padded
 * Returns SUCCESS; PARAMETER_INVALID for absent outputs and texts before any
 * I2C transfer; the I2C statuses; the probe lookup's statuses.
 * Thread: slot call. */
QP_EXPORT QPStatus readId(uint8_t slot, uint8_t port, uint64_t *id);
QP_EXPORT QPStatus writeId(uint8_t slot, uint8_t port, uint64_t id);
QP_EXPORT QPStatus getFlexVersion(uint8_t slot, uint8_t port, uint8_t *major, uint8_t *minor);
QP_EXPORT QPStatus setFlexVersion(uint8_t slot, uint8_t port, uint8_t major, uint8_t minor);
QP_EXPORT QPStatus readFlexPN(uint8_t slot, uint8_t port, char *buffer, size_t length);
QP_EXPORT QPStatus writeFlexPN(uint8_t slot, uint8_t port, const char *text);
QP_EXPORT QPStatus readProbePN(uint8_t slot, uint8_t port, char *buffer, size_t length);
QP_EXPORT QPStatus writeProbePN(uint8_t slot, uint8_t port, const char *text);
QP_EXPORT QPStatus getHSVersion(uint8_t slot, uint8_t port, uint8_t *major, uint8_t *minor);
QP_EXPORT QPStatus setHSVersion(uint8_t slot, uint8_t port, uint8_t major, uint8_t minor);
QP_EXPORT QPStatus readHSSN(uint8_t slot, uint8_t port, uint64_t *serial);
QP_EXPORT QPStatus writeHSSN(uint8_t slot, uint8_t port, uint64_t serial);
QP_EXPORT QPStatus readHSPN(uint8_t slot, uint8_t port, char *buffer, size_t length);
QP_EXPORT QPStatus writeHSPN(uint8_t slot, uint8_t port, const char *text);

/* ---- Channel configuration --------------------------------------------- */

/* Electrodes 0..959, channels 0..383; electrode e is channel e mod 384 of
 * bank e div 384 (bank 2 only for channels 0..191; channel 191 is the
 * reference electrode of every bank and cannot be selected). These setters
 * change the library's copy of the configuration only;
 * writeProbeConfiguration sends it to the probe. Each answers the probe
 * lookup's statuses besides what it names. Thread: slot call.
 *
 * selectElectrode: bank 0..2 adds the bank's electrode to the channel (the
 * channel's other connections stay), bank 0xFF disconnects all three.
 * Returns SUCCESS; WRONG_CHANNEL; WRONG_BANK. */
QP_EXPORT QPStatus selectElectrode(uint8_t slot, uint8_t port, uint32_t channel, uint8_t bank);

/* setReference: the channel's reference.
 *   reference     0 EXT, 1 TIP, 2 internal (low byte used)
 *   internalBank  the internal reference bank 0..2, probe-wide, stored
 *                 before the channel is checked
 * Returns SUCCESS; WRONG_CHANNEL; QP_STATUS_WRONG_REFERENCE (reference above
 * 2); QP_STATUS_WRONG_INTERNAL_REFERENCE (bank above 2). */
QP_EXPORT QPStatus setReference(uint8_t slot, uint8_t port, uint32_t channel, uint32_t reference, uint8_t internalBank);

/* setGain / getGain: AP and LFP gain indices 0..7 (AP 0 is a gain of 50,
 * AP 6 of 2000).
 * Returns SUCCESS; WRONG_CHANNEL; WRONG_AP; WRONG_LFP; PARAMETER_INVALID for
 * absent outputs. */
QP_EXPORT QPStatus setGain(uint8_t slot, uint8_t port, uint32_t channel, uint8_t apGain, uint8_t lfpGain);
QP_EXPORT QPStatus getGain(uint8_t slot, uint8_t port, int32_t channel, uint32_t *apGain, uint32_t *lfpGain);

/* setAPCornerFrequency / setStdb (standby): flag nonzero sets the channel's
 * flag. Returns SUCCESS; WRONG_CHANNEL. */
QP_EXPORT QPStatus setAPCornerFrequency(uint8_t slot, uint8_t port, uint32_t channel, uint8_t flag);
QP_EXPORT QPStatus setStdb(uint8_t slot, uint8_t port, uint32_t channel, uint8_t flag);

/* ---- Configuration upload ------------------------------------------------ */

/* writeProbeConfiguration: shifts the three chains into the probe and
 * writes the gain-correction coefficients and ADC offset/threshold words to
 * the connect board.
 *   readCheck  nonzero: the two base configuration chains are read-checked
 * Returns SUCCESS; QP_STATUS_READCHECK_FAILED for a failed check; the I2C
 * statuses; a failed connect-board write does not stop the upload but is
 * its result (PCIE_IO_ERROR); the probe lookup's statuses.
 * Thread: slot call. */
QP_EXPORT QPStatus writeProbeConfiguration(uint8_t slot, uint8_t port, uint8_t readCheck);

/* dbg_read_SRCHAIN1..3: copies min(size, image length) bytes of a chain
 * image held by the library: 1 the shank configuration (121 bytes), 2 the
 * odd channels (306), 3 the even channels (306).
 *   buffer, size  receives the bytes
 * Returns SUCCESS; PARAMETER_INVALID for an absent buffer with size above 0;
 * the probe lookup's statuses. Thread: slot call. */
QP_EXPORT QPStatus dbg_read_SRCHAIN1(uint8_t slot, uint8_t port, uint8_t *buffer, uint64_t size);
QP_EXPORT QPStatus dbg_read_SRCHAIN2(uint8_t slot, uint8_t port, uint8_t *buffer, uint64_t size);
QP_EXPORT QPStatus dbg_read_SRCHAIN3(uint8_t slot, uint8_t port, uint8_t *buffer, uint64_t size);

/* ---- Initialisation and operating modes ---------------------------------- */

/* qp_init: the probe's default configuration (every channel but 191 on bank
 * 0, EXT reference, AP gain index 4, LFP 0, default ADC trims), uploaded with
 * read-check. Exported as qp_init (a symbol "init" would be too easily taken
 * for another's); its report lines name it "init".
 * Returns writeProbeConfiguration's statuses and the I2C statuses.
 * Thread: slot call. */
QP_EXPORT QPStatus qp_init(uint8_t slot, uint8_t port);

/* setOPMODE: mode 0 record, 1 calibrate (REC and CAL), 2 test.
 * setCALMODE: mode 0 pixel, 1 channel, 2 none, 3 calibration mode 3.
 * setTestSignal: enable nonzero switches the headstage test oscillator on.
 * Returns SUCCESS; PARAMETER_INVALID for another mode; the I2C statuses; the
 * probe lookup's statuses. Thread: slot call. */
QP_EXPORT QPStatus setOPMODE(uint8_t slot, uint8_t port, uint32_t mode);
QP_EXPORT QPStatus setCALMODE(uint8_t slot, uint8_t port, uint32_t mode);
QP_EXPORT QPStatus setTestSignal(uint8_t slot, uint8_t port, uint8_t enable);

/* ---- ADC calibration ------------------------------------------------------ */

/* getADCparams / setADCparams: one ADC's calibration record.
 *   adc, params  ADCs 0..31 (else WRONG_CHANNEL); trims CompP, CompN 0..31,
 *                Slope 0..7, Coarse, Fine 0..3, Cfix 0..15 (else
 *                PARAMETER_INVALID); offset and threshold are kept as given
 *                (6 and 10 bits reach the connect board)
 * setADCCalibration: loads a CSV file.
 *   fileName     the probe's serial number, then rows
 *                "index,CompP,CompN,Slope,Coarse,Fine,Cfix,offset,threshold"
 * Returns SUCCESS; FILE_OPEN_ERROR; CSV_READ_ERROR (no serial number, a row
 * not complete, a number out of range); WRONG_PROBESN; a rejected row ends
 * the load, the rows before it stay in effect; PARAMETER_INVALID for absent
 * arguments; the probe lookup's statuses. Thread: slot call. */
QP_EXPORT QPStatus getADCparams(uint8_t slot, uint8_t port, uint32_t adc, ADCCalibParams *params);
QP_EXPORT QPStatus setADCparams(uint8_t slot, uint8_t port, const ADCCalibParams *params);
QP_EXPORT QPStatus setADCCalibration(uint8_t slot, uint8_t port, const char *fileName);

/* ---- Gain calibration ----------------------------------------------------- */

/* setGainCalibration: loads a CSV file and writes the coefficients of every
 * channel.
 *   fileName  the probe's serial number, then rows of an electrode number and
 *             sixteen factors: AP gain indices 0..7, LFP gain indices 0..7
 * Returns as setADCCalibration; PARAMETER_INVALID for an electrode above 959
 * or a factor the correction word cannot hold (outside -2..2, NaN,
 * infinite); PCIE_IO_ERROR.
 * dbg_setchannelgain / dbg_getchannelgain: one channel's (0..383, else
 * WRONG_CHANNEL) coefficients, written and read directly; a factor the
 * correction word cannot hold is PARAMETER_INVALID.
 * Thread: slot call. */
QP_EXPORT QPStatus setGainCalibration(uint8_t slot, uint8_t port, const char *fileName);
QP_EXPORT QPStatus dbg_setchannelgain(uint8_t slot, uint8_t port, uint32_t channel, double apFactor, double lfpFactor);
QP_EXPORT QPStatus dbg_getchannelgain(uint8_t slot, uint8_t port, uint32_t channel, double *apFactor,
                                      double *lfpFactor);

/* ---- Channel statistics ------------------------------------------------- */

/* Running mean, deviation, minimum and maximum per channel and band, updated
 * by the reception while started.
 *   mask         bit 0 LFP, bit 1 AP, bit 2 ADC
 *   targetCount  packets to accumulate; 0: without end
 *   out, first, number  the reads copy `number` channels from `first`;
 *                number below 1 reads nothing
 * Returns SUCCESS; WRONG_CHANNEL past the band's channels; PARAMETER_INVALID
 * for an absent output; the probe lookup's statuses. Thread: slot call (the
 * reception goes on beside it). */
QP_EXPORT QPStatus probeChannelStatistics_Reset(uint8_t slot, uint8_t port, uint32_t mask);
QP_EXPORT QPStatus probeChannelStatistics_Start(uint8_t slot, uint8_t port, uint32_t mask, int32_t targetCount);
QP_EXPORT QPStatus probeChannelStatistics_Stop(uint8_t slot, uint8_t port, uint32_t mask);
QP_EXPORT QPStatus probeChannelStatistics_ReadLFP(uint8_t slot, uint8_t port, ChannelStatistics *out, int32_t first,
                                                  int32_t number);
QP_EXPORT QPStatus probeChannelStatistics_ReadAP(uint8_t slot, uint8_t port, ChannelStatistics *out, int32_t first,
                                                 int32_t number);
QP_EXPORT QPStatus probeChannelStatistics_ReadADC(uint8_t slot, uint8_t port, ChannelStatistics *out, int32_t first,
                                                  int32_t number);

/* ---- Electrode data reads ---------------------------------------------- */

/* readElectrodeData: takes up to `requested` electrode data blocks without
 * waiting.
 *   packets    receives the blocks
 *   actual     receives the number taken
 *   requested  0: nothing, SUCCESS
 * Returns SUCCESS; PARAMETER_INVALID for absent outputs; the probe lookup's
 * statuses. getElectrodeDataFifoState: available and roomLeft receive the
 * fill and the free room; either may be absent. Thread: data read. */
QP_EXPORT QPStatus readElectrodeData(uint8_t slot, uint8_t port, ElectrodeDataBlock *packets, uint64_t *actual,
                                     uint64_t requested);
QP_EXPORT QPStatus getElectrodeDataFifoState(uint8_t slot, uint8_t port, uint64_t *available, uint64_t *roomLeft);

/* readAPFifo / readLFPFifo / readADCFifo: band reads; each waits up to one
 * second for `count` packets.
 *   timestamps, data  receive the packets' timestamps and samples; either
 *                     may be absent
 * Returns the number of packets read, or the lookup status (a positive code)
 * when the probe cannot be found. Thread: data read. */
QP_EXPORT int32_t readAPFifo(uint8_t slot, uint8_t port, uint32_t *timestamps, int16_t *data, int32_t count);
QP_EXPORT int32_t readLFPFifo(uint8_t slot, uint8_t port, uint32_t *timestamps, int16_t *data, int32_t count);
QP_EXPORT int32_t readADCFifo(uint8_t slot, uint8_t port, uint32_t *timestamps, uint16_t *data, int32_t count);

/* qp_getProbeDataLoss: what the probe's FIFOs overwrote unread.
 *   loss      receives the counts; may be absent
 *   reset     nonzero: the counters start again from 0 after they were read
 * Returns SUCCESS; the probe lookup's statuses. Thread: slot call. */
QP_EXPORT QPStatus qp_getProbeDataLoss(uint8_t slot, uint8_t port, QPProbeDataLoss *loss, uint8_t reset);

/* ---- Recording ---------------------------------------------------------- */

/* setFileStream: makes a new file the slot's recording file.
 *   name      the file; absent: closes the current recording file
 * enableFileStream: records while enable is set and a file is set.
 * qp_getRecordingStatus: status receives what the copy into the file
 * achieved (absent: PARAMETER_INVALID).
 * Returns SUCCESS; FILE_IO_ERR when the file cannot be created (the
 * recording flag is then cleared); QP_STATUS_SLOT_NOT_OPEN (1) from
 * setFileStream and enableFileStream for a slot that is not open; the slot
 * lookup's statuses. Thread: slot call (the reception goes on beside it). */
QP_EXPORT QPStatus setFileStream(uint8_t slot, const char *name);
QP_EXPORT QPStatus enableFileStream(uint8_t slot, bool enable);
QP_EXPORT QPStatus qp_getRecordingStatus(uint8_t slot, QPRecordingStatus *status);

/* ---- Recording reader --------------------------------------------------- */

/* A navigator over a recording file. Each navigator is used by one thread at
 * a time; different navigators may be used on different threads.
 *
 * streamOpenFile: opens a navigator.
 *   name        the recording file
 *   port        1..4, else WRONG_PORT
 *   subSource   0..1
 *   navigator   receives the navigator
 * Returns SUCCESS; FILE_IO_ERR for a file that cannot be opened;
 * PARAMETER_INVALID for an absent name or navigator.
 * streamClose: closes it (navigator may be absent). */
QP_EXPORT QPStatus streamOpenFile(const char *name, int8_t port, uint8_t subSource, QPStreamNavigator **navigator);
QP_EXPORT QPStatus streamClose(QPStreamNavigator *navigator);

/* streamSeek: finds the first packet of the navigator's source at or after
 * offset (TIMESTAMPNOTFOUND), timestamp receives its timestamp.
 * streamSetPos / streamTell: the reader's byte offset (streamTell answers
 * it, 0 for an absent navigator). */
QP_EXPORT QPStatus streamSeek(QPStreamNavigator *navigator, uint64_t offset, uint32_t *timestamp);
QP_EXPORT QPStatus streamSetPos(QPStreamNavigator *navigator, uint64_t offset);
QP_EXPORT uint64_t streamTell(QPStreamNavigator *navigator);

/* streamReadPacket: the next packet of any source, whichever it is.
 *   header       receives its 16 header bytes, which name the source; may be
 *                absent
 *   samples, maxSamples, samplesRead  receive its samples; may be absent
 * Returns SUCCESS; STREAM_EOF at the end.
 * streamRead: up to `wanted` packets of the navigator's source; returns the
 * number read (0 for an absent navigator). An absent navigator is
 * PARAMETER_INVALID otherwise. */
QP_EXPORT QPStatus streamReadPacket(QPStreamNavigator *navigator, uint8_t *header, int16_t *samples,
                                    uint64_t maxSamples, uint64_t *samplesRead);
QP_EXPORT int32_t streamRead(QPStreamNavigator *navigator, uint32_t *timestamps, int16_t *samples, int32_t wanted);

/* ---- Self-tests: links and memories ------------------------------------- */

/* Each answers SUCCESS when the item passed, or its failure code; lookup
 * failures (WRONG_SLOT, NOT_OPEN, WRONG_PORT) and I2C failures as the bridge
 * answers them. Thread: slot call.
 * bistBS: the base station opens and closes (SUCCESS at once when it is open
 *   already), or the status of openBS; a failed open leaves nothing open, so
 *   the next bistBS tests again.
 * bistHB: the connect board's heartbeat bit of the port, sampled 200 times
 *   10 ms apart, toggles at 0.5 < F < 100 Hz: BIST_ERROR otherwise; when a
 *   register read failed, the status of that read instead of a verdict.
 * bistStartPRBS / bistStopPRBS: switch the headstage link into and out of
 *   its PRBS mode; BIST_ERROR when a link chip is found in the wrong mode.
 *   errors receives the deserializer's error count (not judged here).
 * bistI2CMM: probe register 0x10 read, written flipped and read back:
 *   READBACK_ERROR on a mismatch.
 * bistEEPROM: flex EEPROM, HS EEPROM and connect-board flash by test
 *   patterns (overwriting their test locations): READBACK_ERROR_FLEX,
 *   READBACK_ERROR_HS or QP_STATUS_FLASH_READBACK on a mismatch.
 * bistSR: the probe's three shift-register chains uploaded with read-check:
 *   ERROR_SR_CHAIN_1..3 for the first chain that did not load. */
QP_EXPORT QPStatus bistBS(uint8_t slot);
QP_EXPORT QPStatus bistHB(uint8_t slot, uint8_t port);
QP_EXPORT QPStatus bistStartPRBS(uint8_t slot, uint8_t port);
QP_EXPORT QPStatus bistStopPRBS(uint8_t slot, uint8_t port, uint8_t *errors);
QP_EXPORT QPStatus bistI2CMM(uint8_t slot, uint8_t port);
QP_EXPORT QPStatus bistEEPROM(uint8_t slot, uint8_t port);
QP_EXPORT QPStatus bistSR(uint8_t slot, uint8_t port);

/* ---- Self-tests: signal path ---------------------------------------------- */

/* Thread: slot call. Lookup failures as above; each test's own steps write
 * their own result lines.
 * bistPSB: with the probe's registers in the bus test setting and data mode
 *   0, the last of 8 ADC frames must carry 0x155 / 0x2AA in its even / odd
 *   values: BIST_ERROR otherwise (the message names the last wrong value, or
 *   the count of a read that brought no frame); the data mode is restored.
 * bistNoise: after 30 s of settling in the noise test configuration, at
 *   most 20 % of the channels may have an AP noise outside 3.5..7.5 uV or
 *   an LFP noise outside 5..15 uV: BIST_ERROR otherwise; TIMEOUT when the
 *   statistics sets do not complete. Ends with qp_init.
 * bistSignal: the test oscillator on every electrode (three banks, 10 s of
 *   settling before each capture of 1024 samples).
 *     pass        set to 1 when at least 864 of 960 electrodes show
 *                 1150..1300 Hz and 5..9 mVpp, else 0; may be absent
 *     statistics  960 records, each electrode's figures; may be absent
 *   Both are written only when the whole test ran. Ends with qp_init. */
QP_EXPORT QPStatus bistPSB(uint8_t slot, uint8_t port);
QP_EXPORT QPStatus bistNoise(uint8_t slot, uint8_t port);
QP_EXPORT QPStatus bistSignal(uint8_t slot, uint8_t port, uint8_t *pass, SignalStatistics *statistics);

/* bist_capturedata: AP samples of the first channels.
 *   out                 receives them channel-major
 *                       (out[c * samplesPerChannel + s])
 *   samplesPerChannel   samples of each channel
 *   channelCount        1..384, else PARAMETER_INVALID
 * Returns SUCCESS; TIMEOUT when the data stop arriving. */
QP_EXPORT QPStatus bist_capturedata(uint8_t slot, uint8_t port, double *out, uint64_t samplesPerChannel,
                                    uint64_t channelCount);

/* bist_fft: replaces each of blockCount blocks of n values in data by its
 * magnitude spectrum |X[k]| / n.
 * Returns SUCCESS; PARAMETER_INVALID for absent data (n and blockCount above
 * 0); OUTOFMEMORY without working storage. Thread: any (it touches no
 * slot). */
QP_EXPORT QPStatus bist_fft(double *data, uint64_t n, uint64_t blockCount);

/* bist_fftpeakdetect: capture, spectra, and per channel the interpolated
 * frequency (Hz at 30 kHz) and magnitude of the largest bin between DC and
 * n/2.
 *   frequencies, magnitudes  receive one value per channel; either may be
 *                            absent
 * Returns as bist_capturedata; PARAMETER_INVALID for fewer than 4 samples
 * per channel. */
QP_EXPORT QPStatus bist_fftpeakdetect(uint8_t slot, uint8_t port, double *frequencies, double *magnitudes,
                                      uint64_t samplesPerChannel, uint64_t channelCount);

/* ---- Headstage tester ---------------------------------------------------- */

/* On a port opened with openProbeHSTest (or openProbe) whose headstage
 * carries the headstage test module. Each test answers SUCCESS or
 * BIST_ERROR (the last-error message names the first fault found); a
 * failing transfer answers its status, a measurement that does not finish
 * within about five seconds TIMEOUT; WRONG_SLOT, NOT_OPEN, WRONG_PORT from
 * the probe lookup. Thread: slot call.
 *
 * HST_Command: writes the low byte of value to the module register given by
 * the low byte of reg. */
QP_EXPORT QPStatus HST_Command(uint8_t slot, uint8_t port, uint32_t reg, uint32_t value);

/* HST_ReadMemMap: map receives the module's 14-byte memory map (absent:
 * PARAMETER_INVALID). The HSTest... operations: one test each. */
QP_EXPORT QPStatus HST_ReadMemMap(uint8_t slot, uint8_t port, uint8_t *map);
QP_EXPORT QPStatus HSTestVDDA1V2(uint8_t slot, uint8_t port);
QP_EXPORT QPStatus HSTestVDDD1V2(uint8_t slot, uint8_t port);
QP_EXPORT QPStatus HSTestVDDA1V8(uint8_t slot, uint8_t port);
QP_EXPORT QPStatus HSTestVDDD1V8(uint8_t slot, uint8_t port);
QP_EXPORT QPStatus HSTestOscillator(uint8_t slot, uint8_t port);
QP_EXPORT QPStatus HSTestMCLK(uint8_t slot, uint8_t port);
QP_EXPORT QPStatus HSTestPCLK(uint8_t slot, uint8_t port);
QP_EXPORT QPStatus HSTestPSB(uint8_t slot, uint8_t port);
QP_EXPORT QPStatus HSTestI2C(uint8_t slot, uint8_t port);
QP_EXPORT QPStatus HSTestNRST(uint8_t slot, uint8_t port);
QP_EXPORT QPStatus HSTestREC_NRESET(uint8_t slot, uint8_t port);

/* ---- Firmware update ---------------------------------------------------- */

/* bs_update / qbsc_update: write a firmware image file into the flash of the
 * base station (bs_update; the slot is closed afterwards) or of the connect
 * board (qbsc_update; the slot is left open at slot level with the normal
 * image address) from flash address 0x400000, then read it back and compare.
 *   slot      0..9
 *   fileName  the image file
 *   progress  may be absent; receives the image bytes programmed so far,
 *             never more than the image size, which its last call during
 *             the programming gives; during the read-back it is called
 *             again after every page with the image size. It returns
 *             non-zero to go on and 0 to abort, also during the read-back.
 * Returns SUCCESS; QP_STATUS_UPDATE_FAILED (39) for no usable CFI table, a
 * page size above 16384, an image that does not fit, a read-back that
 * differs (the last-error message gives the address) or an abort; an abort
 * or failure after the first erase leaves the image partly written;
 * FILE_OPEN_ERROR, FILE_IO_ERR, OUTOFMEMORY, TIMEOUT and PCIE_IO_ERROR as
 * their names say; WRONG_SLOT, NOT_OPEN for the slot.
 * Thread: slot call; the update holds the slot (a close on another thread
 * waits for it). */
typedef int32_t (*QPUpdateProgress)(uint64_t bytes);
QP_EXPORT QPStatus bs_update(uint8_t slot, const char *fileName, QPUpdateProgress progress);
QP_EXPORT QPStatus qbsc_update(uint8_t slot, const char *fileName, QPUpdateProgress progress);
/* qp_updateFlash: the same update, with the read-back's progress apart.
 *   connectBoard  nonzero: the connect board's flash, else the base
 *                 station's
 *   programmed    called as bs_update's callback is during the programming
 *   verified      may be absent (then `programmed` is called with the image
 *                 size); called after every page read back with the image
 *                 bytes verified so far
 * Either answering 0 aborts. Returns and Thread: as bs_update and
 * qbsc_update. */
QP_EXPORT QPStatus qp_updateFlash(uint8_t slot, uint8_t connectBoard, const char *fileName,
                                  QPUpdateProgress programmed, QPUpdateProgress verified);

/* The geometry of a flash as its CFI table gives it (regionCount 0: no
 * table), for showing before an update. */
typedef struct QPFlashGeometry {
  uint32_t pageSize;     /* bytes */
  uint32_t regionCount;  /* erase regions used, 0-2 */
  uint32_t blocks[2];    /* blocks of each region */
  uint32_t blockSize[2]; /* bytes of each block */
} QPFlashGeometry;
/* dbg_getFlashGeometry: reads the geometry of a flash.
 *   connectBoard  nonzero: the connect board's flash, else the base
 *                 station's
 *   geometry      receives it (absent: PARAMETER_INVALID)
 * The slot is opened at slot level with image address 0, as the updates open
 * it, and left open. Returns SUCCESS; TIMEOUT, PCIE_IO_ERROR; the slot
 * lookup's statuses. Thread: slot call. */
QP_EXPORT QPStatus dbg_getFlashGeometry(uint8_t slot, uint8_t connectBoard, QPFlashGeometry *geometry);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(ElectrodeDataBlock) == 10056, "ElectrodeDataBlock layout");
static_assert(sizeof(ADCCalibParams) == 36, "ADCCalibParams layout");
static_assert(sizeof(ChannelStatistics) == 40, "ChannelStatistics layout");
static_assert(sizeof(SignalStatistics) == 32, "SignalStatistics layout");
static_assert(sizeof(QPDiagStats) == 48, "QPDiagStats layout");
static_assert(sizeof(QPSourceStats) == 16, "QPSourceStats layout");
static_assert(sizeof(QPFlashGeometry) == 24, "QPFlashGeometry layout");
#else
_Static_assert(sizeof(ElectrodeDataBlock) == 10056, "ElectrodeDataBlock layout");
_Static_assert(sizeof(ADCCalibParams) == 36, "ADCCalibParams layout");
_Static_assert(sizeof(ChannelStatistics) == 40, "ChannelStatistics layout");
_Static_assert(sizeof(SignalStatistics) == 32, "SignalStatistics layout");
_Static_assert(sizeof(QPDiagStats) == 48, "QPDiagStats layout");
_Static_assert(sizeof(QPSourceStats) == 16, "QPSourceStats layout");
_Static_assert(sizeof(QPFlashGeometry) == 24, "QPFlashGeometry layout");
#endif

#endif /* QUILMARAPI_H */
