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
#include <memory>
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

    // The x indices of the first and the last voxel in outside air on a row of the matrix (its
    // y and z indices), first > last on a row without any, and the row's longest stretch without
    // outside air (the first of equals; the whole row when it holds none): for loops that ask
    // about many voxels of a row, so that they need not look at the matrix where the row holds no
    // outside air.
    struct OutsideAirAlongX {
        numerics::shape_int first;
        numerics::shape_int last;
        numerics::shape_int freeFirst;
        numerics::shape_int freeLast;
    };
    const OutsideAirAlongX& outsideAirAlongX(numerics::shape_int y, numerics::shape_int z) const
    {
        return (*m_outsideAirAlongX)[static_cast<std::size_t>(y + z * m_materialMatrix.grid().shape()[1])];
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
    // Per row of the matrix, y fastest; copies share it, as they share the matrix.
    std::shared_ptr<const std::vector<OutsideAirAlongX>> m_outsideAirAlongX;
};

}  // namespace radio_therapy
