#pragma once
// The voxel loops of both algorithms over several voxels of a row at once, in the vector
// registers of the machine (AVX2 or AVX-512, chosen at run time): the standard algorithm's
// deposition onto the dose grid and the aligned algorithm's resampling onto it. Each lane does the
// same IEEE operations in the same order as the plain loop (ProtonSpotPencilBeam.cpp,
// ProtonSpotPencilBeamAligned.cpp), nothing fused, and the loops' early exits are masks, so every
// voxel gets the same bits on every path.
//
// What the lanes read is copied into plain values here, so that the vector code sees no class of
// the engine and shares no inline function with the rest of the program: each instruction set's
// unit compiles its own copy of the kernels.
#include "dose_calculation/VoxelLoop.h"

#include <cstddef>
#include <cstdint>
#include <utility>

// Whether the vector units exist: only where the compiler targets x86-64, and only when the build
// keeps them (PPB_VECTOR_UNITS). Elsewhere the plain loop is the only one.
#if defined(PPB_VECTOR_UNITS) && defined(__x86_64__)
#define PPB_VOXEL_LANES 1
#else
#define PPB_VOXEL_LANES 0
#endif

namespace physics {
namespace material {
struct VoxelProperties;
}
}  // namespace physics

namespace dose_calculation {
namespace internal {

// A spline of order 1 on a uniform grid as numerics::SplineView reads it: 0 outside the grid's
// cell edges (widened by the membership tolerance), else the linear interpolation between
// coefficients c and c + 1 of the record of `stride` doubles at `component`.
struct LaneSpline {
    double min;       // cell edges of the grid
    double max;
    double spacing;
    double lastCell;  // the number of coefficients less 2
    const double* coefficients;
    std::int32_t stride;
};

// The drift of Fermi-Eyges moments: radiusSquare + (2 d) radiusTheta + (d d) thetaSquared.
struct LaneMoments {
    double radiusSquare;
    double radiusTheta;
    double thetaSquared;
};

// One subspot, for every row it reaches.
struct LaneSubspot {
    // Patient to subspot system: rows 0 to 2 of the homogeneous matrix, columns 0 to 3.
    double transform[3][4];
    double gridMinX;  // the dose grid's lower cell edge in x, and its spacing
    double spacing;
    double radiusSquared;  // of the deposition cylinder
    // The bound of the cut-off radius squared per bin of depth.
    const double* cutOffBounds;
    double cutOffFirst;
    double cutOffInverseWidth;
    double cutOffLastBin;
    LaneSpline idd;
    LaneSpline msVariance;
    LaneSpline haloSigmaSquared;
    LaneSpline haloWeight;
    LaneSpline rangeShifterSigmaScaling;
    LaneSpline rangeShifterWeight;
    LaneSpline residual;  // records of three doubles: ms, nuc, rsNuc; on the scattering variance's grid
    double definitionPlane;  // of the x moments, from which every record drifts
    LaneMoments x;
    LaneMoments y;
    LaneMoments nucX;
    LaneMoments nucY;
    double weight;
    const double* erfTable;  // numerics::FastErf::table()
    bool haloOnIddGrid;
    bool applyNuclearScatteringCorrection;
    bool hasHalo;
    bool hasRangeShifter;
};

// Outside air along one row (j, k) of the dose grid, as OutsideAirMap reads it: the material
// matrix, its offset per x index less firstX and of the row's y and z, LANE_OUTSIDE_MATRIX where
// beyond the matrix (which reads as water).
struct LaneAirRow {
    const physics::material::VoxelProperties* voxels;
    const std::ptrdiff_t* xPlaces;
    std::ptrdiff_t yz;
    std::int64_t firstX;
};

constexpr std::ptrdiff_t LANE_OUTSIDE_MATRIX = -1;
// A voxel of the matrix is 1 << LANE_VOXEL_SHIFT bytes, its material index an int32 at its start.
constexpr int LANE_VOXEL_SHIFT = 4;

// One row (j, k) of the dose grid and the voxels [begin, end) of it that the loop visits.
struct LaneRow {
    std::int64_t begin;  // x indices of the dose grid
    std::int64_t end;
    // The row's own part of each subspot coordinate: transform[r][1] y and transform[r][2] z of
    // the row's voxel centres.
    double yTerm[3];
    double zTerm[3];
    // The dose buffer and its marks, indexed by the x index less air.firstX.
    double* dose;
    unsigned char* touched;
    LaneAirRow air;
};

// The engine's constants as the lanes use them; ProtonSpotPencilBeam.cpp checks that they agree.
constexpr double LANE_MEMBERSHIP_TOLERANCE = 1e-10;  // numerics::MEMBERSHIP_TOLERANCE
constexpr double LANE_MS_CUTOFF = 3.0;               // msCutoff
constexpr double LANE_NUC_CUTOFF = 2.5;              // nucCutoff
constexpr double LANE_ERF_TABLE_SIZE = 140000.0;     // numerics::FastErf::TABLE_SIZE
constexpr double LANE_ERF_TABLE_RANGE = 4.0;         // numerics::FastErf::TABLE_RANGE
constexpr std::int32_t LANE_OUTSIDE_AIR_INDEX = 1;   // physics::material::MaterialPropertiesTable

// The dose of one subspot added to the voxels of one row.
using LaneRowFunction = void (*)(const LaneSubspot& subspot, const LaneRow& row);

// What the aligned algorithm's resampling reads of one spot: the aligned dose as its trilinear
// spline (numerics::Spline3DOrder1) reads it, and the spot's cone.
struct LaneResampling {
    // Patient to spot system: rows 0 to 2 of the homogeneous matrix, columns 0 to 3.
    double transform[3][4];
    double gridMinX;  // the dose grid's lower cell edge in x, and its spacing
    double spacing;
    // The aligned grid: its cell edges, spacing and last index per axis.
    double alignedMin[3];
    double alignedMax[3];
    double alignedSpacing;
    double lastIndex[3];
    // The cone radius squared per depth plane, and the number of planes.
    const double* cone;
    double planes;
    // The block of samples that the spline reads: its first sample, the grid index of that
    // sample, its extents less one (a lower corner lies below) and its strides, 1 along x, so
    // that the corners of a cell lie in pairs along x, the pairs at the offsets 0, y, z and
    // y + z. Offsets within the block fit 32 bits.
    const double* samples;
    double blockFirst[3];
    double lowerCornerEnd[3];
    double strides[3];
    std::int32_t pairs[4];
    // The spline's own value at a point of the spot system, for a lane whose lower corner the
    // block lacks (the grid's outer half cells).
    double (*faceValue)(const void* spline, double x, double y, double z);
    const void* spline;
};

// An entry of a spot's dose: linear index in the dose grid and value
// (numerics::SparseArray3D<double>::Entry).
using LaneEntry = std::pair<std::int64_t, double>;

// The most voxels that a voxel loop works on at once.
constexpr std::int64_t LANE_MAX_WIDTH = 8;

// One row (j, k) of the dose grid for the resampling, the voxels [begin, end) of it.
struct LaneResampleRow {
    std::int64_t begin;  // x indices of the dose grid
    std::int64_t end;
    double yTerm[3];  // as LaneRow's, of the spot system
    double zTerm[3];
    LaneAirRow air;
    bool mayHoldOutsideAir;  // false when no voxel of the row lies in outside air
    std::int64_t linearIndex;  // of the row's voxel at x index 0
    // Where the row's entries go, room for one per voxel and LANE_MAX_WIDTH more: the lanes
    // write all their entries at once, those of lanes that store nothing beyond the last one
    // written, to be overwritten.
    LaneEntry* entries;
};

// The entries of one row appended; returns the end of those written.
using LaneResampleFunction = LaneEntry* (*)(const LaneResampling& spot, const LaneResampleRow& row);

// What one component of a subspot adds to a cell (i, j) of a plane of the aligned dose:
// factor (gx[i] gy[j] + residual), the integrals indexed from the first deposited cell.
struct LaneDepositComponent {
    const double* gx;
    const double* gy;
    double residual;
    double factor;
};

// One plane of the aligned dose, from its first deposited cell on (x stride 1), and the
// components of a subspot on it: cell (i, j) inside the cone, x2[i] + y2[j] < coneRadiusSquared
// (the squared positions of its centre), gets the components added one after another, in their
// order: the bits of adding them plane by plane, component after component.
struct LaneDepositPlane {
    double* cells;
    std::int64_t rowStride;
    const double* x2;  // one per deposited cell of a row
    const double* y2;  // one per row
    std::int32_t columns;
    std::int32_t rows;
    double coneRadiusSquared;
    LaneDepositComponent components[3];
    int count;  // of components
};

using LaneDepositFunction = void (*)(const LaneDepositPlane& plane);

// Defined in the unit of each instruction set where PPB_VOXEL_LANES; call only on a machine that
// has it.
void depositRowAvx2(const LaneSubspot& subspot, const LaneRow& row);
void depositRowAvx512(const LaneSubspot& subspot, const LaneRow& row);
LaneEntry* resampleRowAvx2(const LaneResampling& spot, const LaneResampleRow& row);
LaneEntry* resampleRowAvx512(const LaneResampling& spot, const LaneResampleRow& row);
void depositPlaneAvx2(const LaneDepositPlane& plane);
void depositPlaneAvx512(const LaneDepositPlane& plane);

// The loops of the unit of a voxel loop's instruction set; none for the plain loop.
struct LaneUnit {
    LaneRowFunction depositRow = nullptr;
    LaneResampleFunction resampleRow = nullptr;
    LaneDepositFunction depositPlane = nullptr;
};

LaneUnit laneUnit(VoxelLoop voxelLoop);

}  // namespace internal
}  // namespace dose_calculation
