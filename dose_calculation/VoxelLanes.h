#pragma once
// The standard algorithm's voxel loop over several voxels of a row at once, in the vector
// registers of the machine (AVX2 or AVX-512, chosen at run time). Each lane does the same IEEE
// operations in the same order as the plain loop of ProtonSpotPencilBeam.cpp, nothing fused, and
// the loop's early exits are masks, so every voxel gets the same bits on every path.
//
// What the lanes read is copied into plain values here, so that the vector code sees no class of
// the engine and shares no inline function with the rest of the program: each instruction set's
// unit compiles its own copy of the kernel.
#include <cstddef>
#include <cstdint>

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

// One row (j, k) of the dose grid and the voxels [begin, end) of it that the loop visits.
struct LaneRow {
    std::int64_t begin;  // x indices of the dose grid
    std::int64_t end;
    // The row's own part of each subspot coordinate: transform[r][1] y and transform[r][2] z of
    // the row's voxel centres.
    double yTerm[3];
    double zTerm[3];
    // The dose buffer and its marks, indexed by the x index less firstX.
    double* dose;
    unsigned char* touched;
    std::int64_t firstX;
    // Outside air: the material matrix, its offset per x index less firstX and of the row's y
    // and z, OUTSIDE where beyond the matrix (which reads as water).
    const physics::material::VoxelProperties* voxels;
    const std::ptrdiff_t* xPlaces;
    std::ptrdiff_t yz;
};

constexpr std::ptrdiff_t LANE_OUTSIDE_MATRIX = -1;

// The engine's constants as the lanes use them; ProtonSpotPencilBeam.cpp checks that they agree.
constexpr double LANE_MEMBERSHIP_TOLERANCE = 1e-10;  // numerics::MEMBERSHIP_TOLERANCE
constexpr double LANE_MS_CUTOFF = 3.0;               // msCutoff
constexpr double LANE_NUC_CUTOFF = 2.5;              // nucCutoff
constexpr double LANE_ERF_TABLE_SIZE = 140000.0;     // numerics::FastErf::TABLE_SIZE
constexpr double LANE_ERF_TABLE_RANGE = 4.0;         // numerics::FastErf::TABLE_RANGE
constexpr std::int32_t LANE_OUTSIDE_AIR_INDEX = 1;   // physics::material::MaterialPropertiesTable

// The dose of one subspot added to the voxels of one row.
using LaneRowFunction = void (*)(const LaneSubspot& subspot, const LaneRow& row);

// Defined in the unit of each instruction set where PPB_VOXEL_LANES; call only on a machine that
// has it.
void depositRowAvx2(const LaneSubspot& subspot, const LaneRow& row);
void depositRowAvx512(const LaneSubspot& subspot, const LaneRow& row);

}  // namespace internal
}  // namespace dose_calculation
