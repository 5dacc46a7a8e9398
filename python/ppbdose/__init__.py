"""Reading the dose engine's results into numpy and scipy, the beam-model helpers of its documents,
and the runner of many calculations.

- ``ppbdose.contracts``: the request and result messages, generated from the contracts file;
- ``read_spot_doses``: a spot-dose result (``RESULT`` and ``RESULT.bin``) as spot identifications,
  the dose grid and the dose-influence matrix (voxels by spots, ``scipy.sparse``);
- ``read_beam_dose``: a beam-dose result as a numpy array shaped like the dose grid;
- ``ppbdose.moments``, ``ppbdose.physics``, ``ppbdose.in_air``: the functions that the beam-model and
  physics pages show;
- ``ppbdose.run_many`` and ``ppbdose.slurm``: the runner of many calculations and its Slurm job
  array, on Python's standard library alone.
"""

__all__ = ["BeamDose", "DoseGrid", "ResultFileError", "Spot", "SpotDoses", "read_beam_dose",
           "read_spot_doses"]


# The readers need numpy and scipy; the runner needs neither and must start at once. So the
# readers' names are looked up in their module only when first asked for.
def __getattr__(name):
    if name not in __all__:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from . import results
    value = getattr(results, name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__))
