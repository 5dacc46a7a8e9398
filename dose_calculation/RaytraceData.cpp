/*
 * Builds one subspot's ray data, all in the constructor. It traces the subspot axis through the
 * patient and carries the subspot through the beam line to the point where the ray enters. It then
 * slows the subspot down along the ray and derives the depth-dose, scattering-width and nuclear
 * models from the ray's water-equivalent depths. Each early return leaves members empty, which is
 * what makes isValid false.
 */
#include "dose_calculation/RaytraceData.h"

#include "dose_calculation/BeamLineTransport.h"
#include "dose_calculation/MultipleScattering.h"
#include "dose_calculation/NuclearInteraction.h"
#include "dose_calculation/RayProperties.h"
#include "dose_calculation/ResampleIdd.h"

#include "diagnostics/Contract.h"

#include <boost/optional.hpp>

namespace dose_calculation {

RaytraceData::RaytraceData(const std::shared_ptr<const proton_spot_base::ProtonSubSpotData>& subspot,
                           const radio_therapy::PatientModel& patient, bool applyNuclearScatteringCorrection)
{
    const boost::optional<radio_therapy::MaterialRay> materialRay =
        patient.rayTrace(subspot->getSetupGeometry().subSpotAxisInPatientSystem());
    if (!materialRay)
        return;

    // The ray's interval begins where the axis enters the patient, so its minimum is the distance
    // beamLineTransport carries the subspot over.
    const double patientSurfaceIntersection = materialRay->interval().min();
    const physics::material::VoxelProperties air = patient.getOutsideAirMedium().voxelProperties();
    m_spotDataAtPatientSurface =
        beamLineTransport(subspot, patientSurfaceIntersection, patient.materialPropertiesTable(), air);

    const radio_therapy::IddCurve& curve = m_spotDataAtPatientSurface->getIddCurve();
    boost::optional<double> rangeShifterWaterEqThickness;
    boost::optional<double> rangeShifterAirGap;
    // Only a present range shifter contributes; beamLineTransport must already have written its
    // values, hence the check against the unset -1. Without one the ray starts at water-equivalent
    // depth 0 and the nuclear model receives no range-shifter values.
    if (radio_therapy::isPresent(m_spotDataAtPatientSurface->m_rangeShifter)) {
        Require(m_spotDataAtPatientSurface->m_rangeShifter->waterEqThickness() != -1);
        rangeShifterWaterEqThickness = m_spotDataAtPatientSurface->m_rangeShifter->waterEqThickness();
        rangeShifterAirGap = m_spotDataAtPatientSurface->m_rangeShifter->airGap();
    }

    const boost::optional<RayProperties> rayProperties =
        getPropertiesAlongRay(curve.getEffectiveEnergy(), *materialRay, rangeShifterWaterEqThickness.value_or(0.0));
    // A slow-down that leaves a stopping-power table is treated as a broken precondition, not as a
    // miss.
    Require(rayProperties.is_initialized()) << Note(rayProperties.is_initialized());
    // A ray that grazes the patient through a single cell gives no spline: the subspot puts no
    // dose, as if it missed.
    if (rayProperties->waterEquivalentDepths.size() < 2) {
        // Dropping the surface data too keeps isValid false, so callers treat the subspot like one
        // that missed.
        m_spotDataAtPatientSurface.reset();
        return;
    }

    const double braggDepth = curve.getBraggDepth();
    // The depth-dose and scattering splines are both sampled on the ray's water-equivalent depths,
    // one value per ray cell.
    m_iddSpline = std::make_shared<const numerics::Spline1D<double>>(
        resampleIdd(rayProperties->waterEquivalentDepths, m_spotDataAtPatientSurface->m_iddCurve, 1));
    m_gaussianMSWidthSpline = std::make_shared<const numerics::Spline1D<double>>(multipleScatteringSigmaSpline(
        rayProperties->energies, rayProperties->waterEquivalentDepths, *materialRay, braggDepth, 1));
    m_nuclear = std::make_shared<NuclearInteraction>(braggDepth, rayProperties->waterEquivalentDepths,
                                                     rangeShifterWaterEqThickness, rangeShifterAirGap, 1,
                                                     applyNuclearScatteringCorrection);
}

}  // namespace dose_calculation
