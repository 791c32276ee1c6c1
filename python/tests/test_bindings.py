"""The bindings against the library: every export bound, each one declared
as in quilmarapi.h, records laid out as the C compiler lays them out, and
failures raised with their status."""
import ctypes
import os
import re
import subprocess
import sys
import time

import numpy as np
import pytest

import quilmar
from quilmar import _api


def exported_names(root):
    lines = (root / "tests" / "exports.txt").read_text().splitlines()
    return {line.strip() for line in lines if line.strip() and not line.startswith("#")}


def test_every_export_has_a_binding_and_every_binding_an_export(root):
    exports = exported_names(root)
    assert exports - set(_api.OPERATIONS) == set(), "exports without a binding"
    assert set(_api.OPERATIONS) - exports == set(), "bindings of operations the library does not export"
    assert quilmar.lib().missing == []


BASE_TYPES = {
    "uint8_t": ctypes.c_uint8, "int8_t": ctypes.c_int8, "uint16_t": ctypes.c_uint16, "int16_t": ctypes.c_int16,
    "uint32_t": ctypes.c_uint32, "int32_t": ctypes.c_int32, "uint64_t": ctypes.c_uint64, "size_t": ctypes.c_size_t,
    "bool": ctypes.c_bool, "float": ctypes.c_float, "double": ctypes.c_double, "QPStatus": ctypes.c_int32,
    **_api.RECORDS,
}


def ctype_of(declaration):
    """The ctypes type of a C parameter or result type as the header spells it."""
    text = re.sub(r"\bconst\b", "", declaration).strip()
    stars = text.count("*")
    base = text.replace("*", "").strip()
    if base == "char" and stars == 1:
        return ctypes.c_char_p
    if base == "QPStreamNavigator":
        return ctypes.c_void_p if stars == 1 else ctypes.POINTER(ctypes.c_void_p)
    if base in _api.CALLBACKS:
        return _api.CALLBACKS[base]
    t = BASE_TYPES[base]
    for _ in range(stars):
        t = ctypes.POINTER(t)
    return t


def header_declarations(root):
    text = re.sub(r"/\*.*?\*/", "", (root / "include" / "quilmarapi.h").read_text(), flags=re.S)
    for result, name, params in re.findall(r"QP_EXPORT\s+([\w\s\*]+?)\s*\b(\w+)\s*\(([^)]*)\)\s*;", text):
        params = [p.strip() for p in params.split(",") if p.strip() and p.strip() != "void"]
        # Each parameter is its type followed by its name.
        yield name, result.strip(), [re.sub(r"\w+$", "", p).strip() for p in params]


def test_each_binding_is_declared_as_in_the_header(root):
    declared = list(header_declarations(root))
    assert {name for name, _, _ in declared} == set(_api.OPERATIONS)
    for name, result, params in declared:
        want_result = (_api.STATUS if result == "QPStatus" else None if result == "void" else ctype_of(result))
        have_result, *have_params = _api.OPERATIONS[name]
        assert have_result == want_result, name
        assert have_params == [ctype_of(p) for p in params], name


def test_each_callback_type_is_declared_as_in_the_header(root):
    text = re.sub(r"/\*.*?\*/", "", (root / "include" / "quilmarapi.h").read_text(), flags=re.S)
    declared = re.findall(r"typedef\s+([\w\s\*]+?)\s*\(\s*\*\s*(\w+)\s*\)\s*\(([^)]*)\)\s*;", text)
    assert {name for _, name, _ in declared} == set(_api.CALLBACKS)
    for result, name, params in declared:
        params = [re.sub(r"\w+$", "", p).strip() for p in params.split(",") if p.strip() and p.strip() != "void"]
        callback = _api.CALLBACKS[name]
        assert callback._restype_ == (None if result.strip() == "void" else ctype_of(result)), name
        assert list(callback._argtypes_) == [ctype_of(p) for p in params], name


def test_records_are_laid_out_as_in_c(root, build_dir, tmp_path):
    lines = ['#include <stddef.h>', '#include <stdio.h>', '#include "quilmarapi.h"', "int main(void) {"]
    for record, cls in _api.RECORDS.items():
        lines.append(f'printf("{record} %zu\\n", sizeof({record}));')
        for field, _ in cls._fields_:
            lines.append(f'printf("{record}.{field} %zu\\n", offsetof({record}, {field}));')
    lines.append("return 0; }")
    source = tmp_path / "layout.c"
    source.write_text("\n".join(lines))
    compiler = os.environ.get("CC", "cc")
    # The build makes the version header the public one includes.
    subprocess.run([compiler, "-I", str(root / "include"), "-I", str(build_dir / "include"), "-o", str(tmp_path / "layout"), str(source)], check=True)
    c_layout = dict(line.split() for line in subprocess.run([str(tmp_path / "layout")], check=True,
                                                            capture_output=True, text=True).stdout.splitlines())
    for record, cls in _api.RECORDS.items():
        assert ctypes.sizeof(cls) == int(c_layout[record]), record
        dtype = _api.numpy_dtype(cls)
        for field, _ in cls._fields_:
            assert getattr(cls, field).offset == int(c_layout[f"{record}.{field}"]), (record, field)
            assert dtype.fields[field][1] == int(c_layout[f"{record}.{field}"]), (record, field)


@pytest.mark.parametrize("call, operation, name, message", [
    (lambda lib: lib.openBS(12), "openBS", "WRONG_SLOT", None),
    (lambda lib: lib.setLog(0, 1, True), "setLog", "NOT_OPEN", None),
    (lambda lib: lib.streamOpenFile(b"/nonexistent/rec.bin", 1, 0, ctypes.byref(ctypes.c_void_p())),
     "streamOpenFile", "FILE_IO_ERR", "cannot open recording file /nonexistent/rec.bin"),
    (lambda lib: lib.streamOpenFile(b"rec.bin", 5, 0, ctypes.byref(ctypes.c_void_p())),
     "streamOpenFile", "WRONG_PORT", None),
])
def test_a_failure_raises_its_status(call, operation, name, message):
    lib = quilmar.lib()
    with pytest.raises(quilmar.Error) as raised:
        call(lib)
    error = raised.value
    assert (error.operation, error.name, error.code) == (operation, name, {v: k for k, v in
                                                                            lib.status_names.items()}[name])
    assert error.message == lib.last_error()
    if message:
        assert message in error.message and message in str(error)
    assert str(error).startswith(f"{operation}: {name} ({error.code})")


def test_status_names_come_from_the_library():
    names = quilmar.lib().status_names
    assert len(names) == 37 and names[0] == "SUCCESS" and names[254] == "NOTSUPPORTED"
    assert 1 not in names and 19 not in names


def test_band_read_on_a_port_without_probe_raises_its_lookup_status():
    with quilmar.BaseStation(2) as bs:
        probe = bs.probe(1)
        probe.port = 2  # the port has a headstage but no open probe
        with pytest.raises(quilmar.Error) as raised:
            probe.read_ap(1)
        assert (raised.value.operation, raised.value.name) == ("readAPFifo", "NOT_OPEN")
        probe.port = 1


def test_a_library_that_cannot_be_found_names_the_places_tried(tmp_path):
    env = dict(os.environ, QUILMAR_LIBRARY=str(tmp_path / "missing" / "libquilmarapi.so"))
    run = subprocess.run([sys.executable, "-c", "import quilmar; quilmar.lib()"], env=env, capture_output=True,
                         text=True, cwd=tmp_path)
    assert run.returncode != 0
    assert "LibraryNotFound" in run.stderr and str(tmp_path / "missing") in run.stderr
    assert "QUILMAR_LIBRARY" in run.stderr
    env.pop("QUILMAR_LIBRARY")
    env["LD_LIBRARY_PATH"] = str(tmp_path)
    run = subprocess.run([sys.executable, "-c", "import quilmar._api as a; print(a.candidates())"], env=env,
                         capture_output=True, text=True, cwd=tmp_path)
    places = eval(run.stdout)
    assert places[-1] == "libquilmarapi.so" and any(p.endswith("build/libquilmarapi.so") for p in places)


def test_electrode_blocks_are_read_in_place_into_numpy():
    with quilmar.BaseStation(2) as bs:
        probe = bs.probe(1)
        bs.trigger()
        out = np.zeros(64, quilmar.ELECTRODE_DATA_BLOCK)
        blocks = []
        for _ in range(200):
            blocks = probe.read_blocks(64, out)
            if len(blocks):
                break
            time.sleep(0.005)
        assert len(blocks) > 0 and np.shares_memory(blocks, out)
        frames = blocks["apFrames"]
        assert frames.shape == (len(blocks), 12, 384)
        ticks = blocks["apTimestamps"]
        # Pattern content: AP channel c of port 1 at tick t is ((7c + t + 131) mod 512) * 2.
        want = ((7 * np.arange(384)[None, None, :] + ticks[..., None] + 131) % 1024 % 512) * 2
        want = np.where(want >= 512, want - 1024, want)
        np.testing.assert_array_equal(frames, want)
        timestamps, samples = probe.read_ap(8)
        assert samples.shape == (len(timestamps), 384) and samples.dtype == np.int16


def test_channel_statistics_come_as_a_structured_array():
    with quilmar.BaseStation(2) as bs:
        probe = bs.probe(3)
        probe.start_statistics("ap", packets=2048)
        bs.trigger()
        deadline = time.monotonic() + 5
        while probe.statistics("ap")["count"][0] < 2048 and time.monotonic() < deadline:
            time.sleep(0.01)
        stats = probe.statistics("ap")
    assert stats.dtype == quilmar.CHANNEL_STATISTICS and len(stats) == 384
    assert stats["channel"].tolist() == list(range(384))
    assert (stats["count"] == 2048).all()
    # Pattern content: every channel runs through all even 10-bit values, -512 to 510.
    assert (stats["min"] == -512).all() and (stats["max"] == 510).all()
    assert (np.abs(stats["mean"] + 1) < 20).all() and (stats["stdev"] > 250).all()


def test_configure_sets_banks_and_gains_and_uploads():
    with quilmar.BaseStation(2) as bs:
        probe = bs.probe(2)
        probe.init()
        e = probe.electrodes()
        assert e[191] == -1 and (np.delete(e, 191) == np.delete(np.arange(384), 191)).all()
        assert [g.tolist() for g in probe.gains()] == [[4] * 384, [0] * 384]
        probe.configure(bank=1, ap_gain=6, channels=range(0, 384, 2))
        e = probe.electrodes()
        odd = np.arange(1, 384, 2)
        assert (e[0::2] == np.arange(0, 384, 2) + 384).all() and (e[1::2] == np.where(odd == 191, -1, odd)).all()
        ap, lfp = probe.gains()
        assert (ap[0::2] == 6).all() and (ap[1::2] == 4).all() and (lfp == 0).all()
        with pytest.raises(quilmar.Error) as raised:
            probe.configure(bank=2, channels=[200])  # bank 2 holds channels 0-191 only
        assert raised.value.name == "WRONG_BANK"
