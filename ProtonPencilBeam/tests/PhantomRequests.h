#pragma once
// Requests of every kind over the sample data set on two small phantoms, for running the
// calculations for real: a water box, and the same box with a bone slab across the beam and a
// lung block behind it on one side.
//
// The box: 31 x 100 x 31 voxels of 2 mm (DICOM x, y, z), the first voxel centre at (-30, -99,
// -30), so that the isocentre at the origin lies on a voxel centre. Gantry 0 and couch 0: the
// beam runs along DICOM +y and enters at the face y = -100; a spot's x runs along DICOM x. A dose
// request may take a water box of another size instead, centred on the isocentre as well.
#include "SampleDoseRequests.h"

#include "physics/material/MaterialPropertiesTableBuilder.h"
#include "physics/material/Materials_Data.h"

#include <memory>
#include <vector>

namespace phantom {

// A box of nx x ny x nz voxels (DICOM x, y, z) of one size, centred on the origin.
struct Box {
    int nx, ny, nz;
    double voxel;
    // The voxel centre nearest to the lower face of an axis of n voxels.
    constexpr double first(int n) const { return -0.5 * (n - 1) * voxel; }
};

constexpr double VOXEL = 2.0;
constexpr int NX = 31;
constexpr int NY = 100;
constexpr int NZ = 31;
constexpr Box PHANTOM{NX, NY, NZ, VOXEL};
constexpr double FIRST_X = PHANTOM.first(NX);
constexpr double FIRST_Y = PHANTOM.first(NY);
constexpr double FIRST_Z = PHANTOM.first(NZ);
// The DICOM y of the face where the beam enters; a depth is measured from it along +y.
constexpr double SURFACE_Y = FIRST_Y - VOXEL / 2;

enum class Kind { Water, Heterogeneous };

// g/cm3; the sample density lookup takes them for Water, CorticalBone and Lung.
constexpr double WATER_DENSITY = 1.0;
constexpr double BONE_DENSITY = 1.85;
constexpr double LUNG_DENSITY = 0.3;

// The inserts of the heterogeneous phantom: a voxel belongs to one when its centre lies inside.
// The bone slab spans the whole box at depths 20 to 30 mm; the lung block fills depths 40 to
// 80 mm for x > 0 only, so that a spot at negative x crosses bone alone and one at positive x bone
// and lung.
struct Insert {
    double depthFrom, depthTo, xFrom, density;
};
constexpr Insert BONE_SLAB{20.0, 30.0, -1e9, BONE_DENSITY};
constexpr Insert LUNG_BLOCK{40.0, 80.0, 0.0, LUNG_DENSITY};

inline void fillGrid(contract::UniformPointGrid* grid, const Box& box = PHANTOM)
{
    setTriplet(grid->mutable_firstpoint(), box.first(box.nx), box.first(box.ny), box.first(box.nz));
    setTriplet(grid->mutable_gridsize(), box.nx, box.ny, box.nz);
    setTriplet(grid->mutable_gridspacing(), box.voxel, box.voxel, box.voxel);
    setTriplet(grid->mutable_gridstride(), 1, box.nx, box.nx * box.ny);
}

// The densities z fastest, then y, then x, as a request carries them. The inserts lie at their
// depths below the box's face at the lowest y.
inline void fillPatient(contract::PatientMaterialModel* patient, Kind kind, const RequestFiles& files,
                        const Box& box = PHANTOM)
{
    patient->mutable_materialtable()->set_densitytomaterialreference(files.densityToMaterial);
    auto* discrete = patient->mutable_discretepatientmaterialmodel();
    fillGrid(discrete->mutable_uniformpointgrid(), box);
    auto* values = discrete->mutable_continuousmediaindices()->mutable_value();
    values->Clear();
    values->Reserve(box.nx * box.ny * box.nz);
    for (int ix = 0; ix < box.nx; ++ix) {
        const double x = box.first(box.nx) + ix * box.voxel;
        for (int iy = 0; iy < box.ny; ++iy) {
            const double depth = (iy + 0.5) * box.voxel;
            for (int iz = 0; iz < box.nz; ++iz) {
                double density = WATER_DENSITY;
                for (const Insert& insert : {BONE_SLAB, LUNG_BLOCK}) {
                    if (kind == Kind::Heterogeneous && depth > insert.depthFrom && depth < insert.depthTo &&
                        x > insert.xFrom)
                        density = insert.density;
                }
                values->AddAlreadyReserved(static_cast<float>(density));
            }
        }
    }
    discrete->set_interpolationrule(contract::NearestNeighbourInterpolation);
}

// One control point: its index, nominal energy and whether it goes through the machine's range
// shifter "RS1" (40 mm of PMMA, ValidRequests.h).
struct Layer {
    int controlPointIndex;
    double energy;
    bool rangeShifter;
};

// Spots at these x (mm, isocentre plane), y = 0; the spot index is the place in the list, the
// spot intensity 0.5 + the place / 4. A spot beyond 31 mm misses the box.
inline void fillLayers(contract::IonBeam* beam, const std::vector<Layer>& layers, const std::vector<double>& spotXs)
{
    const contract::ControlPoint prototype = beam->controlpoints(0);
    beam->clear_controlpoints();
    for (const Layer& layer : layers) {
        contract::ControlPoint* controlPoint = beam->add_controlpoints();
        *controlPoint = prototype;
        controlPoint->set_controlpointindex(layer.controlPointIndex);
        controlPoint->set_nominalbeamenergy(layer.energy);
        controlPoint->set_gantryangle(0.0);
        if (!layer.rangeShifter)
            controlPoint->clear_rangeshifterid();
        controlPoint->clear_scanspotpositions();
        for (std::size_t s = 0; s < spotXs.size(); ++s) {
            contract::ScanSpotPosition* spot = controlPoint->add_scanspotpositions();
            *spot = prototype.scanspotpositions(0);
            spot->set_scanspotpositionindex(static_cast<int>(s));
            spot->set_x(spotXs[s]);
            spot->set_y(0.0);
            spot->set_spotintensity(0.5 + 0.25 * static_cast<double>(s));
        }
    }
}

// A dose request on the box's own grid.
inline contract::ProtonPencilBeamDoseRequest doseRequest(Kind kind, const std::vector<Layer>& layers,
                                                         const std::vector<double>& spotXs, int level,
                                                         const Box& box = PHANTOM)
{
    const RequestFiles files = sampleDataFiles();
    auto request = validPencilBeamRequest(files);
    request.mutable_protonpencilbeamsettings()->mutable_spotdecomposition()->mutable_manualprecision()->set_value(
        level);
    fillPatient(request.mutable_patientmaterialmodel(), kind, files, box);
    fillLayers(request.mutable_ionradiationset()->mutable_ionbeams(0), layers, spotXs);
    request.mutable_dosegrid()->Clear();
    request.mutable_dosegrid()->set_samegridaspatientmaterialmodel(true);
    return request;
}

// The tail point lies offsets[i] mm of water beyond the peaks of control point i.
inline contract::BraggPeakPositionForEnergyRequest braggPeakRequest(Kind kind, const std::vector<Layer>& layers,
                                                                    const std::vector<double>& spotXs,
                                                                    const std::vector<double>& offsets)
{
    const RequestFiles files = sampleDataFiles();
    auto request = validBraggPeakRequest(files);
    fillPatient(request.mutable_patientmaterialmodel(), kind, files);
    fillLayers(request.mutable_ionbeam(), layers, spotXs);
    request.clear_offsetfrompeak();
    for (const double offset : offsets)
        request.add_offsetfrompeak(offset);
    return request;
}

// The Bragg peaks wanted at these DICOM points.
inline contract::EnergyForBraggPeakPositionRequest energyRequest(Kind kind,
                                                                 const std::vector<numerics::Point3D>& points)
{
    const RequestFiles files = sampleDataFiles();
    auto request = validEnergyRequest(files);
    fillPatient(request.mutable_patientmaterialmodel(), kind, files);
    request.mutable_ionbeam()->mutable_controlpoints(0)->set_gantryangle(0.0);
    request.clear_braggpeakpositions();
    for (const numerics::Point3D& point : points)
        setTriplet(request.add_braggpeakpositions(), point.x(), point.y(), point.z());
    return request;
}

// The sample data as the engine reads it.
inline const physics::material::MaterialPropertiesTable& sampleMaterials()
{
    static const auto table = physics::material::MaterialPropertiesTableBuilder::createFromFile(
        sampleDataFiles().materialDataLocation, Materials_Data::MATERIAL_LIST_FILE_NAME);
    return table;
}

}  // namespace phantom
