"""Reading the dose engine's results into numpy and scipy, and the beam-model helpers of its documents.

- ``ppbdose.contracts``: the request and result messages, generated from the contracts file;
- ``read_spot_doses``: a spot-dose result (``RESULT`` and ``RESULT.bin``) as spot identifications,
  the dose grid and the dose-influence matrix (voxels by spots, ``scipy.sparse``);
- ``read_beam_dose``: a beam-dose result as a numpy array shaped like the dose grid;
- ``ppbdose.moments``, ``ppbdose.physics``, ``ppbdose.in_air``: the functions that the beam-model and
  physics pages show.
"""
from .results import (BeamDose, DoseGrid, ResultFileError, Spot, SpotDoses, read_beam_dose,
                      read_spot_doses)

__all__ = ["BeamDose", "DoseGrid", "ResultFileError", "Spot", "SpotDoses", "read_beam_dose",
           "read_spot_doses"]
