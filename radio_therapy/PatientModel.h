#pragma once
#include "radio_therapy/MaterialRay.h"

#include "numerics/function/SampledFunction1D.h"
#include "numerics/function/SampledFunction3D.h"
#include "numerics/geometry/Interval1D.h"
#include "numerics/geometry/Line3D.h"
#include "numerics/geometry/Point3D.h"
#include "numerics/geometry/UniformGrid1D.h"
#include "physics/material/MaterialPropertiesTable.h"
#include "physics/material/Medium.h"
#include "physics/material/VoxelProperties.h"

#include <boost/optional.hpp>

#include <cstddef>
#include <tuple>
#include <vector>

namespace constants {

// mm; finer material matrices are refused.
constexpr double LOWEST_ALLOWED_MATERIAL_MATRIX_SPACING = 0.01;

}  // namespace constants

namespace numerics {

// True when inner lies within outer; no tolerance, unlike interval membership.
bool encloses(const Interval1D& outer, const Interval1D& inner);

}  // namespace numerics

namespace radio_therapy {

// The patient as the engine sees it: material index and mass density per voxel (IEC patient
// system) with the material table the indices refer to. Immutable; read by many threads.
class PatientModel {
public:
    using MaterialMatrix = numerics::SampledFunction3D<physics::material::VoxelProperties>;
    using VoxelSamples = numerics::SampledFunction1D<physics::material::VoxelProperties>;
    // entry and exit distance along the ray (mm), index of the first and last patient sample
    using PatientInterval = std::tuple<double, double, int, int>;

    PatientModel(MaterialMatrix materialMatrix, physics::material::MaterialPropertiesTable table);

    const physics::material::MaterialPropertiesTable& materialPropertiesTable() const { return m_table; }
    const MaterialMatrix& materialMatrix() const { return m_materialMatrix; }
    physics::material::Medium getOutsideAirMedium() const { return m_table.getOutsideAirMedium(); }

    // A point outside the matrix reads as water, so it is not outside air.
    bool isOutsideAir(const numerics::Point3D& point) const;

    // x indices [first, last] of a row of the material matrix; empty when first > last.
    struct RowStretch {
        numerics::shape_int first;
        numerics::shape_int last;
    };
    // The longest stretch of the row of voxels (., j, k) of the material matrix that holds no
    // outside air (the first of equals), so that a voxel loop need not look up the voxels of a
    // row that lie within it.
    const RowStretch& airFreeStretch(numerics::shape_int j, numerics::shape_int k) const
    {
        return m_airFreeStretches[static_cast<std::size_t>(j + m_materialMatrix.grid().shape()[1] * k)];
    }

    // The materials along the ray from where the patient begins to where it ends (the first and
    // last samples that are not outside air); empty when the ray misses the patient.
    boost::optional<MaterialRay> rayTrace(const numerics::Line3D& ray) const;

    // Eight samples per voxel spacing over the interval of ray parameters; empty when the
    // interval is too short for one.
    static boost::optional<numerics::UniformGrid1D> raytraceOversampling(const numerics::Interval1D& interval,
                                                                         double patientSpacing);

    // The stretch of samples between the first and the last that are not outside air.
    static boost::optional<PatientInterval> findPatientInterval(const VoxelSamples& samples);

private:
    physics::material::MaterialPropertiesTable m_table;
    MaterialMatrix m_materialMatrix;
    std::vector<RowStretch> m_airFreeStretches;  // per row j + ny k
};

}  // namespace radio_therapy
