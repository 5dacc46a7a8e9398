"""The readers of ppbdose against results that the program writes: the spot-dose matrix gives the
beam dose of the same request, its axes are the grid's, and a cut, damaged or foreign spot-dose
file, a missing one and a result of the other kind are refused with a text that names the file
(and the byte)."""
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import threading
import unittest
import warnings

import numpy as np

from ppbdose import ResultFileError, contracts, read_beam_dose, read_spot_doses

PROGRAM = os.environ["PPB_PROGRAM"]
BUILDER = os.environ["PPB_REQUEST_BUILDER"]
ALGORITHMS = {  # spot-dose name: beam-dose name of the same algorithm
    "ProtonPencilBeamAlgorithmAsSpotDose": "ProtonPencilBeamAlgorithmAsBeamDose",
    "ProtonPencilBeamAlignedAlgorithmAsSpotDose": "ProtonPencilBeamAlignedAlgorithmAsBeamDose",
}


def run(workdir, algorithm, request, result):
    completed = subprocess.run([PROGRAM, algorithm, workdir, request, result], capture_output=True, text=True,
                               env=dict(os.environ, OMP_NUM_THREADS="2"))
    if completed.returncode != 0:
        raise AssertionError(f"{algorithm} exited with {completed.returncode}: {completed.stdout}{completed.stderr}")
    return os.path.join(workdir, result)


class ProgramResults(unittest.TestCase):
    """One layer of 5 x 5 spots 10 mm apart, its Bragg peak 100 mm deep in the request builder's
    water box of 4 mm voxels, computed under the four dose names."""

    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp()
        subprocess.run([BUILDER, "dose", os.path.join(cls.workdir, "water.req"), "--voxel", "4", "--level", "0",
                        "--layers", "1", "--field-size", "40", "--spot-spacing", "10"],
                       check=True, stdout=subprocess.DEVNULL)
        cls.results = {name: run(cls.workdir, name, "water.req", f"{name}.pb")
                       for pair in ALGORITHMS.items() for name in pair}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.workdir)

    def scratch(self):
        folder = tempfile.mkdtemp(dir=self.workdir)
        return folder

    def copy_result(self, name="ProtonPencilBeamAlgorithmAsSpotDose"):
        """A copy of a result (the standard spot-dose result by default) and its spot-dose file, if it
        has one, in a folder of its own."""
        result = os.path.join(self.scratch(), "spots.pb")
        shutil.copy(self.results[name], result)
        if os.path.exists(self.results[name] + ".bin"):
            shutil.copy(self.results[name] + ".bin", result + ".bin")
        return result

    def test_the_spot_dose_matrix_times_the_spot_weights_is_the_beam_dose(self):
        for spot_name, beam_name in ALGORITHMS.items():
            with self.subTest(spot_name):
                spots = read_spot_doses(self.results[spot_name])
                beam = read_beam_dose(self.results[beam_name])
                self.assertEqual(spots.grid, beam.grid)
                self.assertEqual(spots.matrix.shape, (spots.grid.voxel_count, 25))
                self.assertEqual(beam.dose.shape, beam.grid.size)
                self.assertEqual(beam.dose.dtype, np.float32)
                weights = spots.weights
                self.assertTrue(np.all(weights > 0))
                product = spots.beam_dose(weights)
                # Double precision whatever the weights: no rounding of the sum to single precision.
                self.assertEqual(product.dtype, np.float64)
                self.assertEqual(spots.beam_dose(weights.astype(np.float32)).dtype, np.float64)
                # The beam dose sums the spots' doses before rounding to single precision, the
                # matrix holds each spot's dose rounded: they differ by a few roundings of the terms.
                bound = 4 * 2.0 ** -24 * spots.grid.array(abs(spots.matrix) @ weights) + 1e-30
                self.assertGreater(np.count_nonzero(beam.dose), 1000)
                worst = np.max(np.abs(product - beam.dose) / bound)
                self.assertLessEqual(worst, 1.0, f"the product misses the beam dose by {worst} times the rounding")
                np.testing.assert_array_equal(spots.grid.flat(beam.dose), beam.dose.ravel(order="F"))

    def test_arrays_are_indexed_x_y_z_as_the_grid_axes(self):
        request = contracts.ProtonPencilBeamDoseRequest.FromString(
            pathlib.Path(os.path.join(self.workdir, "water.req")).read_bytes())
        positions = {spot.ScanSpotPositionIndex: (spot.X, spot.Y)
                     for spot in request.IonRadiationSet.IonBeams[0].ControlPoints[0].ScanSpotPositions}
        spots = read_spot_doses(self.results["ProtonPencilBeamAlgorithmAsSpotDose"])
        x, y, z = spots.grid.axes()
        d = spots.grid.spacing[0]
        surface = spots.grid.first[1] - d / 2  # the beam travels along +y from the box's face
        for column, spot in enumerate(spots.spots):
            spot_x, spot_y = positions[spot.spot]
            if abs(spot_x) == abs(spot_y):
                continue  # a spot whose x and z could be swapped unnoticed
            dose = spots.grid.array(spots.matrix[:, column].toarray().ravel())
            ix, iy, iz = np.unravel_index(np.argmax(dose), dose.shape)
            with self.subTest(spot=spot.spot, x=spot_x, y=spot_y):
                self.assertLessEqual(abs(x[ix] - spot_x), d)
                self.assertLessEqual(abs(abs(z[iz]) - abs(spot_y)), d)  # spot y lies along DICOM z
                self.assertTrue(88 <= y[iy] - surface <= 106, f"peak {y[iy] - surface} mm deep")

    def test_a_cut_spot_dose_file_is_refused_where_it_ends(self):
        original = self.results["ProtonPencilBeamAlgorithmAsSpotDose"] + ".bin"
        size = os.path.getsize(original)
        first_record_end = 4 + 24 + 8 * int(np.frombuffer(pathlib.Path(original).read_bytes(), "<i4", 1, 20)[0])
        cases = {  # where the file is cut: what the text says after the file's name
            "in the count": (2, r"cut short at byte 2: the file ends before its 4-byte spot count"),
            "after the count": (4, r"cut short at byte 4: record 0 of 25 starts at byte 4 and its 20-byte head"),
            "in a record's head": (14, r"cut short at byte 14: record 0 of 25 starts at byte 4 and its 20-byte head"),
            "between records": (first_record_end, rf"cut short at byte {first_record_end}: record 1 of 25 starts "
                                                  rf"at byte {first_record_end} "),
            "in the entries": (first_record_end - 40, rf"cut short at byte {first_record_end - 40}: record 0 of 25 "
                                                      rf"starts at byte 4, holds \d+ dose entries and ends at byte "
                                                      rf"{first_record_end}"),
            "in the last terminator": (size - 1, rf"cut short at byte {size - 1}: record 24 of 25 starts at byte "
                                                 rf"\d+, holds \d+ dose entries and ends at byte {size}"),
        }
        for case, (length, text) in cases.items():
            with self.subTest(case):
                result = self.copy_result()
                with open(result + ".bin", "r+b") as file:
                    file.truncate(length)
                with self.assertRaisesRegex(ResultFileError, "^" + re.escape(result + ".bin: ") + text):
                    read_spot_doses(result)

    def test_a_broken_record_is_refused_at_its_byte(self):
        original = pathlib.Path(self.results["ProtonPencilBeamAlgorithmAsSpotDose"] + ".bin").read_bytes()
        n = int(np.frombuffer(original, "<i4", 1, 20)[0])
        terminator = 24 + 8 * n
        first_voxel = int(np.frombuffer(original, "<i4", 1, 24)[0])  # record 0's first entry: voxel, then dose
        last_dose = 24 + 8 * (n - 1) + 4
        cases = {  # bytes written at an offset: what the text says after the file's name
            "a terminator that is not -1": (terminator, np.int32(7),
                                            rf"record 0 at byte 4 ends at byte {terminator} with 7, not with the "
                                            rf"terminator -1"),
            "a negative number of entries": (20, np.int32(-3), r"record 0 at byte 4 gives -3 dose entries at byte 20"),
            "a voxel outside the grid": (32, np.int32(1 << 30),
                                         rf"record 0 at byte 4 names the voxel {1 << 30} at byte 32, outside the dose "
                                         rf"grid of \d+ voxels of "),
            # A bit flip that repeats a voxel, or turns a dose negative, gives a record that the
            # program never writes; summing the repeats would hide it.
            "a voxel named twice in a record": (32, np.int32(first_voxel),
                                                rf"record 0 at byte 4 names the voxel {first_voxel} twice, at bytes 24 "
                                                rf"and 32$"),
            "a negative dose": (last_dose, np.float32(-2.5),
                                rf"record 0 at byte 4 gives the voxel \d+ the dose -2.5 at byte {last_dose}, which is "
                                rf"negative$"),
            "a dose that is not a number": (28, np.float32("nan"),
                                            r"record 0 at byte 4 gives the voxel \d+ the dose nan at byte 28, which is "
                                            r"not a finite number$"),
            "an infinite dose": (28, np.float32("inf"),
                                 r"record 0 at byte 4 gives the voxel \d+ the dose inf at byte 28, which is not a "
                                 r"finite number$"),
        }
        for case, (offset, value, text) in cases.items():
            with self.subTest(case):
                result = self.copy_result()
                data = bytearray(original)
                data[offset:offset + 4] = value.tobytes()
                pathlib.Path(result + ".bin").write_bytes(bytes(data))
                with self.assertRaisesRegex(ResultFileError, "^" + re.escape(result + ".bin: ") + text):
                    read_spot_doses(result)
        with self.subTest("bytes after the last record"):
            result = self.copy_result()
            with open(result + ".bin", "ab") as file:
                file.write(b"\xff" * 6)
            with self.assertRaisesRegex(ResultFileError, "^" + re.escape(result + ".bin: ") +
                                        rf"6 bytes from byte {len(original)} follow the last of its 25 records$"):
                read_spot_doses(result)

    def test_a_result_and_a_spot_dose_file_that_do_not_belong_together_are_refused(self):
        single = os.path.join(self.scratch(), "single.req")
        subprocess.run([BUILDER, "dose", single, "--voxel", "4", "--level", "0", "--single-spot"],
                       check=True, stdout=subprocess.DEVNULL)
        other = run(os.path.dirname(single), "ProtonPencilBeamAlgorithmAsSpotDose", "single.req", "single.pb")
        result = self.copy_result()
        with self.assertRaisesRegex(ResultFileError, "^" + re.escape(f"{other}.bin: holds 1 spots (the count at byte "
                                                                     f"0), but {result} names 25: the two files are "
                                                                     f"not one result") + "$"):
            read_spot_doses(result, other + ".bin")

        def edited(change):  # the result with one spot identification changed, beside its own file
            result = self.copy_result()
            message = contracts.ProtonSpotDoses.FromString(pathlib.Path(result).read_bytes())
            change(message.SpotIdentifications[1])
            pathlib.Path(result).write_bytes(message.SerializeToString())
            return result

        result = edited(lambda spot: setattr(spot, "ScanSpotPositionIndex", 99))
        with self.assertRaisesRegex(ResultFileError, "^" + re.escape(result + ".bin: record 1 at byte ") +
                                    r"\d+ is beam \d+, control point \d+, spot \d+, but " + re.escape(result) +
                                    r" names beam \d+, control point \d+, spot 99 there: the two files are not one "
                                    r"result$"):
            read_spot_doses(result)
        result = edited(lambda spot: setattr(spot, "SpotIntensity", spot.SpotIntensity * 2))
        with self.assertRaisesRegex(ResultFileError, "^" + re.escape(result + ".bin: record 1 at byte ") +
                                    r"\d+ has the spot weight \S+ at byte \d+, but " + re.escape(result) +
                                    r" gives its spot \S+: the two files are not one result$"):
            read_spot_doses(result)

    def test_a_spot_intensity_beyond_single_precision_is_the_readers_error(self):
        for intensity in (1e300, -1e300, float("inf"), float("nan")):
            with self.subTest(intensity=intensity):
                result = self.copy_result()
                message = contracts.ProtonSpotDoses.FromString(pathlib.Path(result).read_bytes())
                message.SpotIdentifications[1].SpotIntensity = intensity
                pathlib.Path(result).write_bytes(message.SerializeToString())
                spot = message.SpotIdentifications[1]
                # Under -W error numpy's overflow warning would be raised in place of the reader's text.
                with warnings.catch_warnings():
                    warnings.simplefilter("error")
                    with self.assertRaisesRegex(ResultFileError, "^" + re.escape(
                            f"{result}: SpotIdentifications entry 1 (beam {spot.BeamNumber}, control point "
                            f"{spot.ControlPointIndex}, spot {spot.ScanSpotPositionIndex}) has the SpotIntensity "
                            f"{intensity!r}, which is no finite single-precision number: the program writes no such "
                            f"result")
                            + "$"):
                        read_spot_doses(result)

    def test_a_result_of_the_other_kind_is_named_as_such(self):
        for spot_name, beam_name in ALGORITHMS.items():
            with self.subTest(spot_name):
                beam_result, spot_result = self.results[beam_name], self.results[spot_name]
                with self.assertRaisesRegex(ResultFileError, "^" + re.escape(
                        f"{beam_result}: is a beam-dose result (ProtonBeamDoses: one dose per voxel, no spot-dose "
                        f"file), not a spot-dose result: read it with read_beam_dose") + "$"):
                    read_spot_doses(beam_result)
                with self.assertRaisesRegex(ResultFileError, "^" + re.escape(
                        f"{spot_result}: is a spot-dose result (ProtonSpotDoses: 25 spots, their doses in the "
                        f"spot-dose file {spot_name}.pb.bin), not a beam-dose result: read it with "
                        f"read_spot_doses") + "$"):
                    read_beam_dose(spot_result)

    def test_a_valid_beam_result_is_read_as_one_whatever_else_it_sets(self):
        # The program sets no Reference in a beam result, but the message has one; a beam result that
        # holds no values (no spot handed over a dose) lacks what marks the other kind too.
        original = pathlib.Path(self.results["ProtonPencilBeamAlgorithmAsBeamDose"]).read_bytes()
        dose = read_beam_dose(self.results["ProtonPencilBeamAlgorithmAsBeamDose"]).dose
        for case, reference in {"an empty Reference": "", "a Reference to a spot-dose file": "beam.pb.bin",
                                "no values": None}.items():
            with self.subTest(case):
                result = os.path.join(self.scratch(), "beam.pb")
                message = contracts.ProtonBeamDoses.FromString(original)
                if reference is None:
                    message.RelativeBeamDoses.ClearField("RelativeBeamDoseValues")
                else:
                    message.RelativeBeamDoses.RelativeBeamDoseValues.Reference = reference
                pathlib.Path(result).write_bytes(message.SerializeToString())
                np.testing.assert_array_equal(read_beam_dose(result).dose,
                                              dose if reference is not None else np.zeros_like(dose))
                with self.assertRaisesRegex(ResultFileError, "^" + re.escape(f"{result}: is a beam-dose result (")):
                    read_spot_doses(result)

    def test_a_missing_file_is_the_readers_error_naming_it(self):
        result = self.copy_result()
        os.remove(result + ".bin")
        with self.assertRaisesRegex(ResultFileError, "^" + re.escape(f"{result}.bin: cannot be read: the spot-dose "
                                                                     f"file of {result} (") + ".*No such file"):
            read_spot_doses(result)
        missing = os.path.join(self.scratch(), "missing.pb")
        for reader in (read_spot_doses, read_beam_dose):
            with self.subTest(reader.__name__):
                with self.assertRaisesRegex(ResultFileError, "^" + re.escape(f"{missing}: cannot be read: the result "
                                                                             f"(") + ".*No such file"):
                    reader(missing)
        # No file name holds a NUL byte: open's own ValueError would be no ResultFileError.
        named = os.path.join(self.scratch(), "a\0b.pb")
        for reader in (read_spot_doses, read_beam_dose):
            with self.subTest(reader.__name__, name="a NUL byte"):
                with self.assertRaisesRegex(ResultFileError, "^" + re.escape(
                        f"{named!r}: cannot be read: the result (its name holds a NUL byte)") + "$"):
                    reader(named)
        with self.assertRaisesRegex(ResultFileError, "^" + re.escape(
                f"{result + chr(0)!r}: cannot be read: the spot-dose file of {result} (its name holds a NUL byte)")
                                    + "$"):
            read_spot_doses(result, result + "\0")

    def test_results_are_read_through_named_pipes(self):
        # A pipe has no size to read up to: its bytes are read as they come, to its end.
        def through_pipe(path):
            pipe = os.path.join(self.scratch(), "pipe")
            os.mkfifo(pipe)
            data = pathlib.Path(path).read_bytes()
            threading.Thread(target=lambda: pathlib.Path(pipe).write_bytes(data), daemon=True).start()
            return pipe

        beam = self.results["ProtonPencilBeamAlgorithmAsBeamDose"]
        np.testing.assert_array_equal(read_beam_dose(through_pipe(beam)).dose, read_beam_dose(beam).dose)
        spots = self.results["ProtonPencilBeamAlgorithmAsSpotDose"]
        expected = read_spot_doses(spots).matrix
        self.assertEqual((read_spot_doses(spots, through_pipe(spots + ".bin")).matrix != expected).nnz, 0)

    def test_a_result_that_is_no_dose_result_is_refused(self):
        result = os.path.join(self.scratch(), "air.pb")
        pathlib.Path(result).write_bytes(b"\x0a\x03abc\xff")
        with self.assertRaisesRegex(ResultFileError, "^" + re.escape(result) + ": does not parse as a ProtonBeamDoses"):
            read_beam_dose(result)
        pathlib.Path(result).write_bytes(contracts.ProtonBeamDoses().SerializeToString())
        with self.assertRaisesRegex(ResultFileError, "^" + re.escape(result) + ": holds no dose grid"):
            read_beam_dose(result)

    def test_a_stray_end_group_tag_is_refused_with_what_follows_it(self):
        # At the top level protobuf's C++ parser stops at an end-group tag (0x0c: field 1) and only
        # warns, so that the bytes after it would go unread.
        for reader, name, message in ((read_beam_dose, "ProtonPencilBeamAlgorithmAsBeamDose", "ProtonBeamDoses"),
                                      (read_spot_doses, "ProtonPencilBeamAlgorithmAsSpotDose", "ProtonSpotDoses")):
            original = pathlib.Path(self.results[name]).read_bytes()
            for where, data in {"after the message": original + b"\x0c garbage",
                                "after its first field": original[:2] + b"\x0c" + original[2:]}.items():
                with self.subTest(reader.__name__, where=where):
                    result = self.copy_result(name)
                    pathlib.Path(result).write_bytes(data)
                    with warnings.catch_warnings():
                        warnings.simplefilter("error")
                        with self.assertRaisesRegex(ResultFileError, "^" + re.escape(
                                f"{result}: does not parse as a {message} message") + "$"):
                            reader(result)

    def test_a_beam_result_whose_zeros_no_memory_holds_is_the_readers_error(self):
        # A result that holds no values is a zero dose on its grid, of whatever size: the program writes
        # one when no spot handed over a dose. The zeros of these grids no address space holds.
        original = pathlib.Path(self.results["ProtonPencilBeamAlgorithmAsBeamDose"]).read_bytes()
        for size in ((2 ** 31 - 1, 1, 2 ** 31 - 1), (2 ** 31 - 1, 1, 2 ** 27)):
            with self.subTest(size=size):
                result = os.path.join(self.scratch(), "huge.pb")
                message = contracts.ProtonBeamDoses.FromString(original)
                message.RelativeBeamDoses.ClearField("RelativeBeamDoseValues")
                grid = message.RelativeBeamDoses.UniformPointGrid
                grid.GridSize.X, grid.GridSize.Y, grid.GridSize.Z = size
                grid.GridStride.X, grid.GridStride.Y, grid.GridStride.Z = 1, size[0], size[0] * size[1]
                pathlib.Path(result).write_bytes(message.SerializeToString())
                voxels = size[0] * size[1] * size[2]
                with self.assertRaisesRegex(ResultFileError, "^" + re.escape(
                        f"{result}: holds no dose values, a zero dose for its dose grid of {size} voxels ({voxels} in "
                        f"all), whose {4 * voxels} bytes of zeros cannot be had here (")):
                    read_beam_dose(result)


if __name__ == "__main__":
    unittest.main(verbosity=2)
