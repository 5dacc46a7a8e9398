"""The request and result messages of HalvornContracts.proto, as protoc generated them at build time.

Every message of the contracts file is a class of this module: read a result with
``contracts.ProtonBeamDoses.FromString(open(path, "rb").read())`` and write a request with
``request.SerializeToString()``.
"""
from .HalvornContracts_pb2 import *  # noqa: F401,F403 (the generated module defines one class per message)
from .HalvornContracts_pb2 import DESCRIPTOR  # noqa: F401
