"""Stream packets built byte by byte for the tests, independently of the
readers under test: the header with its CRC, LSB-first bit packing, and the
simulated rig's pattern content (each sample encodes port, channel and tick)."""
import struct


def crc16(data: bytes) -> int:
    crc = 0xFFFF
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def header(count, sequence, fmt, timestamp, status, source) -> bytes:
    head = struct.pack("<IHBBIBB", 0xF00BABE1, count, sequence, fmt, timestamp, status, source)
    swapped = bytes(head[i ^ 1] for i in range(14))  # each word high byte first
    return head + struct.pack("<H", crc16(swapped))


def width(fmt) -> int:
    return ((fmt >> 4) + 1) if fmt & 1 else 16


def payload_length(count, fmt) -> int:
    n = (width(fmt) * count) // 8 if fmt & 1 else 2 * count
    return n + 8 if n % 8 else n


def pack(values, fmt) -> bytes:
    """Samples (taken modulo 2^W) packed LSB first; the payload's full length."""
    count = len(values)
    if not fmt & 1:
        raw = b"".join(struct.pack("<H", v & 0xFFFF) for v in values)
    else:
        w = width(fmt)
        bits = 0
        for i, v in enumerate(values):
            bits |= (v & ((1 << w) - 1)) << (i * w)
        raw = bits.to_bytes((count * w + 7) // 8, "little")
    return raw[:payload_length(count, fmt)].ljust(payload_length(count, fmt), b"\0")


def packet(values, timestamp, source=0, fmt=0x91, status=0, sequence=0) -> bytes:
    return header(len(values), sequence, fmt, timestamp, status, source) + pack(values, fmt)


def decode(raw, fmt, signed=True) -> int:
    """What a reader gives for a W-bit field: sign-extended unless format bit 1 says unsigned."""
    w = width(fmt)
    raw &= (1 << w) - 1
    if signed and not fmt & 2 and w < 16 and raw & (1 << (w - 1)):
        raw -= 1 << w
    return raw - (1 << 16) if raw >= 1 << 15 else raw  # as int16


# ---- the simulated rig's pattern content (W-bit raw fields) ----------------------
def pattern_ap(port, channel, tick, w=10) -> int:
    return ((7 * channel + (tick + 131 * port) % 1024) % (1 << (w - 1))) * 2


def pattern_lfp(port, channel, tick, w=10) -> int:
    return ((11 * channel + (tick // 12 + 131 * port) % 1024) % (1 << (w - 1))) * 2 + 1


def pattern_adc(port, channel, tick, w=10) -> int:
    return (13 * channel + (tick + 131 * port) % 1024) % (1 << w)


def stream(ticks, ports=(1,), fmt=0x91, adc_every=0, first_tick=0, skip=()):
    """The packets of the ticks in the rig's order (AP of each port, then LFP
    every 12th tick, then ADC every adc_every ticks) as a list of
    (kind, port, tick, bytes); (kind, port, tick) in skip are left out."""
    out = []
    w = width(fmt)
    seq = 0
    for tick in range(first_tick, first_tick + ticks):
        kinds = [("ap", pattern_ap, 384, 0)]
        if tick % 12 == 0:
            kinds.append(("lfp", pattern_lfp, 384, 2))
        if adc_every and tick % adc_every == 0:
            kinds.append(("adc", pattern_adc, 32, 0))
        for kind, pattern, count, status in kinds:
            for port in ports:
                seq = (seq + 1) & 0xFF
                if (kind, port, tick) in skip:
                    continue
                values = [pattern(port, c, tick, w) for c in range(count)]
                out.append((kind, port, tick, packet(values, tick, (port - 1) * 2, fmt, status, seq)))
    return out
