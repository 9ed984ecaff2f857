"""Readers for hapsweep's per-chromosome output files and the simulator's truth.

Shared by evaluate.py, plot_calls.py and hapsweep_anndata.py.  For a run with output prefix P and a
chromosome C the files are P + C + "_snpAnnot.txt", "_vi.mtx" and
"_viSegInfo.txt" (the two count matrices are not needed here).
"""

import argparse
import bisect
import contextlib
import errno
import csv
import glob
import gzip
import json
import os
import re
import sys
import zlib
from collections import defaultdict


class FormatError(Exception):
    pass


def read_barcodes(path):
    """The cells of a barcode list as hapsweep reads it: element k is cell k
    (matrix column k + 1, "ithSperm<k>").

    The list may be plain or gzip/BGZF-compressed text with LF or CR LF line
    ends. Lines starting with "#" are skipped, a repeated barcode keeps its
    first place, and the first empty line ends the list. A barcode is the
    whole line (blanks and tabs included), bytes that are not UTF-8 kept as
    surrogate escapes.
    """
    with open(path, "rb") as raw:
        compressed = raw.read(2) == b"\x1f\x8b"
    barcodes, seen = [], set()
    with (gzip.open(path, "rb") if compressed else open(path, "rb")) as f:
        for line in f:
            if line.endswith(b"\n"):
                line = line[:-1]
            if line.endswith(b"\r"):
                line = line[:-1]
            if not line:
                break
            if line.startswith(b"#"):
                continue
            barcode = line.decode("utf-8", "surrogateescape")
            if barcode not in seen:
                seen.add(barcode)
                barcodes.append(barcode)
    return barcodes


def read_snp_positions(path):
    """POS of every SNP row: element k - 1 belongs to row k."""
    with open(path) as f:
        header = f.readline().rstrip("\n")
        if header != "POS\tREF\tALT":
            raise FormatError(f"{path}: unexpected header {header!r}")
        return [int(line.split("\t", 1)[0]) for line in f if line.strip()]


def read_matrix(path):
    """(rows, cols, entries) of a coordinate Matrix Market file."""
    with open(path) as f:
        banner = f.readline()
        if not banner.startswith("%%MatrixMarket matrix coordinate"):
            raise FormatError(f"{path}: not a coordinate Matrix Market file")
        line = f.readline()
        while line.startswith("%"):
            line = f.readline()
        dims = line.split()
        if len(dims) != 3:
            raise FormatError(f"{path}: size line {line!r} is not filled in")
        nrow, ncol, nent = map(int, dims)
        entries = []
        for line in f:
            fields = line.split()
            if fields:
                entries.append((int(fields[0]), int(fields[1]), int(fields[2])))
    if len(entries) != nent:
        raise FormatError(f"{path}: size line says {nent} entries, file has {len(entries)}")
    return nrow, ncol, entries


def read_segments(path):
    """Per cell index, its segments (start, end, snps, state) sorted by start."""
    cells = defaultdict(list)
    with open(path) as f:
        for n, line in enumerate(f, 1):
            fields = line.split()
            if not fields:
                continue
            if len(fields) != 6 or not fields[0].startswith("ithSperm"):
                raise FormatError(f"{path}:{n}: not a segment line: {line!r}")
            cell = int(fields[0][len("ithSperm"):])
            cells[cell].append((int(fields[1]), int(fields[2]), int(fields[4]), int(fields[5])))
    for segs in cells.values():
        segs.sort()
    return dict(cells)


def called_crossovers(segments):
    """Intervals (end of one segment, start of the next) where the state changes."""
    return [(a[1], b[0]) for a, b in zip(segments, segments[1:]) if a[3] != b[3]]


class Truth:
    """The simulator's truth table, looked up by barcode and chromosome."""

    def __init__(self, path):
        self.segments = defaultdict(list)      # (barcode, chrom) -> [(start, end, hap)]
        self.chroms = []
        with open(path, newline="") as f:
            for row in csv.DictReader(f, delimiter="\t"):
                key = (row["barcode"], row["chrom"])
                self.segments[key].append((int(row["start"]), int(row["end"]), int(row["haplotype"])))
                if row["chrom"] not in self.chroms:
                    self.chroms.append(row["chrom"])
        self._starts = {}
        for key, segs in self.segments.items():
            segs.sort()
            self._starts[key] = [s for s, _, _ in segs]

    def has(self, barcode, chrom):
        return (barcode, chrom) in self.segments

    def haplotype(self, barcode, chrom, pos):
        key = (barcode, chrom)
        i = bisect.bisect_right(self._starts[key], pos) - 1
        if i < 0 or pos > self.segments[key][i][1]:
            raise FormatError(f"truth has no segment of {barcode} on {chrom} at {pos}")
        return self.segments[key][i][2]

    def crossovers(self, barcode, chrom):
        """First base of every segment that follows a change of haplotype."""
        segs = self.segments.get((barcode, chrom), [])
        return [b[0] for a, b in zip(segs, segs[1:]) if a[2] != b[2]]


def decoded_nodes(prefix, chrom):
    """Per cell index, its decoded nodes [(pos, state)] sorted by position."""
    positions = read_snp_positions(f"{prefix}{chrom}_snpAnnot.txt")
    nrow, _, entries = read_matrix(f"{prefix}{chrom}_vi.mtx")
    if nrow != len(positions):
        raise FormatError(f"{prefix}{chrom}: {nrow} matrix rows but {len(positions)} annotated SNPs")
    nodes = defaultdict(list)
    for row, col, state in entries:
        nodes[col - 1].append((positions[row - 1], state))
    for lst in nodes.values():
        lst.sort()
    return dict(nodes)


# ---------------------------------------------------------------------------
# What the companions share: the version, the command line's conventions, the
# run's manifest, its chromosome sets checked as hapsweep-report checks them,
# and outputs replaced only when complete.

SET_SUFFIXES = ("_snpAnnot.txt", "_totalCount.mtx", "_altCount.mtx", "_vi.mtx", "_viSegInfo.txt")
RUN_FORMAT = "hapsweep-run 1"
MM_BANNER = "%%MatrixMarket matrix coordinate integer general"
INT32_MAX = 2**31 - 1


def project_version():
    """The version CMake gives the project: hapsweep_version.py where the
    install put it, else the source tree's CMakeLists.txt."""
    try:
        from hapsweep_version import VERSION
        return VERSION
    except ImportError:
        pass
    here = os.path.dirname(os.path.realpath(__file__))
    try:
        with open(os.path.join(os.path.dirname(here), "CMakeLists.txt")) as f:
            found = re.search(r"project\(hapsweep VERSION ([0-9][^ )]*)", f.read())
    except OSError:
        found = None
    return found.group(1) if found else "unknown"


class ArgumentParser(argparse.ArgumentParser):
    """argparse with the programs' own conventions: a usage error is one line
    and status 1, --version prints "<program> <version>"."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.add_argument("--version", action="version", version=f"{self.prog} {project_version()}")

    def error(self, message):
        self.exit(1, f"{self.prog}: {message} ({self.prog} -h for the usage)\n")


def read_run_manifest(prefix):
    """The run's <prefix>run.json as a dict, or None when there is none."""
    path = prefix + "run.json"
    try:
        with open(path, "rb") as f:
            text = f.read()
    except FileNotFoundError:
        return None
    except OSError as e:
        raise FormatError(f"{path}: cannot read: {e.strerror}")
    try:
        run = json.loads(text)
    except (ValueError, RecursionError) as e:
        raise FormatError(f"{path}: not JSON ({e})")
    if not isinstance(run, dict) or run.get("format") != RUN_FORMAT:
        raise FormatError(f"{path}: not a hapsweep run manifest (no \"format\": \"{RUN_FORMAT}\")")
    chroms = run.get("chromosomes")
    if not isinstance(chroms, list) or not all(isinstance(c, dict) and isinstance(c.get("name"), str)
                                               and isinstance(c.get("finished"), bool) for c in chroms):
        raise FormatError(f"{path}: \"chromosomes\" is not a list of {{\"name\", \"finished\"}} objects")
    run["_path"] = path
    return run


def failed_run_note(run):
    """A warning line's text when the manifest says the run failed, else None."""
    if run is None or run.get("status") in ("finished", None):
        return None
    done = finished_chromosomes(run)
    return (f"warning: {run['_path']} says the run {run.get('status')}"
            + (f" ({run['failure']})" if isinstance(run.get("failure"), str) else "")
            + f"; only the chromosomes it finished are read: {', '.join(done) or 'none'}")


def manifest_input(run, name):
    """The manifest's inputs.<name> object ({} when absent or not an object)."""
    inputs = run.get("inputs") if run is not None else None
    value = inputs.get(name) if isinstance(inputs, dict) else None
    return value if isinstance(value, dict) else {}


def finished_chromosomes(run):
    return [c["name"] for c in run["chromosomes"] if c["finished"]]


def fnv1a64(path):
    value = 0xcbf29ce484222325
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            for byte in block:
                value = ((value ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return f"fnv1a64:{value:016x}"


def run_barcodes(prefix, given, run):
    """(path, barcodes) of the run's cells: the list given, checked against
    the manifest when there is one, or the manifest's own list."""
    listed = manifest_input(run, "barcodes")
    if given is None:
        if run is None:
            raise FormatError(f"no barcode list given and no {prefix}run.json to take it from "
                              "(give the list that hapsweep was run with)")
        given = listed.get("path")
        if not isinstance(given, str):
            raise FormatError(f"{run['_path']}: no inputs.barcodes.path (give the barcode list)")
    try:
        barcodes = read_barcodes(given)
    except (OSError, EOFError, zlib.error) as e:
        source = f" (the list {run['_path']} names)" if run is not None and given == listed.get("path") else ""
        raise FormatError(f"{given}{source}: cannot read: {getattr(e, 'strerror', None) or e}") from None
    cells = listed.get("cells")
    if run is not None and isinstance(cells, int) and cells != len(barcodes):
        raise FormatError(f"{given} lists {len(barcodes)} cells, but the run of {prefix} had {cells} "
                          f"from {listed.get('path')} (give that list, or leave the argument out)")
    if run is not None and isinstance(listed.get("checksum"), str) and listed.get("path") != given:
        if fnv1a64(given) != listed["checksum"] and not same_list(listed.get("path"), barcodes):
            raise FormatError(f"{given} is not the barcode list of the run of {prefix} ({listed.get('path')}: "
                              "other cells or another order; give that list, or leave the argument out)")
    return given, barcodes


def same_list(path, barcodes):
    try:
        return isinstance(path, str) and read_barcodes(path) == barcodes
    except OSError:
        return False


def listed_chromosomes(prefix):
    """Every chromosome that has any file of its set under the prefix, in
    natural order (chr2 before chr10)."""
    names = set()
    for suffix in SET_SUFFIXES:
        for path in glob.glob(glob.escape(prefix) + "*" + suffix):
            name = path[len(prefix):-len(suffix)]
            if name:
                names.add(name)
    return sorted(names, key=natural_key)


def natural_key(name):
    return [(0, int(part), "") if part.isdigit() else (1, 0, part) for part in re.split(r"(\d+)", name)]


INCOMPLETE = "the chromosome's set is incomplete (run hapsweep on {chrom} again, or remove its files)"


def require_complete_set(prefix, chrom, listed_by=None):
    """Each of the five files a regular file; a set that hapsweep is writing
    now (it holds the lock on _snpAnnot.txt) is refused first."""
    require_unlocked(prefix + chrom + SET_SUFFIXES[0])
    for suffix in SET_SUFFIXES:
        path = prefix + chrom + suffix
        if not os.path.isfile(path):
            problem = "missing" if not os.path.lexists(path) or not os.path.exists(path) else "not a regular file"
            where = (f"{listed_by} lists {chrom} as finished" if listed_by and not any(
                os.path.exists(prefix + chrom + x) for x in SET_SUFFIXES) else f"other files of {chrom} are there")
            raise FormatError(f"{path}: {problem}, while {where}: " + INCOMPLETE.format(chrom=chrom))


def lock_message(path):
    return f"{path}: a hapsweep run is writing this chromosome's files now; wait until it has ended"


def require_unlocked(path):
    """hapsweep holds an exclusive lock on a chromosome's _snpAnnot.txt while
    it writes the set; a shared lock that cannot be had means it is at work."""
    import fcntl
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except BlockingIOError:
        raise FormatError(lock_message(path)) from None
    except OSError:
        pass
    finally:
        os.close(fd)


def run_chromosomes(prefix, run, chosen=None):
    """The chromosomes a companion reads: those chosen, else the manifest's
    finished ones, else every one with files; each with its five files."""
    if chosen:
        chroms = chosen
        if run is not None:
            done = set(finished_chromosomes(run))
            for c in chroms:
                if c not in done:
                    raise FormatError(f"{run['_path']}: the run did not finish {c}"
                                      if c in {x['name'] for x in run['chromosomes']}
                                      else f"{run['_path']}: the run has no chromosome {c}")
    elif run is not None:
        chroms = finished_chromosomes(run)
    else:
        chroms = listed_chromosomes(prefix)
    for c in chroms:
        require_complete_set(prefix, c, run["_path"] if run is not None else None)
    return chroms


# ---------------------------------------------------------------------------
# One chromosome's five files read back with the checks hapsweep-report makes:
# size lines filled in and matching the annotation and the barcode list,
# entries as many as the size line says and inside its shape, the ALT matrix
# entry by entry on the total's with ALT <= total, every count entry decoded
# once (state 1 or 2) and covered by its cell's segments, positions positive
# and never going backwards, and counts that fit the 32-bit integers of an
# AnnData file.

ENTRY_LINES = re.compile(rb"(?:[0-9]{1,18} [0-9]{1,18} [0-9]{1,18}\n)*")
ENTRY_LINE = re.compile(rb"[0-9]{1,18} [0-9]{1,18} [0-9]{1,18}")
SEGMENT_LINE = re.compile(r"ithSperm([0-9]{1,18}) ([0-9]{1,18}) ([0-9]{1,18}) (\S+) ([0-9]{1,18}) ([0-9]{1,18})")
ANNOTATION_LINE = re.compile(r"([0-9]{1,18})\t([^\t]+)\t([^\t]+)")


def read_whole(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise FormatError(f"{path}: cannot read: {e.strerror}")
    if data and not data.endswith(b"\n"):
        raise FormatError(f"{path}: the last line is cut short (the file is truncated)")
    return data


def checked_annotation(path):
    """(pos, ref, alt) of a _snpAnnot.txt, positions positive and rising."""
    lines = read_whole(path).decode("utf-8", "surrogateescape").split("\n")[:-1]
    if not lines or lines[0] != "POS\tREF\tALT":
        raise FormatError(f"{path}: no \"POS REF ALT\" header line")
    pos, ref, alt = [], [], []
    for n, line in enumerate(lines[1:], 2):
        m = ANNOTATION_LINE.fullmatch(line)
        if not m or int(m.group(1)) < 1:
            raise FormatError(f"{path}:{n}: not a \"POS REF ALT\" line")
        p = int(m.group(1))
        if pos and p < pos[-1]:
            raise FormatError(f"{path}:{n}: positions go backwards")
        pos.append(p)
        ref.append(m.group(2))
        alt.append(m.group(3))
    return pos, ref, alt


def checked_matrix(path, rows, cells, entries=None):
    """The (row, cell, value) entries of a count or state matrix as an n x 3
    int64 array in file order, checked against the shape it must have."""
    import numpy as np
    data = read_whole(path)
    first = data.find(b"\n")
    if first < 0 or data[:first] != MM_BANNER.encode():
        raise FormatError(f"{path}: not a coordinate integer Matrix Market file")
    second = data.find(b"\n", first + 1)
    if second < 0:
        raise FormatError(f"{path}: no size line")
    size = data[first + 1:second].rstrip(b" ")
    if not size:
        raise FormatError(f"{path}: the size line is blank: the run that wrote it did not finish")
    if not ENTRY_LINE.fullmatch(size):
        raise FormatError(f"{path}: the size line is not \"rows cells entries\"")
    body = data[second + 1:]
    if not ENTRY_LINES.fullmatch(body):
        for n, line in enumerate(body.split(b"\n"), 3):
            if not ENTRY_LINE.fullmatch(line):
                raise FormatError(f"{path}:{n}: not a \"row column value\" entry")
    shape = tuple(int(x) for x in size.split())
    values = np.array(body.split(), dtype=np.int64).reshape(-1, 3)
    outside = (values[:, 0] < 1) | (values[:, 0] > shape[0]) | (values[:, 1] < 1) | (values[:, 1] > shape[1])
    too_big = values[:, 2] > INT32_MAX
    if outside.any() or too_big.any():
        k = int(np.argmax(outside | too_big))
        if outside[k]:
            raise FormatError(f"{path}:{k + 3}: entry outside the size line's shape")
        raise FormatError(f"{path}:{k + 3}: the value {int(values[k, 2])} is beyond any count hapsweep writes "
                          f"(at most {INT32_MAX})")
    if len(values) != shape[2]:
        raise FormatError(f"{path}: the size line gives {shape[2]} entries, the file holds {len(values)}")
    want = (rows, cells, shape[2] if entries is None else entries)
    if shape != want:
        raise FormatError(f"{path}: the size line gives {shape[0]} rows, {shape[1]} cells, {shape[2]} entries; "
                          f"expected {want[0]} SNP rows, {want[1]} listed cells, {want[2]} entries")
    return values


def first_line(mask, offset=3):
    """The file line of the first True in a mask over entry lines."""
    import numpy as np
    return int(np.argmax(mask)) + offset


def checked_segments(path, cells):
    """Per cell the number of SNPs its segments cover, and the segments."""
    text = read_whole(path).decode("utf-8", "surrogateescape")
    covered = [0] * cells
    segments = {}
    for n, line in enumerate(text.split("\n")[:-1], 1):
        m = SEGMENT_LINE.fullmatch(line)
        ok = m is not None
        if ok:
            cell, start, end, snps, state = (int(m.group(i)) for i in (1, 2, 3, 5, 6))
            try:
                float(m.group(4))
            except ValueError:
                ok = False
            ok = ok and cell < cells and end >= start and snps >= 1 and state in (1, 2)
        if not ok:
            raise FormatError(f"{path}:{n}: not a segment line \"ithSperm<k> start end score snps state\"")
        covered[cell] += snps
        segments.setdefault(cell, []).append((start, end, snps, state))
    for segs in segments.values():
        segs.sort()
    return covered, segments


def read_chromosome_set(prefix, chrom, cells):
    """The checked contents of one chromosome's five files: a dict with pos,
    ref, alt, total (n x 3, row by row), alt_counts (parallel to total),
    state (n x 3, the same entries in total's order) and segments."""
    import fcntl
    paths = [prefix + chrom + s for s in SET_SUFFIXES]
    # Held shared while reading, so that a run starting to write the set now
    # waits for nothing and is seen instead.
    try:
        lock = os.open(paths[0], os.O_RDONLY)
    except OSError as e:
        raise FormatError(f"{paths[0]}: cannot open: {e.strerror}") from None
    try:
        try:
            fcntl.flock(lock, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except BlockingIOError:
            raise FormatError(lock_message(paths[0])) from None
        except OSError:
            pass
        return read_locked_set(paths, cells)
    finally:
        os.close(lock)


def read_locked_set(paths, cells):
    import numpy as np
    pos, ref, alt = checked_annotation(paths[0])
    total = checked_matrix(paths[1], len(pos), cells)
    n = len(total)
    keys = total[:, 0] * (cells + 1) + total[:, 1]
    step = np.flatnonzero(keys[1:] <= keys[:-1])
    if len(step):
        k = int(step[0]) + 1
        what = "given twice" if keys[k] == keys[k - 1] else "out of order"
        raise FormatError(f"{paths[1]}:{k + 3}: entry ({total[k, 0]}, {total[k, 1]}) {what}: "
                          "entries go row by row, cells rising within a row")
    alt_entries = checked_matrix(paths[2], len(pos), cells, n)
    moved = (alt_entries[:, 0] != total[:, 0]) | (alt_entries[:, 1] != total[:, 1])
    if moved.any():
        raise FormatError(f"{paths[2]}:{first_line(moved)}: does not match the total count matrix's entry")
    above = alt_entries[:, 2] > total[:, 2]
    if above.any():
        k = int(np.argmax(above))
        raise FormatError(f"{paths[2]}:{k + 3}: ALT count {alt_entries[k, 2]} above the total {total[k, 2]} "
                          "of the total count matrix's entry")
    vi = checked_matrix(paths[3], len(pos), cells, n)
    if ((vi[:, 2] != 1) & (vi[:, 2] != 2)).any():
        raise FormatError(f"{paths[3]}: a decoded state other than 1 or 2")
    counted = np.bincount(total[:, 1] - 1, minlength=cells)
    decoded = np.bincount(vi[:, 1] - 1, minlength=cells)
    for c in np.flatnonzero(counted != decoded)[:1]:
        raise FormatError(f"{paths[3]}: cell {c + 1} has {decoded[c]} decoded entries but {counted[c]} count entries")
    covered, segments = checked_segments(paths[4], cells)
    for c in range(cells):
        if covered[c] != decoded[c]:
            raise FormatError(f"{paths[4]}: the segments of ithSperm{c} cover {covered[c]} SNPs, "
                              f"_vi.mtx has {int(decoded[c])}")
    # Each cell's states, listed from its last row back to its first, lie on
    # its count entries' rows; its segments are the maximal runs of one
    # state, from the first node's position to the last's.
    by_cell = np.argsort(total[:, 1], kind="stable")            # rows rising within a cell
    vi_by_cell = np.argsort(vi[:, 1], kind="stable")            # file order within a cell
    bounds = np.concatenate([[0], np.cumsum(counted)])
    state = np.empty_like(total)
    positions = np.asarray(pos, dtype=np.int64)
    for c in range(cells):
        mine = by_cell[bounds[c]:bounds[c + 1]]
        theirs = vi_by_cell[bounds[c]:bounds[c + 1]][::-1]
        if not np.array_equal(total[mine, 0], vi[theirs, 0]):
            raise FormatError(f"{paths[3]}: cell {c + 1}: decoded states do not match the count matrices' entries")
        state[mine] = vi[theirs]
        if len(mine):
            require_segment_runs(paths[4], c, positions[total[mine, 0] - 1], vi[theirs, 2], segments.get(c, []))
    return {"pos": pos, "ref": ref, "alt": alt, "total": total, "alt_counts": alt_entries[:, 2],
            "state": state, "segments": segments}


def require_segment_runs(path, cell, positions, states, segments):
    import numpy as np
    change = np.flatnonzero(states[1:] != states[:-1]) + 1
    starts = np.concatenate([[0], change])
    ends = np.concatenate([change, [len(states)]]) - 1
    if len(starts) != len(segments):
        raise FormatError(f"{path}: cell {cell + 1}: segments do not cover the decoded states")
    for (start, end, snps, state), first, last in zip(segments, starts, ends):
        if (start, end, snps, state) != (positions[first], positions[last], last - first + 1, states[first]):
            raise FormatError(f"{path}: cell {cell + 1}: segments do not match the decoded states of _vi.mtx")


# ---------------------------------------------------------------------------
# Outputs written under temporary names and renamed over their targets only
# when every one is complete. A temporary is a new file made exclusively in
# the target's own folder (mkstemp: O_CREAT|O_EXCL, a fresh name per run), so
# a symlink or another run's file at some fixed name is never written through.

class OutputSet:
    def __init__(self):
        self.pending = []   # (temporary, target)

    def open(self, target):
        """A binary file object for `target`'s temporary."""
        import tempfile
        folder = os.path.dirname(target) or "."
        try:
            fd, temporary = tempfile.mkstemp(prefix=f".{os.path.basename(target)}.", suffix=".part", dir=folder)
        except OSError as e:
            hint = f" (create the folder first: mkdir -p {folder})" if e.errno == errno.ENOENT else ""
            raise FormatError(f"cannot write {target}: {e.strerror}{hint}") from None
        self.pending.append((temporary, target))
        umask = os.umask(0)
        os.umask(umask)
        os.fchmod(fd, 0o666 & ~umask)
        return os.fdopen(fd, "wb")

    @contextlib.contextmanager
    def writing(self, target):
        """The temporary of `target`, opened; a failed write or close names
        the target."""
        f = self.open(target)
        try:
            with f:
                yield f
                # On the disk before the rename: a file system that reports
                # a full disk only when the data are written says it here.
                f.flush()
                os.fsync(f.fileno())
        except OSError as e:
            raise FormatError(f"cannot write {target}: {e.strerror or e}") from None

    def write(self, target, data):
        with self.writing(target) as f:
            f.write(data)

    def commit(self):
        # A rename fails on a folder in a target's place: find it before the
        # first rename, so that no output is replaced unless all are.
        for _, target in self.pending:
            if os.path.isdir(target) and not os.path.islink(target):
                raise FormatError(f"cannot write {target}: Is a directory")
        for temporary, target in self.pending:
            try:
                os.replace(temporary, target)
            except OSError as e:
                raise FormatError(f"cannot write {target}: {e.strerror}") from None
        self.pending = []

    def discard(self):
        for temporary, _ in self.pending:
            try:
                os.remove(temporary)
            except OSError:
                pass
        self.pending = []


def write_outputs(prog, work, unnamed_os_prefix=""):
    """Runs `work(outputs)` with a fresh OutputSet and commits it: (0, what
    work returned), or (1, None) after one line on standard error, every
    temporary removed. An OSError without a file name is told after
    `unnamed_os_prefix`; any other exception is this program's own fault,
    still one line and no traceback."""
    outputs = OutputSet()
    try:
        result = work(outputs)
        outputs.commit()
        return 0, result
    except (FormatError, OSError, ValueError, MemoryError) as e:
        outputs.discard()
        print(f"{prog}: {failure_message(e, unnamed_os_prefix)}", file=sys.stderr)
    except Exception as e:  # noqa: BLE001
        outputs.discard()
        print(f"{prog}: internal error: {type(e).__name__}: {e}", file=sys.stderr)
    return 1, None


def failure_message(e, unnamed_os_prefix=""):
    if isinstance(e, MemoryError):
        return "out of memory"
    if isinstance(e, OSError):
        return f"{e.filename}: {e.strerror}" if e.filename else f"{unnamed_os_prefix}{e.strerror or e}"
    return str(e)


# ---------------------------------------------------------------------------
# hapsweep-report's tables: one header line, tab-separated, columns found by
# name (newer reports append columns; older ones lack them).

def report_value(text, kind):
    """A field converted by its column's kind, or ValueError: "count" (an
    integer >= 0), "pos" (>= 1), "real" (a finite number or NA, read as NaN)."""
    if kind == "text":
        return text
    if kind in ("count", "pos"):
        if not text.isdigit() or len(text) > 18:
            raise ValueError
        value = int(text)
        if kind == "pos" and value < 1:
            raise ValueError
        return value
    if text == "NA":
        return float("nan")
    value = float(text)
    if value != value or value in (float("inf"), float("-inf")):
        raise ValueError
    return value


KIND_NAMES = {"count": "an integer >= 0", "pos": "a position >= 1", "real": "a finite number or NA"}


def read_report_table(path, kinds, required=(), optional=False):
    """The rows of a report table as dicts; `kinds` names the columns read
    and their kinds, `required` the ones that must be there. None when
    `optional` and the file is absent."""
    try:
        data = read_whole(path)
    except FormatError:
        if optional and not os.path.lexists(path):
            return None
        raise
    lines = data.decode("utf-8", "surrogateescape").split("\n")[:-1]
    if not lines:
        raise FormatError(f"{path}: empty (no header line)")
    header = lines[0].split("\t")
    missing = [c for c in required if c not in header]
    if missing:
        raise FormatError(f"{path}: no column {missing[0]!r} (not a hapsweep-report table, or an older one)")
    rows = []
    for n, line in enumerate(lines[1:], 2):
        fields = line.split("\t")
        if len(fields) != len(header):
            raise FormatError(f"{path}:{n}: {len(fields)} fields, the header has {len(header)} "
                              "(a damaged or truncated table)")
        row = dict(zip(header, fields))
        for column, kind in kinds.items():
            if column in row:
                try:
                    row[column] = report_value(row[column], kind)
                except ValueError:
                    raise FormatError(f"{path}:{n}: {column} is {row[column]!r}, not {KIND_NAMES[kind]}") from None
        rows.append(row)
    return rows
