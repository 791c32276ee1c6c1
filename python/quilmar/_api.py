"""ctypes bindings of libquilmarapi.so: the library's loading, its records and
one table line per exported operation.

Every operation of the table becomes a function of the `Library` object with
the same name and the same arguments as in quilmarapi.h. Operations whose
result is a status raise `Error` for anything but SUCCESS; the others return
their result as it is. Pointer arguments take ctypes objects (`byref(x)`,
arrays, `None` where the header says "may be absent"); numpy arrays are
passed with `array.ctypes.data_as(...)`, which the object layer does.
"""
from __future__ import annotations

import ctypes
import os
from ctypes import (POINTER, Structure, c_bool, c_char_p, c_double, c_float, c_int8, c_int16, c_int32,
                    c_size_t, c_uint8, c_uint16, c_uint32, c_uint64, c_void_p)
from pathlib import Path

import numpy as np

LIBRARY_NAME = "libquilmarapi.so"
LIBRARY_ENV = "QUILMAR_LIBRARY"

# ---- Records crossing the boundary ----------------------------------------------


class ElectrodeDataBlock(Structure):
    _fields_ = [("apTimestamps", c_uint32 * 12),
                ("apFrames", (c_int16 * 384) * 12),  # frame after frame
                ("lfpFrame", c_int16 * 384),
                ("apStatus", c_uint16 * 12)]


class ADCCalibParams(Structure):
    _fields_ = [(name, c_uint32) for name in
                ("adcIndex", "compP", "compN", "slope", "coarse", "fine", "cfix", "offset", "threshold")]


class ChannelStatistics(Structure):
    _fields_ = [("channel", c_uint32), ("count", c_uint32), ("min", c_double), ("max", c_double),
                ("mean", c_double), ("stdev", c_double)]


class SignalStatistics(Structure):
    _fields_ = [("frequency", c_double), ("minimum", c_double), ("maximum", c_double), ("mean", c_double)]


class QPDiagStats(Structure):
    _fields_ = [("bytes", c_uint64), ("packets", c_uint32), ("reserved", c_uint32)] + [
        (name, c_uint32) for name in ("magicErrors", "crcErrors", "sequenceGaps", "statusBit2", "statusBit3",
                                      "statusBit4", "statusBit5", "statusBit7")]


class QPSourceStats(Structure):
    _fields_ = [("lastTimestamp", c_uint32), ("packets", c_uint32), ("samples", c_uint32),
                ("pushFailures", c_uint32)]


class QPProbeDataLoss(Structure):
    _fields_ = [(name, c_uint64) for name in ("electrodeBlocks", "apPackets", "lfpPackets", "adcPackets")]


class QPRecordingStatus(Structure):
    _fields_ = [("bytesWritten", c_uint64), ("bytesLost", c_uint64), ("failures", c_uint32), ("lastError", c_int32)]


class QPFlashGeometry(Structure):
    _fields_ = [("pageSize", c_uint32), ("regionCount", c_uint32), ("blocks", c_uint32 * 2),
                ("blockSize", c_uint32 * 2)]


# Records by their C names (the layout test compares each with the C compiler's).
RECORDS = {cls.__name__: cls for cls in (ElectrodeDataBlock, ADCCalibParams, ChannelStatistics, SignalStatistics, QPDiagStats,
                                         QPSourceStats, QPProbeDataLoss, QPRecordingStatus, QPFlashGeometry)}


def numpy_dtype(record: type[Structure]) -> np.dtype:
    """The numpy dtype with exactly the layout of a ctypes record, so that a
    numpy structured array can be handed to the library without a copy."""
    fields = []
    for name, ctype in record._fields_:
        shape = ()
        while issubclass(ctype, ctypes.Array):
            shape += (ctype._length_,)
            ctype = ctype._type_
        base = np.dtype(ctype)
        fields.append((name, base, shape) if shape else (name, base))
    dtype = np.dtype(fields, align=True)
    assert dtype.itemsize == ctypes.sizeof(record), record.__name__
    return dtype


ELECTRODE_DATA_BLOCK = numpy_dtype(ElectrodeDataBlock)
CHANNEL_STATISTICS = numpy_dtype(ChannelStatistics)

# Function pointer types of the header (callbacks), by their C names.
# A firmware update's progress: called with the bytes done; 0 stops the
# update. Keep the made function object alive for the call's length.
QPUpdateProgress = ctypes.CFUNCTYPE(c_int32, c_uint64)
CALLBACKS: dict[str, type] = {"QPUpdateProgress": QPUpdateProgress}

# ---- The exported operations ---------------------------------------------------------

STATUS = "status"  # result kind: a QPStatus; anything but SUCCESS raises Error

u8, i8, u16, u32, i32, u64 = c_uint8, c_int8, c_uint16, c_uint32, c_int32, c_uint64
P = POINTER
NAV = c_void_p  # QPStreamNavigator *, opaque

# name: (result, argument types...), as declared in quilmarapi.h. A new export
# is one line here; the bindings test holds this table against the header
# and the library's export list.
OPERATIONS: dict[str, tuple] = {
    # status, diagnostics, version
    "qp_GetErrorMessage": (c_char_p, i32),
    "getLastErrorMessage": (c_size_t, c_char_p, c_size_t),
    "dbg_setlevel": (None, i32),
    "dbg_getlevel": (i32,),
    "setLog": (STATUS, u8, u8, c_bool),
    "getAPIVersion": (None, P(u8), P(u8)),
    "dbg_getversion_datetime": (i32, c_char_p, c_size_t),
    # library parameters
    "setParameter": (STATUS, u32, u32),
    "setParameter_double": (STATUS, u32, c_double),
    "getParameter": (STATUS, i32, P(u32)),
    "getParameter_double": (STATUS, i32, P(c_double)),
    # bus scan, registers, slot debugging
    "scanPXI": (STATUS, P(u32)),
    "dbg_pcie_reset": (None,),
    "writeBSCMM": (STATUS, u8, u32, u32),
    "readBSCMM": (STATUS, u8, u32, P(u32)),
    "dbg_openclose": (STATUS, u8),
    "dbg_preventQBSCnormalboot": (STATUS, u32),
    "dbg_ICAPBoot": (STATUS, u8, u32),
    # stream counters
    "dbg_stats_reset": (STATUS, u8),
    "dbg_diagstats_read": (STATUS, u8, P(QPDiagStats)),
    "dbg_sourcestats_read": (STATUS, u8, u8, P(QPSourceStats)),
    # base station open and close
    "openBS": (STATUS, u8),
    "closeBS": (STATUS, u8),
    "qp_close": (STATUS, u8, u8),
    "getBSBootVersion": (STATUS, u8, P(u8), P(u8), P(u16)),
    "getBSCBootVersion": (STATUS, u8, P(u8), P(u8), P(u16)),
    # triggers and synchronisation
    "setTriggerInput": (STATUS, u8, u32),
    "getTriggerInput": (STATUS, u8, P(u32)),
    "setTriggerOutput": (STATUS, u8, u32, u32),
    "getTriggerOutput": (STATUS, u8, P(u32), P(u32)),
    "setTriggerEdge": (STATUS, u8, u8),
    "setTriggerBinding": (STATUS, u8, u32, u32),
    "getTriggerBinding": (STATUS, u8, u32, P(u32)),
    "setSWTrigger": (STATUS, u8),
    "dbg_setQBSCSWTrigger": (STATUS, u8),
    # arming, streaming and data modes
    "arm": (STATUS, u8),
    "startInfiniteStream": (STATUS, u8),
    "stopInfiniteStream": (STATUS, u8),
    "setDataMode": (STATUS, u8, u8),
    "getDataMode": (STATUS, u8, P(u8)),
    "dbg_setEmulatorMode": (STATUS, u8, u32),
    "dbg_getEmulatorMode": (STATUS, u8, P(u32)),
    "dbg_setProbeEmulationMode": (STATUS, u8, i8, u8),
    "dbg_getProbeEmulationMode": (STATUS, u8, i8, P(u8)),
    "dbg_disablescale": (STATUS, u8, u8),
    "dbg_bypassDDRFifo": (STATUS, u8, u8),
    "setREC_NRESET": (STATUS, u8, i8, u8),
    # connect-board identity and temperatures
    "getBSCVersion": (STATUS, u8, P(u8), P(u8)),
    "setBSCVersion": (STATUS, u8, u8, u8),
    "readBSCSN": (STATUS, u8, P(u64)),
    "writeBSCSN": (STATUS, u8, u64),
    "readBSCPN": (STATUS, u8, c_char_p, c_size_t),
    "writeBSCPN": (STATUS, u8, c_char_p),
    "getBSTemperature": (STATUS, u8, P(c_float)),
    "getBSCTemperature": (STATUS, u8, P(c_float)),
    # raw I2C on a headstage port
    "writeI2C": (STATUS, u8, u8, u8, u8, u8),
    "readI2C": (STATUS, u8, u8, u8, u8, P(u8)),
    # probe opening and headstage registers
    "openProbe": (STATUS, u8, u8),
    "openProbeHSTest": (STATUS, u8, u8),
    "openEmulationProbe": (STATUS, u8, u8),
    "setHSLed": (STATUS, u8, u8, u8),
    "dbg_headstageReadRegister": (STATUS, u8, u8, u8, P(u8)),
    "dbg_headstageWriteRegister": (STATUS, u8, u8, u8, u8),
    # EEPROM identity records
    "readId": (STATUS, u8, u8, P(u64)),
    "writeId": (STATUS, u8, u8, u64),
    "getFlexVersion": (STATUS, u8, u8, P(u8), P(u8)),
    "setFlexVersion": (STATUS, u8, u8, u8, u8),
    "readFlexPN": (STATUS, u8, u8, c_char_p, c_size_t),
    "writeFlexPN": (STATUS, u8, u8, c_char_p),
    "readProbePN": (STATUS, u8, u8, c_char_p, c_size_t),
    "writeProbePN": (STATUS, u8, u8, c_char_p),
    "getHSVersion": (STATUS, u8, u8, P(u8), P(u8)),
    "setHSVersion": (STATUS, u8, u8, u8, u8),
    "readHSSN": (STATUS, u8, u8, P(u64)),
    "writeHSSN": (STATUS, u8, u8, u64),
    "readHSPN": (STATUS, u8, u8, c_char_p, c_size_t),
    "writeHSPN": (STATUS, u8, u8, c_char_p),
    # channel statistics
    "probeChannelStatistics_Reset": (STATUS, u8, u8, u32),
    "probeChannelStatistics_Start": (STATUS, u8, u8, u32, i32),
    "probeChannelStatistics_Stop": (STATUS, u8, u8, u32),
    "probeChannelStatistics_ReadLFP": (STATUS, u8, u8, P(ChannelStatistics), i32, i32),
    "probeChannelStatistics_ReadAP": (STATUS, u8, u8, P(ChannelStatistics), i32, i32),
    "probeChannelStatistics_ReadADC": (STATUS, u8, u8, P(ChannelStatistics), i32, i32),
    # probe channel configuration and its upload
    "selectElectrode": (STATUS, u8, u8, u32, u8),
    "setReference": (STATUS, u8, u8, u32, u32, u8),
    "setGain": (STATUS, u8, u8, u32, u8, u8),
    "getGain": (STATUS, u8, u8, i32, P(u32), P(u32)),
    "setAPCornerFrequency": (STATUS, u8, u8, u32, u8),
    "setStdb": (STATUS, u8, u8, u32, u8),
    "writeProbeConfiguration": (STATUS, u8, u8, u8),
    "dbg_read_SRCHAIN1": (STATUS, u8, u8, P(u8), u64),
    "dbg_read_SRCHAIN2": (STATUS, u8, u8, P(u8), u64),
    "dbg_read_SRCHAIN3": (STATUS, u8, u8, P(u8), u64),
    # probe operating modes and initialisation
    "qp_init": (STATUS, u8, u8),
    "setOPMODE": (STATUS, u8, u8, u32),
    "setCALMODE": (STATUS, u8, u8, u32),
    "setTestSignal": (STATUS, u8, u8, u8),
    # ADC and gain calibration
    "getADCparams": (STATUS, u8, u8, u32, P(ADCCalibParams)),
    "setADCparams": (STATUS, u8, u8, P(ADCCalibParams)),
    "setADCCalibration": (STATUS, u8, u8, c_char_p),
    "setGainCalibration": (STATUS, u8, u8, c_char_p),
    "dbg_setchannelgain": (STATUS, u8, u8, u32, c_double, c_double),
    "dbg_getchannelgain": (STATUS, u8, u8, u32, P(c_double), P(c_double)),
    # headstage tester
    "HST_Command": (STATUS, u8, u8, u32, u32),
    "HST_ReadMemMap": (STATUS, u8, u8, P(u8)),
    "HSTestVDDA1V2": (STATUS, u8, u8),
    "HSTestVDDD1V2": (STATUS, u8, u8),
    "HSTestVDDA1V8": (STATUS, u8, u8),
    "HSTestVDDD1V8": (STATUS, u8, u8),
    "HSTestOscillator": (STATUS, u8, u8),
    "HSTestMCLK": (STATUS, u8, u8),
    "HSTestPCLK": (STATUS, u8, u8),
    "HSTestPSB": (STATUS, u8, u8),
    "HSTestI2C": (STATUS, u8, u8),
    "HSTestNRST": (STATUS, u8, u8),
    "HSTestREC_NRESET": (STATUS, u8, u8),
    # firmware update (progress: a QPUpdateProgress made from a Python function, or None)
    "bs_update": (STATUS, u8, c_char_p, QPUpdateProgress),
    "qbsc_update": (STATUS, u8, c_char_p, QPUpdateProgress),
    "qp_updateFlash": (STATUS, u8, u8, c_char_p, QPUpdateProgress, QPUpdateProgress),
    "dbg_getFlashGeometry": (STATUS, u8, u8, P(QPFlashGeometry)),
    # electrode data reads (band reads answer a packet count or a lookup status)
    "readElectrodeData": (STATUS, u8, u8, P(ElectrodeDataBlock), P(u64), u64),
    "getElectrodeDataFifoState": (STATUS, u8, u8, P(u64), P(u64)),
    "readAPFifo": (i32, u8, u8, P(u32), P(c_int16), i32),
    "readLFPFifo": (i32, u8, u8, P(u32), P(c_int16), i32),
    "readADCFifo": (i32, u8, u8, P(u32), P(u16), i32),
    "qp_getProbeDataLoss": (STATUS, u8, u8, P(QPProbeDataLoss), u8),
    # recording
    "setFileStream": (STATUS, u8, c_char_p),
    "enableFileStream": (STATUS, u8, c_bool),
    "qp_getRecordingStatus": (STATUS, u8, P(QPRecordingStatus)),
    # recording reader
    "streamOpenFile": (STATUS, c_char_p, i8, u8, P(NAV)),
    "streamClose": (STATUS, NAV),
    "streamSeek": (STATUS, NAV, u64, P(u32)),
    "streamSetPos": (STATUS, NAV, u64),
    "streamTell": (u64, NAV),
    "streamReadPacket": (STATUS, NAV, P(u8), P(c_int16), u64, P(u64)),
    "streamRead": (i32, NAV, P(u32), P(c_int16), i32),
    # self-tests
    "bistBS": (STATUS, u8),
    "bistHB": (STATUS, u8, u8),
    "bistStartPRBS": (STATUS, u8, u8),
    "bistStopPRBS": (STATUS, u8, u8, P(u8)),
    "bistI2CMM": (STATUS, u8, u8),
    "bistEEPROM": (STATUS, u8, u8),
    "bistSR": (STATUS, u8, u8),
    "bistPSB": (STATUS, u8, u8),
    "bistNoise": (STATUS, u8, u8),
    "bistSignal": (STATUS, u8, u8, P(u8), P(SignalStatistics)),
    "bist_capturedata": (STATUS, u8, u8, P(c_double), u64, u64),
    "bist_fft": (STATUS, P(c_double), u64, u64),
    "bist_fftpeakdetect": (STATUS, u8, u8, P(c_double), P(c_double), u64, u64),
}

# ---- Errors --------------------------------------------------------------------------


class Error(Exception):
    """A status other than SUCCESS: the operation, the code, its name and the
    library's last-error text at the time of the failure. The library never
    clears that text, so after a failure that sets none it still tells the
    last one that did."""

    def __init__(self, operation: str, code: int, name: str, message: str):
        self.operation = operation
        self.code = code
        self.name = name
        self.message = message
        text = f"{operation}: {name} ({code})"
        super().__init__(f"{text}: {message}" if message else text)


class LibraryNotFound(OSError):
    pass


# ---- Loading -------------------------------------------------------------------------


def candidates() -> list[str]:
    """Where the library is looked for, in order: the file named by
    QUILMAR_LIBRARY (alone, when set); next to the package; in the lib
    folder of the prefix the package is installed in
    (<prefix>/lib/python3/dist-packages/quilmar); the build tree of the
    source tree the package sits in; the loader's own search path."""
    named = os.environ.get(LIBRARY_ENV)
    if named:
        return [named]
    here = Path(__file__).resolve().parent
    return [str(here / LIBRARY_NAME), str(here.parents[2] / LIBRARY_NAME),
            str(here.parent.parent / "build" / LIBRARY_NAME), LIBRARY_NAME]


class Library:
    """The loaded library; one attribute per exported operation."""

    def __init__(self, path: str | None = None):
        tried = [path] if path else candidates()
        failures = []
        for place in tried:
            if os.sep in place and not os.path.exists(place):
                failures.append(f"{place} (no such file)")
                continue
            try:
                self._dll = ctypes.CDLL(place)
                self.path = place
                break
            except OSError as error:
                failures.append(f"{place} ({error})")
        else:
            raise LibraryNotFound(f"cannot load {LIBRARY_NAME}; tried: " + "; ".join(failures) +
                                  f". Build the project or set {LIBRARY_ENV} to the library's path.")
        self.missing = []  # table entries the loaded library does not export
        for name, (result, *arguments) in OPERATIONS.items():
            try:
                function = getattr(self._dll, name)
            except AttributeError:
                self.missing.append(name)
                continue
            function.argtypes = list(arguments)
            if result == STATUS:
                function.restype = c_int32
                function.errcheck = self._check
            else:
                function.restype = result
            setattr(self, name, function)
        # Status names from the library itself, never copied: every code with a name.
        self.status_names = {}
        for code in range(256):
            name = self.qp_GetErrorMessage(code).decode()
            if name != "[unknown error code]":
                self.status_names[code] = name

    def last_error(self) -> str:
        buffer = ctypes.create_string_buffer(1024)
        self.getLastErrorMessage(buffer, len(buffer))
        return buffer.value.decode(errors="replace")

    def status_name(self, code: int) -> str:
        return self.qp_GetErrorMessage(code).decode()

    def error(self, operation: str, code: int) -> Error:
        return Error(operation, code, self.status_name(code), self.last_error())

    def _check(self, result, function, arguments):
        if result != 0:
            raise self.error(function.__name__, result)
        return result


_library: Library | None = None


def library() -> Library:
    """The library, loaded on first use."""
    global _library
    if _library is None:
        _library = Library()
    return _library
