/* The platform interface: the PCIe/FPGA access library (libFpgaManager.so)
 * that reaches a base station. The library calls nothing else of the
 * hardware. The simulated rig under sim/ implements these functions; a lab
 * replaces it with the vendor's library of the same name and prototypes.
 *
 * General contract
 * - Every function returning int32_t returns 0 on success and a nonzero,
 *   library-defined code on failure; the library prints that code in its
 *   detail messages and never interprets it further.
 * - Handles are opaque pointer-sized values. A Create function writes a new
 *   handle through its pointer argument; a Delete function frees the object
 *   and empties the handle it is given (sets it to NULL).
 * - Objects of one slot are used by one application thread at a time (the
 *   caller serialises calls on a slot); objects of different slots may be
 *   used from different threads at once.
 * - Receive completions run on a thread of FpgaManager (see
 *   TransferApi_SetCallback), never on the thread that queued the receive.
 *
 * Orders in which the library calls these functions
 * 1. Bus scan, per device index 0-9: DeviceApi_CreateObj (scan mode),
 *    MmAccessApi_Create, DeviceApi_CreateMmAccess, MmAccessApi_Open,
 *    MmAccessApi_Read (the geographic address), MmAccessApi_Close,
 *    DeviceApi_Close, MmAccessApi_Delete, DeviceApi_Delete.
 * 2. Slot open: DeviceApi_CreateObj (slot mode), MmAccessApi_Create,
 *    DeviceApi_CreateMmAccess, StreamApi_Create, DeviceApi_CreateStream,
 *    DeviceApi_Open, MmAccessApi_Open; per receive buffer
 *    TransferApi_CreateObj and TransferApi_SetCallback; StreamApi_Open; per
 *    receive buffer StreamApi_Receive.
 * 3. Release: MmAccessApi_Close, MmAccessApi_Delete, StreamApi_Close,
 *    StreamApi_Delete, per transfer TransferApi_Delete, DeviceApi_Close,
 *    DeviceApi_Delete. After StreamApi_Close has returned no callback of that
 *    stream runs any more. */
#ifndef QUILMAR_FPGAMANAGER_H
#define QUILMAR_FPGAMANAGER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *FpgaHandle;

/* Marks the functions that answer a status: the library never drops one
 * without saying why (a visible (void) with the reason). */
#if defined(__cplusplus)
#define FPGA_STATUS [[nodiscard]]
#else
#define FPGA_STATUS
#endif

/* Completion callback of a receive: error is FpgaManager's error for the
 * transfer (0: none), the second argument carries nothing the library uses,
 * context is what TransferApi_SetCallback was given. */
typedef void (*TransferCallback)(int32_t error, void *unused, void *context);

/* Modes of DeviceApi_CreateObj. */
#define FPGA_DEVICE_MODE_SCAN 1 /* the bus scan's short look at a device */
#define FPGA_DEVICE_MODE_SLOT 2 /* the working connection of an open slot */

/* The flag the library passes to every Close function. */
#define FPGA_CLOSE_FLAG 1

/* Transfer status (TransferApi_GetStatus) of a receive that completed
 * normally. Other values are the library's own; the library only tells
 * completed from not completed. */
#define FPGA_TRANSFER_COMPLETED 2

/* ---- Device objects ---------------------------------------------------------- */

/* device: "pcie://device=%i" with the device index 0-9; mode: one of the
 * FPGA_DEVICE_MODE values. Returns the device handle, or NULL with *error
 * set nonzero (no device at the index, or it cannot be reached); *error is 0
 * on success. */
FpgaHandle DeviceApi_CreateObj(const char *device, uint8_t mode, int32_t *error);
/* Binds a memory-access object to the device; flags: 0. */
FPGA_STATUS int32_t DeviceApi_CreateMmAccess(FpgaHandle device, FpgaHandle mmaccess, int32_t flags);
/* Binds a stream object to the device. The library passes 1 for each of the
 * four stream settings. */
FPGA_STATUS int32_t DeviceApi_CreateStream(FpgaHandle device, FpgaHandle stream, int32_t setting1, int32_t setting2,
                               int32_t setting3, int32_t setting4);
FPGA_STATUS int32_t DeviceApi_Open(FpgaHandle device);
/* flag: FPGA_CLOSE_FLAG. */
FPGA_STATUS int32_t DeviceApi_Close(FpgaHandle device, int32_t flag);
/* Frees the device and sets *device to NULL. */
FPGA_STATUS int32_t DeviceApi_Delete(FpgaHandle *device);

/* ---- Memory-mapped register access -------------------------------------------- */

FPGA_STATUS int32_t MmAccessApi_Create(FpgaHandle *mmaccess);
FPGA_STATUS int32_t MmAccessApi_Open(FpgaHandle mmaccess);
/* flag: FPGA_CLOSE_FLAG. */
FPGA_STATUS int32_t MmAccessApi_Close(FpgaHandle mmaccess, int32_t flag);
FPGA_STATUS int32_t MmAccessApi_Delete(FpgaHandle *mmaccess);
/* Reads count bytes (the library: 4, one register) at the 32-bit address of
 * the slot's address space into dst, words little-endian. increment: 0 reads
 * the one address, 1 consecutive words. The library passes 1 and 0 for the
 * last two arguments and does not rely on what a failed read leaves in dst. */
FPGA_STATUS int32_t MmAccessApi_Read(FpgaHandle mmaccess, void *dst, uint32_t count, uint32_t address, int32_t increment,
                         int32_t access, int32_t options);
/* Writes count bytes (a multiple of 4) from src. increment 0 writes every
 * word to the one address (one register, or a FIFO such as a headstage
 * port's transmit FIFO); increment 1 writes consecutive words (the library:
 * 16- and 20-byte command packets). Last two arguments as for the read. */
FPGA_STATUS int32_t MmAccessApi_Write(FpgaHandle mmaccess, const void *src, uint32_t count, uint32_t address, int32_t increment,
                          int32_t access, int32_t options);

/* ---- DMA stream -------------------------------------------------------------- */

FPGA_STATUS int32_t StreamApi_Create(FpgaHandle *stream);
/* Starts the stream. */
FPGA_STATUS int32_t StreamApi_Open(FpgaHandle stream);
/* flag: FPGA_CLOSE_FLAG. Stops the stream: queued receives are cancelled
 * (their callbacks do not run), a callback that is running is waited for,
 * and none runs after the call returns. The library never calls it from a
 * callback. */
FPGA_STATUS int32_t StreamApi_Close(FpgaHandle stream, int32_t flag);
FPGA_STATUS int32_t StreamApi_Delete(FpgaHandle *stream);
/* Queues one receive of count bytes into buffer. Receives complete in the
 * order they were queued, each when count stream bytes are in its buffer
 * (the stream's bytes in order, none lost between receives); then its
 * transfer's status reads FPGA_TRANSFER_COMPLETED and its callback runs. A
 * callback may queue its buffer again (the library does). */
FPGA_STATUS int32_t StreamApi_Receive(FpgaHandle stream, void *buffer, uint32_t count, FpgaHandle transfer);

/* ---- Transfers --------------------------------------------------------------- */

/* Returns the transfer handle, or NULL with *error nonzero. */
FpgaHandle TransferApi_CreateObj(int32_t *error);
/* The callback of the transfer's receives, with context passed through.
 * Callbacks of one stream run one at a time, on a thread of FpgaManager, in
 * the order in which their receives complete (stream order). A callback may
 * call StreamApi_Receive and TransferApi_GetStatus. */
FPGA_STATUS int32_t TransferApi_SetCallback(FpgaHandle transfer, TransferCallback callback, void *context);
/* The transfer's status into *status: FPGA_TRANSFER_COMPLETED for a receive
 * that completed normally. */
FPGA_STATUS int32_t TransferApi_GetStatus(FpgaHandle transfer, int32_t *status);
FPGA_STATUS int32_t TransferApi_Delete(FpgaHandle *transfer);

#ifdef __cplusplus
}
#endif

#endif
