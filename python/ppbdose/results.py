"""Readers of the dose results: a spot-dose result (``RESULT`` and its spot-dose file ``RESULT.bin``)
and a beam-dose result, into numpy arrays and a scipy.sparse dose-influence matrix.

Arrays shaped like the dose grid are indexed ``[ix, iy, iz]``, shape (nx, ny, nz), as the patient's
densities are laid out in a request. The results themselves count voxels x fastest, the linear
index ``ix + nx * (iy + ny * iz)``: ``DoseGrid.array`` turns such a flat vector into the
(nx, ny, nz) array (a view, no copy) and ``DoseGrid.flat`` back, so that the rows of the spot-dose
matrix and ``grid.flat(beam_dose)`` count the voxels alike.
"""
import os
import struct
from typing import List, NamedTuple, Tuple

import numpy as np
import scipy.sparse
from google.protobuf.message import DecodeError

from . import contracts

# One dose entry of a record of the spot-dose file: voxel index, then dose.
_ENTRY = np.dtype([("voxel", "<i4"), ("dose", "<f4")])
_RECORD_HEADER = struct.Struct("<iiifi")  # beam, control point, spot, weight, number of entries
_INT32 = struct.Struct("<i")
_TERMINATOR = -1


class ResultFileError(ValueError):
    """A result file that cannot be read, is cut short, malformed, of the other kind, or does not
    belong to the result beside it; the text names the file and, within it, the byte offset where the
    reader found the fault. Records and entries count from 0, as Python indexes them: record K of the
    spot-dose file and SpotIdentifications entry K are ``spots[K]``, column K of the matrix."""


class DoseGrid(NamedTuple):
    """The dose grid of a result, in the DICOM patient system (mm)."""
    first: Tuple[float, float, float]    # the first voxel's centre
    spacing: Tuple[float, float, float]
    size: Tuple[int, int, int]           # (nx, ny, nz)

    @property
    def shape(self):
        return self.size

    @property
    def voxel_count(self):
        nx, ny, nz = self.size
        return nx * ny * nz

    def axes(self):
        """The voxel centres along x, y and z, three 1-D arrays."""
        return tuple(first + spacing * np.arange(n) for first, spacing, n in zip(self.first, self.spacing, self.size))

    def array(self, flat):
        """A vector of one value per voxel, x fastest, as an array indexed [ix, iy, iz]."""
        nx, ny, nz = self.size
        return np.asarray(flat).reshape((nz, ny, nx)).transpose()

    def flat(self, array):
        """An array indexed [ix, iy, iz] as the vector of one value per voxel, x fastest."""
        return np.asarray(array).ravel(order="F")


class Spot(NamedTuple):
    """One spot of a spot-dose result, as its ``SpotIdentifications`` entry names it."""
    beam: int
    control_point: int
    spot: int
    weight: float  # SpotIntensity


class SpotDoses(NamedTuple):
    """A spot-dose result: column j of ``matrix`` (voxels by spots, float32, CSC with its rows sorted)
    is the dose of ``spots[j]`` per unit of its spot weight, row i the voxel of linear index i of ``grid``."""
    spots: List[Spot]
    grid: DoseGrid
    matrix: scipy.sparse.csc_matrix
    unit: str

    @property
    def weights(self):
        """The spots' weights (SpotIntensity), in the order of the matrix's columns."""
        return np.array([spot.weight for spot in self.spots], dtype=np.float64)

    def beam_dose(self, weights=None):
        """The dose of the spots with the given weights (their own by default), shaped like the grid:
        float64 whatever the weights' type, the float32 doses times the weights summed in double
        precision, with no rounding to single precision of its own (a beam-dose result's float32 dose
        has one: compare the two within it)."""
        weights = self.weights if weights is None else np.asarray(weights, dtype=np.float64)
        return self.grid.array(self.matrix @ weights)


class BeamDose(NamedTuple):
    """A beam-dose result: ``dose`` indexed [ix, iy, iz], float32, the values as the file holds them."""
    beams: List[int]
    grid: DoseGrid
    dose: np.ndarray
    unit: str


def _read(path, what, room=0):
    """The whole of the file, read to its end, so that a named pipe serves as well as a file, into a
    bytearray after ``room`` free bytes, with no second copy of it."""
    try:
        with open(path, "rb", buffering=0) as file:
            # The size is a first guess only: a pipe has none, and a file may grow while it is read.
            data = bytearray(room + os.fstat(file.fileno()).st_size + 1)
            end = room
            while True:
                if end == len(data):
                    data += bytes(len(data))
                count = file.readinto(memoryview(data)[end:])
                if not count:
                    break
                end += count
            del data[end:]
            return data
    except OSError as error:
        raise ResultFileError(f"{path}: cannot be read: {what} ({error.strerror or error})") from error
    except ValueError as error:  # a NUL in the name, which no file name can hold
        raise ResultFileError(f"{path!r}: cannot be read: {what} (its name holds a NUL byte)") from error


def _varint(number):
    out = bytearray()
    while number > 0x7F:
        out.append(number & 0x7F | 0x80)
        number >>= 7
    out.append(number)
    return bytes(out)


# Room in front of a result's bytes for the tag and the length of the container's field that holds
# them: 1 byte and at most 10.
_ROOM = 11


def _read_message(message_class, path):
    """The message of a whole result file. It is parsed as the field of the container that holds one
    of each result, never on its own: at the top level of a message protobuf's C++ parser stops at a
    stray end-group tag and only warns, leaving what follows unread, while within a field that tag
    is an error like any other."""
    field = message_class.DESCRIPTOR.name
    data = _read(path, "the result", _ROOM)
    head = (_varint(contracts.ContractGenerator.DESCRIPTOR.fields_by_name[field].number << 3 | 2) +
            _varint(len(data) - _ROOM))
    start = _ROOM - len(head)
    data[start:_ROOM] = head
    try:
        return getattr(contracts.ContractGenerator.FromString(memoryview(data)[start:]), field)
    except DecodeError:
        raise ResultFileError(f"{path}: does not parse as a {field} message") from None


def _names_spots(identifications):
    """Whether a result's identification entries are those of a spot-dose result. The two dose messages
    number their fields alike, so that each parses as the other: a beam's entry (BeamIdentification)
    holds the beam number alone, a spot's (SpotIdentification) also its control point, spot index and
    intensity, which the program always sets. Parsed as a beam's entry, a spot's keeps those as
    unknown fields, which serialising gives back. A result with any entry that holds one of those
    is a spot-dose result. (The spot-dose file's name, Reference, is no mark: a beam result may hold
    one too.)"""
    return any(any(spot.HasField(name) for name in ("ControlPointIndex", "ScanSpotPositionIndex", "SpotIntensity"))
               for spot in (contracts.SpotIdentification.FromString(entry.SerializeToString())
                            for entry in identifications))


def _dose_grid(path, doses):
    if not doses.HasField("UniformPointGrid"):
        raise ResultFileError(f"{path}: holds no dose grid: not a result of a dose algorithm name")
    grid = doses.UniformPointGrid
    size = (grid.GridSize.X, grid.GridSize.Y, grid.GridSize.Z)
    if min(size) < 1:
        raise ResultFileError(f"{path}: the dose grid's size {size} is not a grid")
    stride = (grid.GridStride.X, grid.GridStride.Y, grid.GridStride.Z)
    if stride != (1, size[0], size[0] * size[1]):
        raise ResultFileError(f"{path}: the dose grid's stride {stride} is not (1, nx, nx * ny) of its size {size}")
    return DoseGrid((grid.FirstPoint.X, grid.FirstPoint.Y, grid.FirstPoint.Z),
                    (grid.GridSpacing.X, grid.GridSpacing.Y, grid.GridSpacing.Z), size)


def _zeros(path, grid):
    """The dose of a beam result that holds no values: a zero per voxel. Such a result is the
    program's own (no spot of the run handed over a dose) on a grid of any size, so the size is no
    fault; the zeros are reserved, not written (the pages are committed only as they are written to),
    and a grid whose zeros cannot be reserved at all is the reader's error, not numpy's."""
    try:
        return np.zeros(grid.voxel_count, dtype=np.float32)
    except (MemoryError, ValueError) as error:
        raise ResultFileError(f"{path}: holds no dose values, a zero dose for its dose grid of {grid.size} voxels "
                              f"({grid.voxel_count} in all), whose {grid.voxel_count * 4} bytes of zeros cannot be "
                              f"had here ({error})") from None


def _unit(message):
    return contracts.PrimaryDosimeterUnit.Name(message.PrimaryDosimeterUnit)


def read_spot_doses(result, doses=None):
    """Reads a spot-dose result: the message ``result`` (ProtonSpotDoses) and its spot-dose file
    ``doses`` (``result`` + ".bin" unless given). Checks the spot count, every record's spot against
    the result's ``SpotIdentifications`` entry of the same place, every voxel index against the grid
    and its record's other voxels, every dose (0 or more, finite), every terminator, and that nothing
    follows the last record; raises ResultFileError otherwise, also for a file that cannot be read and
    for a beam-dose result."""
    doses = f"{result}.bin" if doses is None else doses
    message = _read_message(contracts.ProtonSpotDoses, result)
    if message.SpotIdentifications and not _names_spots(message.SpotIdentifications):
        raise ResultFileError(f"{result}: is a beam-dose result (ProtonBeamDoses: one dose per voxel, no spot-dose "
                              f"file), not a spot-dose result: read it with read_beam_dose")
    grid = _dose_grid(result, message.RelativeSpotDoses)
    spots = [Spot(s.BeamNumber, s.ControlPointIndex, s.ScanSpotPositionIndex, s.SpotIntensity)
             for s in message.SpotIdentifications]
    # The records hold each weight rounded to single precision, which the program's validation keeps
    # finite; rounding one beyond it here would be numpy's overflow, not a fault the text names.
    weights = np.array([spot.weight for spot in spots], dtype=np.float64)
    with np.errstate(over="ignore", invalid="ignore"):
        rounded = weights.astype(np.float32)
    unheld = np.flatnonzero(~np.isfinite(rounded))
    if unheld.size:
        k = int(unheld[0])
        raise ResultFileError(f"{result}: SpotIdentifications entry {k} (beam {spots[k].beam}, control point "
                              f"{spots[k].control_point}, spot {spots[k].spot}) has the SpotIntensity "
                              f"{spots[k].weight!r}, which is no finite single-precision number: the program "
                              f"writes no such result")
    data = np.frombuffer(_read(doses, f"the spot-dose file of {result}"), dtype=np.uint8)
    size, voxels = len(data), grid.voxel_count
    if size < _INT32.size:
        raise ResultFileError(f"{doses}: cut short at byte {size}: the file ends before its 4-byte spot count")
    (count,) = _INT32.unpack_from(data, 0)
    if count != len(spots):
        raise ResultFileError(f"{doses}: holds {count} spots (the count at byte 0), but {result} names "
                              f"{len(spots)}: the two files are not one result")
    columns, entries, positions, pos = [], [], [], _INT32.size
    for k, spot in enumerate(spots):
        if pos + _RECORD_HEADER.size > size:
            raise ResultFileError(f"{doses}: cut short at byte {size}: record {k} of {count} starts at byte {pos} "
                                  f"and its {_RECORD_HEADER.size}-byte head ends at byte {pos + _RECORD_HEADER.size}")
        beam, control_point, index, weight, n = _RECORD_HEADER.unpack_from(data, pos)
        if (beam, control_point, index) != spot[:3]:
            raise ResultFileError(f"{doses}: record {k} at byte {pos} is beam {beam}, control point {control_point}, "
                                  f"spot {index}, but {result} names beam {spot.beam}, control point "
                                  f"{spot.control_point}, spot {spot.spot} there: the two files are not one result")
        if np.float32(weight) != rounded[k]:
            raise ResultFileError(f"{doses}: record {k} at byte {pos} has the spot weight {weight} at byte {pos + 12}, "
                                  f"but {result} gives its spot {spot.weight}: the two files are not one result")
        if n < 0:
            raise ResultFileError(f"{doses}: record {k} at byte {pos} gives {n} dose entries at byte {pos + 16}")
        end = pos + _RECORD_HEADER.size + _ENTRY.itemsize * n
        if end + _INT32.size > size:
            raise ResultFileError(f"{doses}: cut short at byte {size}: record {k} of {count} starts at byte {pos}, "
                                  f"holds {n} dose entries and ends at byte {end + _INT32.size}")
        (terminator,) = _INT32.unpack_from(data, end)
        if terminator != _TERMINATOR:
            raise ResultFileError(f"{doses}: record {k} at byte {pos} ends at byte {end} with {terminator}, "
                                  f"not with the terminator {_TERMINATOR}")
        entries.append(data[pos + _RECORD_HEADER.size:end].view(_ENTRY))
        columns.append(n)
        positions.append(pos)
        pos = end + _INT32.size
    if pos != size:
        raise ResultFileError(f"{doses}: {size - pos} bytes from byte {pos} follow the last of its {count} records")
    # The records are the matrix's columns in order: their entries make the CSC arrays as they stand,
    # with no triplets to sort; the voxels within a column are then sorted in place.
    rows = np.concatenate([record["voxel"] for record in entries] + [np.empty(0, dtype=np.int32)])
    doses_in_order = np.concatenate([record["dose"] for record in entries] + [np.empty(0, dtype=np.float32)])
    starts = np.concatenate(([0], np.cumsum(columns, dtype=np.int64)))

    def entry(i):  # the record of the i-th entry in file order, and the byte where that entry starts
        k = int(np.searchsorted(starts, i, side="right")) - 1
        return k, positions[k] + _RECORD_HEADER.size + _ENTRY.itemsize * (i - int(starts[k]))

    outside = np.flatnonzero((rows < 0) | (rows >= voxels))
    if outside.size:
        k, at = entry(int(outside[0]))
        raise ResultFileError(f"{doses}: record {k} at byte {positions[k]} names the voxel {rows[outside[0]]} at byte "
                              f"{at}, outside the dose grid of {voxels} voxels of {result}")
    # The program writes no dose below 0 and none that is not finite (-0 it may write). The two
    # reductions hold no copy of the doses; only a file that fails them is searched for the entry.
    if doses_in_order.size and not (doses_in_order.min() >= 0 and doses_in_order.max() < np.inf):
        i = int(np.flatnonzero(~(doses_in_order >= 0) | np.isinf(doses_in_order))[0])
        k, at = entry(i)
        value = doses_in_order[i]
        fault = "negative" if value < 0 and np.isfinite(value) else "not a finite number"
        raise ResultFileError(f"{doses}: record {k} at byte {positions[k]} gives the voxel {rows[i]} the dose "
                              f"{value} at byte {at + 4}, which is {fault}")
    index_type = np.int32 if max(len(rows), voxels) < 2 ** 31 else np.int64
    matrix = scipy.sparse.csc_matrix((doses_in_order, rows.astype(index_type, copy=False), starts.astype(index_type)),
                                     shape=(voxels, count))
    matrix.sort_indices()
    # A record names each voxel once: a repeat, which summing would hide, is a damaged file.
    indices = matrix.indices
    repeated = indices[1:] == indices[:-1]
    inner = starts[1:-1]
    repeated[inner[(inner > 0) & (inner < len(indices))] - 1] = False  # a column's first entry repeats nothing
    repeats = np.flatnonzero(repeated)
    if repeats.size:
        k = int(np.searchsorted(starts, int(repeats[0]), side="right")) - 1
        voxel = int(indices[repeats[0]])
        first, second = np.flatnonzero(entries[k]["voxel"] == voxel)[:2]
        at = positions[k] + _RECORD_HEADER.size
        raise ResultFileError(f"{doses}: record {k} at byte {positions[k]} names the voxel {voxel} twice, at bytes "
                              f"{at + _ENTRY.itemsize * first} and {at + _ENTRY.itemsize * second}")
    return SpotDoses(spots, grid, matrix, _unit(message))


def read_beam_dose(result):
    """Reads a beam-dose result (ProtonBeamDoses): the dose indexed [ix, iy, iz], float32 as the file
    holds it; all 0 where the result holds no values because no spot handed over a dose."""
    message = _read_message(contracts.ProtonBeamDoses, result)
    if _names_spots(message.BeamIdentifications):
        raise ResultFileError(f"{result}: is a spot-dose result (ProtonSpotDoses: {len(message.BeamIdentifications)} "
                              f"spots, their doses in the spot-dose file "
                              f"{message.RelativeBeamDoses.RelativeBeamDoseValues.Reference}), not a beam-dose result: "
                              f"read it with read_spot_doses")
    grid = _dose_grid(result, message.RelativeBeamDoses)
    values = message.RelativeBeamDoses.RelativeBeamDoseValues.Value
    if not message.RelativeBeamDoses.HasField("RelativeBeamDoseValues"):
        flat = _zeros(result, grid)
    elif len(values) != grid.voxel_count:
        raise ResultFileError(f"{result}: holds {len(values)} dose values for a dose grid of {grid.voxel_count} voxels")
    else:
        flat = np.fromiter(values, dtype=np.float32, count=len(values))
    return BeamDose([beam.BeamNumber for beam in message.BeamIdentifications], grid, grid.array(flat), _unit(message))
