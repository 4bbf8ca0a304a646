"""`dored --capture DIR`: what one probe read, as a machine folder that replays to the same
answer (`dored --root DIR`), and the answers beside it, so that the folder copied into
tests/machines/ is a test.

The probe records every file it opened, folder it listed, path it examined and link it met,
through its root (the native half's recording), and what the sources that are not files
answered (seams.json). This writes exactly that: each file with the bytes it read at its own
path, each folder with its entries, each link made relative inside the folder; placeholders
(empty files, FIFOs) where an entry or a path was only seen, never read. Nothing else: no host
name, no environment. cpuinfo's Serial line, which Raspberry Pi kernels print, is written as
zeros.

The folder is written beside DIR under a temporary name and renamed at the end, so DIR is
either the whole capture or left as it was.
"""

import json
import os
import re
import stat

from dored._outputs import EXIT_FAILURE, EXIT_OK, fail

TYPE_CHECKING = False
if TYPE_CHECKING:
    from dored._wire import (
        AvailableDict,
        CandidateDict,
        InventoryDict,
        RecordingDict,
        ReportDict,
    )

EXIT_USAGE, EXIT_TIMEOUT = 2, 3

# "Serial\t\t: 00000000c0ffee12": a board's serial number, which a capture must not carry.
_SERIAL = re.compile(rb"^(Serial\s*:\s*)(\S+)", re.MULTILINE)


class CaptureError(Exception):
    """(message, exit status) of a capture that cannot be made; nothing was left behind."""


def capture(target: str, root: "str | None", timeout: "float | None") -> int:
    """Captures one probe of this machine (or of the folder `root`) into the folder `target`;
    returns the exit status, having printed one line."""
    try:
        _refuse(target, root)
        temporary = _temporary_beside(target)
    except CaptureError as error:
        message, status = error.args
        return fail(message, status)
    from dored._outputs import signals_raise

    try:
        # TERM, HUP and INT meanwhile remove the folder, then end the process as they would.
        with signals_raise():
            try:
                answer = _probe(root, timeout, temporary)
                files = write_capture(temporary, *answer)
                _put_in_place(temporary, target)
            except BaseException:
                _remove(temporary)
                raise
    except CaptureError as error:
        message, status = error.args
        return fail(message, status)
    except OSError as exc:
        return fail(f"cannot write {target}: {exc.strerror or exc}", EXIT_FAILURE)
    print(f"captured {files} files to {target}")
    return EXIT_OK


def _refuse(target: str, root: "str | None") -> None:
    """Raises CaptureError for a target a capture must not be written to."""
    try:
        mode = os.lstat(target).st_mode
    except FileNotFoundError:
        mode = None
    except OSError as exc:
        raise CaptureError(f"--capture {target}: {exc.strerror}", EXIT_USAGE) from None
    if mode is not None:
        if stat.S_ISLNK(mode):
            raise CaptureError(f"--capture {target}: a symbolic link, not a folder", EXIT_USAGE)
        if not stat.S_ISDIR(mode):
            raise CaptureError(f"--capture {target}: exists and is not a folder", EXIT_USAGE)
        if os.listdir(target):
            raise CaptureError(f"--capture {target}: a folder that is not empty", EXIT_USAGE)
    if root is not None:
        inside = os.path.realpath(target)
        top = os.path.realpath(root)
        if inside == top or inside.startswith(top.rstrip("/") + "/"):
            raise CaptureError(
                f"--capture {target}: inside the --root folder {root}, which it would change",
                EXIT_USAGE,
            )


def _temporary_beside(target: str) -> str:
    """A new empty folder beside `target`, on its file system, for the rename at the end."""
    folder, name = os.path.split(os.path.abspath(target))
    for _ in range(100):
        temporary = os.path.join(folder, f".{name}.{os.urandom(6).hex()}.tmp")
        try:
            os.mkdir(temporary, 0o755)
            return temporary
        except FileExistsError:
            continue
        except OSError as exc:
            message = f"cannot write {target}: {exc.strerror or exc}"
            raise CaptureError(message, EXIT_FAILURE) from None
    raise CaptureError(f"cannot write {target}: no free temporary name beside it", EXIT_FAILURE)


def _probe(
    root: "str | None", timeout: "float | None", temporary: str
) -> "tuple[ReportDict, InventoryDict, AvailableDict, RecordingDict]":
    """The one full probe, recorded; a probe that outlives `timeout` ends the process with
    status 3, once the temporary folder is gone."""
    from dored import _native

    def probe() -> "tuple[object, ...]":
        # The pressure too, as every mode that shows the snapshot reads it: else the folder
        # would replay those modes without it.
        return _native.probe(True, True, True, root, record=True, pressure=True)

    try:
        if timeout is None:
            answer = probe()
        else:
            from dored._deadline import ProbeTimeout, probe_within

            try:
                answer = probe_within(timeout, probe)
            except ProbeTimeout as exc:
                # The stuck probe cannot be stopped; the folder must not outlive the process.
                _remove(temporary)
                fail(str(exc), EXIT_TIMEOUT)
                os._exit(EXIT_TIMEOUT)
    except ValueError as exc:  # a folder's malformed seams.json
        raise CaptureError(f"--root {root}: {exc}", EXIT_USAGE) from None
    except (RuntimeError, OSError) as exc:
        raise CaptureError(f"cannot probe this machine: {exc}", EXIT_FAILURE) from None
    except MemoryError:
        raise CaptureError("cannot probe this machine: out of memory", EXIT_FAILURE) from None
    return answer  # type: ignore[return-value]


def write_capture(
    folder: str,
    report: "ReportDict",
    inventory: "InventoryDict",
    available: "AvailableDict",
    recording: "RecordingDict",
) -> int:
    """Writes what `recording` read into `folder`, with seams.json and the answers; returns
    how many files the probe read. Raises OSError."""
    paths = recording["paths"]
    links = recording["links"]

    def place(machine_path: str) -> str:
        relative = os.path.normpath(machine_path).lstrip("/")
        if relative.startswith("..") or not relative or relative == ".":
            raise ValueError(f"not a path of the machine: {machine_path!r}")
        return os.path.join(folder, relative)

    def parents_of(machine_path: str) -> None:
        os.makedirs(os.path.dirname(place(machine_path)), exist_ok=True)

    # Folders first: everything else is written into them.
    for path, record in paths.items():
        if "list" in record["counts"] or record.get("type") == "dir":
            os.makedirs(place(path), exist_ok=True)
    for path, target in links.items():
        parents_of(path)
        # As the kernel would resolve it, then relative to the link: inside the folder always.
        whole = os.path.normpath(os.path.join(os.path.dirname(path), target))
        relative = os.path.relpath(whole, os.path.dirname(path))
        if not os.path.lexists(place(path)):
            os.symlink(relative, place(path))
    files = 0
    for path, record in paths.items():
        if "open" not in record["counts"]:
            continue
        files += 1
        parents_of(path)
        if not record.get("regular", True):
            _placeholder(place(path), "fifo")
            continue
        data = record.get("bytes", b"")
        if path == "/proc/cpuinfo":
            data = _SERIAL.sub(lambda m: m.group(1) + b"0" * len(m.group(2)), data)
        with open(place(path), "wb") as file:
            file.write(data)
    for path, record in paths.items():
        kind = record.get("type")
        if kind is not None and kind != "dir" and not os.path.lexists(place(path)):
            parents_of(path)
            _placeholder(place(path), kind)
        for name, entry in record.get("entries", []):
            where = os.path.join(place(path), name)
            if "/" in name or name in (".", "..") or os.path.lexists(where):
                continue
            _placeholder(where, entry)

    _write_text(folder, "seams.json", recording["seams"])
    _write_json(folder, "expected.json", expected_answer(report, recording["gpu_candidates"]))
    _write_json(folder, "inventory.json", {"inventory": inventory})
    _write_json(folder, "available.json", available)
    from dored.variants import properties

    _write_json(folder, "variants.json", properties(inventory))
    _write_databases(folder, inventory)
    return files


def expected_answer(report: "ReportDict", candidates: "list[CandidateDict]") -> "dict[str, object]":
    """expected.json: the report as `dored --json` has it, and the classification's GPU
    candidates, sorted, their ids in hexadecimal."""
    shown = [
        {
            "vendor_id": hex(c["vendor_id"]),
            "device_id": hex(c["device_id"]),
            "is_discrete": c["is_discrete"],
            "is_arc": c["is_arc"],
            "vram_bytes": c["vram_bytes"],
        }
        for c in sorted(candidates, key=lambda c: (c["vendor_id"], c["device_id"], c["vram_bytes"]))
    ]
    return {**report, "gpu_candidates": shown}


def _placeholder(path: str, kind: str) -> None:
    """Something of `kind` at `path` that was seen but never read."""
    if kind == "dir":
        os.makedirs(path, exist_ok=True)
    elif kind == "reg":
        with open(path, "wb"):
            pass
    elif kind == "lnk":
        # A link that was listed but never followed: one that leads nowhere reads as missing.
        os.symlink("not-captured", path)
    else:
        # A FIFO stands for every other kind: the probe opens none of them, nor lists them.
        os.mkfifo(path)


def _write_text(folder: str, name: str, text: str) -> None:
    with open(os.path.join(folder, name), "w", encoding="utf-8") as file:
        file.write(text)


def _write_json(folder: str, name: str, value: object) -> None:
    _write_text(folder, name, json.dumps(value, indent=2, ensure_ascii=False) + "\n")


def _write_databases(folder: str, inventory: "InventoryDict") -> None:
    """The lines of the PCI ids database and of libdrm's AMD table that named the GPUs: the
    capture replays with its own names, whatever the databases where it is replayed."""
    pci: dict[int, tuple[str | None, dict[int, tuple[str | None, dict[tuple[int, int], str]]]]] = {}
    amd: list[str] = []
    for gpu in inventory["gpus"]:
        vendor, device = gpu["vendor_id"], gpu["device_id"]
        if gpu["vendor_name"] or gpu["device_name"] or gpu["subsystem_name"]:
            _, devices = pci.setdefault(vendor, (gpu["vendor_name"], {}))
            _, subsystems = devices.setdefault(device, (gpu["device_name"], {}))
            sub = (gpu["subsystem_vendor_id"], gpu["subsystem_device_id"])
            if gpu["subsystem_name"] and sub != (vendor, device):
                subsystems[sub] = gpu["subsystem_name"]
        if vendor == 0x1002 and gpu["product_name"]:
            amd.append(f"{device:X},\t{gpu['revision']:02X},\t{gpu['product_name']}")
    from dored._native import CAPTURED_AMDGPU_IDS, CAPTURED_PCI_IDS

    if pci:
        lines: list[str] = []
        for vendor, (vendor_name, devices) in sorted(pci.items()):
            lines.append(f"{vendor:04x}  {vendor_name or ''}".rstrip())
            for device, (device_name, subsystems) in sorted(devices.items()):
                lines.append(f"\t{device:04x}  {device_name or ''}".rstrip())
                for (sv, sd), name in sorted(subsystems.items()):
                    lines.append(f"\t\t{sv:04x} {sd:04x}  {name}")
        _write_database(folder, CAPTURED_PCI_IDS, lines)
    if amd:
        _write_database(folder, CAPTURED_AMDGPU_IDS, sorted(set(amd)))


def _write_database(folder: str, machine_path: str, lines: "list[str]") -> None:
    relative = machine_path.lstrip("/")
    os.makedirs(os.path.join(folder, os.path.dirname(relative)), exist_ok=True)
    _write_text(folder, relative, "\n".join(lines) + "\n")


def _put_in_place(temporary: str, target: str) -> None:
    """Renames the finished folder to `target` (absent, or an empty folder)."""
    try:
        os.rename(temporary, target)
    except OSError as exc:
        raise CaptureError(f"cannot write {target}: {exc.strerror or exc}", EXIT_FAILURE) from None


def _remove(path: str) -> None:
    import shutil

    shutil.rmtree(path, ignore_errors=True)
