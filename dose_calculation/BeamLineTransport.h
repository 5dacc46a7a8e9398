#pragma once
#include "dose_calculation/RayProperties.h"
#include "dose_calculation/proton_spot_base/FermiEygesMoments.h"
#include "dose_calculation/proton_spot_base/ProtonSubSpotData.h"

#include "numerics/geometry/Line3D.h"
#include "physics/material/MaterialPropertiesTable.h"
#include "physics/material/VoxelProperties.h"
#include "radio_therapy/MaterialRay.h"

#include <boost/optional.hpp>

#include <memory>
#include <utility>

namespace dose_calculation {

// mm; the cells of a range-shifter slab are no longer than this.
constexpr double RANGE_SHIFTER_CELL_LENGTH = 5.0;

// mm; how far apart the definition planes of a transported subspot's moment records may lie.
constexpr double DEFINITION_PLANE_EPSILON = 1e-6;

// The line parameter at which the axis crosses the plane z = const of the gantry system; empty
// when the axis runs parallel to it.
boost::optional<double> planeIntersection(double z, const numerics::Line3D& axis);

// The moments after a drift over the signed distance (mm) without matter.
proton_spot_base::FermiEygesMoments transportFEMomentsInVacuum(const proton_spot_base::FermiEygesMoments& moments,
                                                               double distance);

// Both axes' moments carried over a homogeneous stretch of matter of the given length (mm): a
// drift plus the scattering of the sample, whose properties are those of the sample's cells.
std::pair<proton_spot_base::FermiEygesMoments, proton_spot_base::FermiEygesMoments> transportFEMomentsThroughMaterial(
    const proton_spot_base::FermiEygesMoments& x, const proton_spot_base::FermiEygesMoments& y, double braggPeakDepth,
    const radio_therapy::MaterialRay& sample, const RayProperties& properties, double length);

// The subspot carried from the phase-space plane of its moments through the air and an optional
// range shifter to the patient surface, the line parameter patientSurfaceIntersection of its
// axis. The new record's four moment records hold on that plane, measured along the subspot
// axis. The input record stays as it is, except that its range shifter receives the
// water-equivalent thickness and the air gap of this subspot's path.
std::shared_ptr<proton_spot_base::ProtonSubSpotData> beamLineTransport(
    const std::shared_ptr<const proton_spot_base::ProtonSubSpotData>& subspot, double patientSurfaceIntersection,
    const physics::material::MaterialPropertiesTable& materials, const physics::material::VoxelProperties& air);

}  // namespace dose_calculation
