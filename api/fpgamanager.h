/* The platform interface: the PCIe/FPGA access library that reaches a base
 * station. The library calls nothing else of the hardware. The simulated rig
 * under sim/ implements these functions as libFpgaManager.so; a lab replaces
 * it with the vendor's library of the same name. Results are 0 on success. */
#ifndef QUILMAR_FPGAMANAGER_H
#define QUILMAR_FPGAMANAGER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *FpgaHandle;
typedef void (*TransferCallback)(int32_t error, void *unused, void *context);

FpgaHandle DeviceApi_CreateObj(const char *device, uint8_t mode, int32_t *error);
int32_t DeviceApi_CreateMmAccess(FpgaHandle device, FpgaHandle mmaccess, int32_t flags);
int32_t DeviceApi_CreateStream(FpgaHandle device, FpgaHandle stream, int32_t a, int32_t b, int32_t c, int32_t d);
int32_t DeviceApi_Open(FpgaHandle device);
int32_t DeviceApi_Close(FpgaHandle device, int32_t flag);
int32_t DeviceApi_Delete(FpgaHandle *device);
int32_t MmAccessApi_Create(FpgaHandle *mmaccess);
int32_t MmAccessApi_Open(FpgaHandle mmaccess);
int32_t MmAccessApi_Close(FpgaHandle mmaccess, int32_t flag);
int32_t MmAccessApi_Delete(FpgaHandle *mmaccess);
int32_t MmAccessApi_Read(FpgaHandle mmaccess, void *dst, uint32_t count, uint32_t address, int32_t increment, int32_t a, int32_t b);
int32_t MmAccessApi_Write(FpgaHandle mmaccess, const void *src, uint32_t count, uint32_t address, int32_t increment, int32_t a, int32_t b);
int32_t StreamApi_Create(FpgaHandle *stream);
int32_t StreamApi_Open(FpgaHandle stream);
int32_t StreamApi_Close(FpgaHandle stream, int32_t flag);
int32_t StreamApi_Delete(FpgaHandle *stream);
int32_t StreamApi_Receive(FpgaHandle stream, void *buffer, uint32_t count, FpgaHandle transfer);
FpgaHandle TransferApi_CreateObj(int32_t *error);
int32_t TransferApi_SetCallback(FpgaHandle transfer, TransferCallback callback, void *context);
int32_t TransferApi_GetStatus(FpgaHandle transfer, int32_t *status);
int32_t TransferApi_Delete(FpgaHandle *transfer);

#ifdef __cplusplus
}
#endif

#endif
