// Protobuf's headers come before the contract checks that the sample data's headers bring in.
#include "ProtonPencilBeam/ContractMessages.h"

#include "tools/fuzz/RequestEdits.h"

#include "tools/fuzz/FuzzCaps.h"
#include "tools/fuzz/RequestFuzzing.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>

namespace request_edits {
namespace {

using example_requests::HIGHEST_ENERGY;
using example_requests::LOWEST_ENERGY;
using Machines = google::protobuf::RepeatedPtrField<contract::ProtonTreatmentMachine>;

// The operations of the scripts. Each request kind takes those that touch its fields, in the
// order of operationsOf; an operation byte picks among them.
enum class Edit : std::uint8_t {
    // The enumerators' own order picks nothing. A script's operation byte indexes the vector that
    // operationsOf builds for its request kind.
    PatientShape,        // new extents, the densities resampled, the centre kept
    PatientSpacing,      // new voxel size, the centre kept
    PatientOrigin,       // the grid moved
    PatientFill,         // one density throughout: water, air, vacuum, lung, bone, metal...
    PatientBlock,        // one density in a box of voxels
    DoseGrid,            // a grid of its own: extents, spacing, offset from the patient; or the patient's
    GantryAngle,
    CouchAngle,
    Isocentre,
    Energy,
    SwitchMachine,       // the beam onto the other treatment machine, its energies mapped into its span
    NuclearHalo,         // the nuclear-scattering correction on or off
    DecompositionLevel,
    RangeShifter,        // thickness, position, material of a range shifter, or a second one
    RangeShifterUse,     // a control point with or without a range shifter
    MachineGeometry,     // focus and source distances
    SpotPosition,
    SpotAtPatientEdge,   // a spot aimed at an edge of the patient, a hair inside or outside
    SpotMoments,         // from a beam model: sigma, divergence and correlation at the isocentre, a plane
    SpotMomentField,     // one of the four moments
    SpotIntensity,       // realistic weights, 0, negative ones and extreme magnitudes
    AddSpot,
    RemoveSpot,
    AddControlPoint,
    RemoveControlPoint,
    Numbering,           // beam number, control point or spot index: duplicates, negative, extreme
    OffsetFromPeak,
    PointNearSurface,    // a Bragg-peak point on a face of the patient, or a hair inside or outside
    PointInside,
    PointAnywhere,
    AddPoint,
    RemovePoint,
    AirEnergy,
    AirDistance,
    AddAirEnergy,
    RemoveAirEnergy,
    AddAirDistance,
    RemoveAirDistance,
};

// The operations of a request kind, in the order the operation byte picks them.
template <typename Request>
const std::vector<Edit>& operationsOf();

// More edits than this in one script are left unread: the request has long lost its shape.
constexpr int MAXIMUM_EDITS = 32;

// The example requests' voxel sizes (mm): the finest whose box the caps take is 12 mm.
constexpr double EXAMPLE_VOXELS[] = {12.0, 16.0, 20.0, 30.0};

// The values of a script, read from its front. Past the end every byte reads as 0.
class EditReader {
public:
    // The reader only points at the script bytes, so they must outlive it.
    EditReader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    bool atEnd() const { return m_at >= m_size; }
    // Past the end, byte() returns 0 without advancing. A short script therefore still runs its
    // last edit to completion, with zeros for the missing values.
    std::uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    // 0 to 1 in steps of 1/65535.
    double fraction()
    {
        // The high byte is read in its own statement, so the order of the two reads is fixed.
        // Inside one expression the two byte() calls could run in either order. For example, bytes
        // 0x80 0x00 give 32768 / 65535, about 0.500008.
        const unsigned high = byte();
        return (high << 8 | byte()) / 65535.0;
    }
    // The map is linear: a fraction of 0.5 between 0.5 and 20 gives 10.25.
    double between(double low, double high) { return low + fraction() * (high - low); }
    // Below count, which is above 0.
    int index(int count) { return byte() % count; }
    template <typename T>
    T pick(std::initializer_list<T> values)
    {
        // An index of byte % size favours the first values when 256 is not a multiple of the size.
        // With 12 values, 256 = 21 × 12 + 4, so the first four each come from 22 bytes and the
        // rest from 21.
        return values.begin()[index(static_cast<int>(values.size()))];
    }
    // Any finite double; in place of an infinity or a NaN, the fallback. Infinities and NaNs are
    // for the byte-level inputs: validation refuses them, and a structured input that carries one
    // would pass it on to every input mutated from it.
    double anyFiniteDouble(double fallback)
    {
        // Eight bytes, the first one highest, make the bit pattern. Past the end of the script
        // they are all zero.
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i)
            bits = bits << 8 | byte();
        double value;
        // memcpy reinterprets the 64 bits as a double without breaking aliasing rules.
        std::memcpy(&value, &bits, sizeof value);
        return std::isfinite(value) ? value : fallback;
    }
    // +-10^-k, k from 1 to 12.
    double hair()
    {
        const std::uint8_t b = byte();
        // b >> 1 runs from 0 to 127; % 12 turns that into exponents -1 to -12. The low bit gives
        // the sign. For example, b = 5 gives 10^-3, and since 5 is odd the result is -0.001.
        const double size = std::pow(10.0, -1.0 - (b >> 1) % 12);
        return (b & 1) ? -size : size;
    }
    // A new value for a field that holds current: mostly one of the realistic span low to high,
    // otherwise a hair beside the current value, one of the special values, a multiple of the
    // current value or, rarely, any finite double.
    double number(double current, double low, double high, std::initializer_list<double> specials)
    {
        // Out of 32 selector values, 18 take the realistic span, 4 a hair beside the current value
        // and 4 a special. Five take a multiple, and only 31 takes any finite double.
        const int selector = byte() % 32;
        if (selector < 18)
            return between(low, high);
        if (selector < 22)
            return current + hair();
        if (selector < 26)
            return pick(specials);
        if (selector < 31) {
            // A multiple can overflow, for example 1e306 × 1e3. The current value then stands in
            // place of the infinity.
            const double multiple = current * pick({-1.0, 0.0, 0.5, 2.0, 10.0, 1e3});
            return std::isfinite(multiple) ? multiple : current;
        }
        return anyFiniteDouble(current);
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    // m_at rises only while it is below m_size, so it never passes m_size.
    std::size_t m_at = 0;
};

// Which of count elements an edit touches: the one at index, or every one (index == count).
struct Target {
    // An index equal to count means every element.
    int index;
    int count;
    // With count 0, includes is true for any i, but the loops that use a Target run over no
    // elements then.
    bool includes(int i) const { return index == count || index == i; }
};

Target target(EditReader& reader, int count)
{
    // The index is drawn below count + 1, so the extra value selects all elements. For count 3,
    // bytes give 0 to 3, and 3 means all three. With count 0 no byte is consumed.
    return {count > 0 ? reader.index(count + 1) : 0, count};
}

// The parts of a request that edits touch; those the request kind lacks are null.
struct RequestParts {
    // editedRequest fills only the parts its kind has. An edit is listed for a kind only when the
    // parts it dereferences are set there.
    contract::PatientMaterialModel* patient = nullptr;
    contract::DoseGrid* doseGrid = nullptr;
    contract::ProtonPencilBeamSettings* settings = nullptr;
    Machines* machines = nullptr;
    contract::IonBeam* beam = nullptr;
    google::protobuf::RepeatedField<double>* offsets = nullptr;
    google::protobuf::RepeatedPtrField<contract::Point>* points = nullptr;
    contract::AirScatteringRequest* air = nullptr;
    // This caps the spots across all control points for AddSpot and AddControlPoint. It stays 0
    // for the kinds without spot additions.
    int maximumSpots = 0;
};

// ---- Grids and the patient ----

double coordinate(const contract::Point& point, int axis)
{
    // Axis 0 is x and 1 is y; any other axis is z.
    return axis == 0 ? point.x() : axis == 1 ? point.y() : point.z();
}

void setCoordinate(contract::Point& point, int axis, double value)
{
    if (axis == 0)
        point.set_x(value);
    else if (axis == 1)
        point.set_y(value);
    else
        point.set_z(value);
}

int extent(const contract::UniformPointGrid& grid, int axis)
{
    const auto& size = grid.gridsize();
    // A grid size of zero or below counts as one cell, so products and modulos over extents never
    // see zero.
    return std::max(1, axis == 0 ? size.x() : axis == 1 ? size.y() : size.z());
}

// The grid's cell-edge box along an axis, DICOM.
double lowEdge(const contract::UniformPointGrid& grid, int axis)
{
    // Only the x spacing is read for every axis; setSpacing writes one value to all three.
    // Example: first point 0 and spacing 2 give a low edge of -1.
    return coordinate(grid.firstpoint(), axis) - 0.5 * grid.gridspacing().x();
}

double highEdge(const contract::UniformPointGrid& grid, int axis)
{
    // With first point 0, extent 3 and spacing 2, the high edge is 0 + 2.5 × 2 = 5. The box is
    // thus -1 to 5, three cells wide.
    return coordinate(grid.firstpoint(), axis) + (extent(grid, axis) - 0.5) * grid.gridspacing().x();
}

void setShape(contract::UniformPointGrid& grid, const int (&n)[3])
{
    // Strides put z fastest. A 4 × 5 × 6 grid gets strides 30, 6 and 1.
    grid.mutable_gridsize()->set_x(n[0]);
    grid.mutable_gridsize()->set_y(n[1]);
    grid.mutable_gridsize()->set_z(n[2]);
    grid.mutable_gridstride()->set_x(n[1] * n[2]);
    grid.mutable_gridstride()->set_y(n[2]);
    grid.mutable_gridstride()->set_z(1);
}

void setSpacing(contract::UniformPointGrid& grid, double spacing)
{
    grid.mutable_gridspacing()->set_x(spacing);
    grid.mutable_gridspacing()->set_y(spacing);
    grid.mutable_gridspacing()->set_z(spacing);
}

// Extents of a grid: mostly small ones, where a ray crosses few cells.
int dimension(EditReader& reader)
{
    const std::uint8_t b = reader.byte();
    // Bytes below 128 pick from SMALL; since 128 = 10 × 12 + 8, the first eight sizes come
    // slightly more often. Other bytes give 1 to 40.
    if (b < 128) {
        static constexpr int SMALL[] = {1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 17, 20};
        return SMALL[b % 12];
    }
    return 1 + b % 40;
}

void threeDimensions(EditReader& reader, int (&n)[3])
{
    for (int& value : n)
        value = dimension(reader);
    // Each pass cuts the largest extent by a quarter, rounded up, until the product fits the voxel
    // cap. For example, 40, 40, 40 goes through 30, 40, 40 and later 22, 22, 22, and ends at 16,
    // 22, 22, which is 7744 voxels.
    while (double(n[0]) * n[1] * n[2] > request_fuzzing::MAXIMUM_VOXELS) {
        int& largest = *std::max_element(std::begin(n), std::end(n));
        // (largest + 3) / 4 is at least 1 for any positive extent, so each pass shrinks something
        // and the loop ends.
        largest -= (largest + 3) / 4;
    }
}

// Mass densities, g/cm3: water, air, vacuum, lung, bone, soft tissue, fat, dense bone, steel, a
// trace of matter, something denser than any tissue. Negative and undefined densities are the
// byte-level inputs' to try.
float density(EditReader& reader)
{
    static constexpr float DENSITIES[] = {1.0f, 0.0012f, 0.0f, 0.3f, 1.85f, 1.05f, 0.92f, 2.3f, 7.9f, 1e-6f, 20.0f};
    // The byte is taken modulo the table's 11 entries.
    return DENSITIES[reader.byte() % (sizeof DENSITIES / sizeof DENSITIES[0])];
}

contract::UniformPointGrid& patientGrid(contract::PatientMaterialModel& patient)
{
    // The mutable accessors create the discrete model and its grid when absent, so the returned
    // reference is always usable.
    return *patient.mutable_discretepatientmaterialmodel()->mutable_uniformpointgrid();
}

google::protobuf::RepeatedField<float>& densities(contract::PatientMaterialModel& patient)
{
    return *patient.mutable_discretepatientmaterialmodel()->mutable_continuousmediaindices()->mutable_value();
}

std::size_t voxelCount(const contract::UniformPointGrid& grid)
{
    // The product is taken in size_t so that three extents multiply without int overflow.
    return std::size_t(extent(grid, 0)) * extent(grid, 1) * extent(grid, 2);
}

// The patient grid with new extents about the same centre; each new voxel takes the density of
// the old voxel nearest to it (z fastest, as the request holds them).
void reshapePatient(contract::PatientMaterialModel& patient, const int (&n)[3])
{
    contract::UniformPointGrid& grid = patientGrid(patient);
    const double spacing = grid.gridspacing().x();
    int old[3];
    double first[3];
    for (int axis = 0; axis < 3; ++axis) {
        old[axis] = extent(grid, axis);
        first[axis] = coordinate(grid.firstpoint(), axis);
    }
    const auto& values = densities(patient);
    // Densities are resampled only when their count matches the grid. Otherwise every new voxel
    // gets 1.0.
    const bool resample = values.size() == static_cast<int>(voxelCount(grid));
    google::protobuf::RepeatedField<float> resampled;
    // Exactly n[0] × n[1] × n[2] values are reserved, as AddAlreadyReserved below requires.
    resampled.Reserve(n[0] * n[1] * n[2]);
    const auto nearest = [&](int axis, int i) {
        // This centres the new extent on the old one. With old 5 and new 3, i = 0, 1, 2 map to 1,
        // 2, 3, the middle three. With old 3 and new 5, the mapping gives -1, 0, 1, 2, 3, which
        // the clamp turns into 0, 0, 1, 2, 2.
        const int at = static_cast<int>(std::lround(i + 0.5 * (old[axis] - n[axis])));
        return std::clamp(at, 0, old[axis] - 1);
    };
    for (int ix = 0; ix < n[0]; ++ix) {
        for (int iy = 0; iy < n[1]; ++iy) {
            for (int iz = 0; iz < n[2]; ++iz) {
                // The flat index follows the request's layout, with z fastest.
                const int from = (nearest(0, ix) * old[1] + nearest(1, iy)) * old[2] + nearest(2, iz);
                resampled.AddAlreadyReserved(resample ? values.Get(from) : 1.0f);
            }
        }
    }
    for (int axis = 0; axis < 3; ++axis) {
        // The centre uses the old extent and spacing. With first point 0, old extent 5 and spacing
        // 2, the centre is 4; for 3 new voxels the new first point is 2.
        const double centre = first[axis] + 0.5 * (old[axis] - 1) * spacing;
        setCoordinate(*grid.mutable_firstpoint(), axis, centre - 0.5 * (n[axis] - 1) * spacing);
    }
    // The shape is written only after the old extents have been read into old.
    setShape(grid, n);
    // Swap replaces the densities in one step; the old values leave with the local field.
    densities(patient).Swap(&resampled);
}

void editPatientShape(EditReader& reader, RequestParts& parts)
{
    int n[3];
    threeDimensions(reader, n);
    reshapePatient(*parts.patient, n);
}

void editPatientSpacing(EditReader& reader, RequestParts& parts)
{
    contract::UniformPointGrid& grid = patientGrid(*parts.patient);
    const double old = grid.gridspacing().x();
    // The spacing may become 0, negative or huge through specials and multiples. Only the first
    // point is recentred around it.
    const double spacing = reader.number(old, 0.5, 20.0, {0.01, 0.1, 1.0, 2.0, 3.0, 4.0, 5.0, 25.0, 50.0, 0.009, 0.0});
    for (int axis = 0; axis < 3; ++axis) {
        // Each axis keeps its centre. Extents are unchanged, so only the spacing term differs
        // between the old and new first point.
        const double centre = coordinate(grid.firstpoint(), axis) + 0.5 * (extent(grid, axis) - 1) * old;
        setCoordinate(*grid.mutable_firstpoint(), axis, centre - 0.5 * (extent(grid, axis) - 1) * spacing);
    }
    setSpacing(grid, spacing);
}

void editPatientOrigin(EditReader& reader, RequestParts& parts)
{
    contract::UniformPointGrid& grid = patientGrid(*parts.patient);
    const double s = grid.gridspacing().x();
    // The axes Target picks one axis or, for index 3, all three. The shift specials are relative
    // to the current spacing.
    const Target axes = target(reader, 3);
    const double shift = reader.number(0.0, -100.0, 100.0, {0.5 * s, -0.5 * s, 0.25 * s, s, 1e3, -1e3, 1e6});
    for (int axis = 0; axis < 3; ++axis) {
        if (axes.includes(axis))
            setCoordinate(*grid.mutable_firstpoint(), axis, coordinate(grid.firstpoint(), axis) + shift);
    }
}

void editPatientFill(EditReader& reader, RequestParts& parts)
{
    const float value = density(reader);
    // Every density present is overwritten, whether or not the count matches the grid.
    for (float& voxel : densities(*parts.patient))
        voxel = value;
}

void editPatientBlock(EditReader& reader, RequestParts& parts)
{
    const contract::UniformPointGrid& grid = patientGrid(*parts.patient);
    int from[3], to[3];
    for (int axis = 0; axis < 3; ++axis) {
        from[axis] = reader.index(extent(grid, axis));
        // from runs from 0 to extent - 1, and to from from + 1 up to the extent. Each axis of the
        // box thus holds at least one voxel.
        to[axis] = from[axis] + 1 + reader.index(extent(grid, axis) - from[axis]);
    }
    const float value = density(reader);
    auto& values = densities(*parts.patient);
    // Bytes for the box and the density are read before this check. The rest of the script
    // therefore lines up the same whether or not the block is written. A mismatched count skips
    // the write, which keeps the indexes within the densities.
    if (values.size() != static_cast<int>(voxelCount(grid)))
        return;
    for (int ix = from[0]; ix < to[0]; ++ix) {
        for (int iy = from[1]; iy < to[1]; ++iy) {
            for (int iz = from[2]; iz < to[2]; ++iz)
                values[(ix * extent(grid, 1) + iy) * extent(grid, 2) + iz] = value;
        }
    }
}

// A dose grid of its own (extents, a spacing finer or coarser than the patient's, an offset from
// the patient's first voxel), or the patient's grid (one byte in 16), or both at once (likewise).
void editDoseGrid(EditReader& reader, RequestParts& parts)
{
    contract::DoseGrid& doseGrid = *parts.doseGrid;
    // A choice of 0 sets the same-grid flag and drops any grid of its own. A choice of 15 builds a
    // grid and also sets the flag; the other 14 clear the flag.
    const int choice = reader.byte() % 16;
    if (choice == 0) {
        doseGrid.set_samegridaspatientmaterialmodel(true);
        doseGrid.clear_uniformpointgrid();
        return;
    }
    const contract::UniformPointGrid& patient = patientGrid(*parts.patient);
    const double patientSpacing = patient.gridspacing().x();
    int n[3];
    threeDimensions(reader, n);
    const double spacing =
        patientSpacing * reader.pick({1.0, 0.5, 2.0, 0.25, 1.5, 3.0, 0.1, 1.0 / 3.0});
    contract::UniformPointGrid& grid = *doseGrid.mutable_uniformpointgrid();
    for (int axis = 0; axis < 3; ++axis) {
        // The reach is half the patient box's length along the axis, so the dose grid's first
        // point lands within that distance of the patient's first voxel.
        const double reach = 0.5 * (highEdge(patient, axis) - lowEdge(patient, axis));
        const double offset = reader.number(0.0, -reach, reach,
                                            {0.5 * patientSpacing, -0.5 * patientSpacing, 0.5 * spacing,
                                             patientSpacing, spacing, 1e3});
        setCoordinate(*grid.mutable_firstpoint(), axis, coordinate(patient.firstpoint(), axis) + offset);
    }
    setSpacing(grid, spacing);
    setShape(grid, n);
    if (choice == 15)
        doseGrid.set_samegridaspatientmaterialmodel(true);
    else
        doseGrid.clear_samegridaspatientmaterialmodel();
}

// ---- Control points and the machine ----

Target controlPointTarget(EditReader& reader, const RequestParts& parts)
{
    // This Target chooses one control point or, for the extra index, all of them.
    return target(reader, parts.beam->controlpoints_size());
}

template <typename Edit>
void forControlPoints(RequestParts& parts, const Target& which, Edit&& edit)
{
    // The Target is matched against the control point's position in the beam.
    for (int i = 0; i < parts.beam->controlpoints_size(); ++i) {
        if (which.includes(i))
            edit(*parts.beam->mutable_controlpoints(i));
    }
}

double angle(EditReader& reader, double current)
{
    // Out of 8 selectors, 0 to 3 take a listed angle exactly and 4 to 5 take one with a hair
    // added. A selector of 6 draws from -360 to 720, and 7 goes through number().
    const int selector = reader.byte() % 8;
    if (selector < 6) {
        const double value = reader.pick({0.0, 90.0, 180.0, 270.0, 45.0, 135.0, 225.0, 315.0, 360.0, -90.0, 30.0, 10.0});
        return selector < 4 ? value : value + reader.hair();
    }
    if (selector == 6)
        return reader.between(-360.0, 720.0);
    return reader.number(current, -360.0, 720.0, {1e6, -1e6, 1e9, 3600.0});
}

void editGantryAngle(EditReader& reader, RequestParts& parts)
{
    const Target which = controlPointTarget(reader, parts);
    // The current value comes from the first control point, or 0 without one. One value is drawn
    // and written to each targeted point.
    const double value = angle(reader, parts.beam->controlpoints_size() ? parts.beam->controlpoints(0).gantryangle() : 0);
    forControlPoints(parts, which, [&](contract::ControlPoint& point) { point.set_gantryangle(value); });
}

void editCouchAngle(EditReader& reader, RequestParts& parts)
{
    const Target which = controlPointTarget(reader, parts);
    const double value =
        angle(reader, parts.beam->controlpoints_size() ? parts.beam->controlpoints(0).patientsupportangle() : 0);
    forControlPoints(parts, which, [&](contract::ControlPoint& point) { point.set_patientsupportangle(value); });
}

void editIsocentre(EditReader& reader, RequestParts& parts)
{
    const Target which = controlPointTarget(reader, parts);
    const Target axes = target(reader, 3);
    const double s = parts.patient ? patientGrid(*parts.patient).gridspacing().x() : 1.0;
    const double shift =
        reader.number(0.0, -100.0, 100.0, {0.5 * s, -0.5 * s, s, 1e3, -1e3, 1e6, 1e9, -1.0000001e9, 1e300, -1e300});
    forControlPoints(parts, which, [&](contract::ControlPoint& point) {
        for (int axis = 0; axis < 3; ++axis) {
            if (axes.includes(axis))
                setCoordinate(*point.mutable_isocenterposition(), axis,
                              coordinate(point.isocenterposition(), axis) + shift);
        }
    });
}

bool onHighEnergyMachine(const RequestParts& parts)
{
    // The high-energy machine is recognised only by its id, so a copied machine under that id
    // counts as one.
    return parts.beam->treatmentmachineid() == HIGH_ENERGY_MACHINE_ID;
}

// The nominal energies of the beam's machine, MeV.
std::pair<double, double> energySpan(const RequestParts& parts)
{
    if (onHighEnergyMachine(parts))
        return {HIGH_ENERGY_MACHINE_LOWEST, HIGH_ENERGY_MACHINE_HIGHEST};
    // Any other id gets the example machine's span.
    return {LOWEST_ENERGY, HIGHEST_ENERGY};
}

double energy(EditReader& reader, const RequestParts& parts, double current)
{
    const auto [low, high] = energySpan(parts);
    // Six selectors in 8 draw inside the span and one picks the span's ends, a hair within or
    // beyond them, or its middle. The last goes through number().
    const int selector = reader.byte() % 8;
    if (selector < 6)
        return reader.between(low, high);
    if (selector == 6)
        return reader.pick({low, high, low + 1e-9, high - 1e-9, low - 1e-6, high + 1e-6, 0.5 * (low + high)});
    return reader.number(current, low, high, {0.0, -1.0, 1e-9, 1.0, 500.0, 1e4, 1e300});
}

void editEnergy(EditReader& reader, RequestParts& parts)
{
    const Target which = controlPointTarget(reader, parts);
    const double value =
        energy(reader, parts, parts.beam->controlpoints_size() ? parts.beam->controlpoints(0).nominalbeamenergy() : 0);
    forControlPoints(parts, which, [&](contract::ControlPoint& point) { point.set_nominalbeamenergy(value); });
}

contract::ProtonTreatmentMachine* beamMachine(RequestParts& parts)
{
    // This returns the first machine whose id matches the beam's, or null when none does.
    for (auto& machine : *parts.machines) {
        if (machine.treatmentmachineid() == parts.beam->treatmentmachineid())
            return &machine;
    }
    return nullptr;
}

// The beam onto the other machine, for one byte in four; each control point's energy keeps its
// place in the span.
void editSwitchMachine(EditReader& reader, RequestParts& parts)
{
    // Three bytes in four leave the beam on its machine.
    if (reader.byte() % 4 != 0)
        return;
    // The old span is taken before the id changes, so each energy can be placed within it.
    const auto [fromLow, fromHigh] = energySpan(parts);
    contract::ProtonTreatmentMachine* from = beamMachine(parts);
    if (!onHighEnergyMachine(parts)) {
        const auto named = [](const contract::ProtonTreatmentMachine& machine) {
            return machine.treatmentmachineid() == HIGH_ENERGY_MACHINE_ID;
        };
        // A high-energy machine is added only once, as a copy of the beam's machine with the new
        // id and location. When the beam's machine is missing, the copy starts empty.
        if (std::none_of(parts.machines->begin(), parts.machines->end(), named)) {
            contract::ProtonTreatmentMachine* machine = parts.machines->Add();
            if (from)
                *machine = *from;
            machine->set_treatmentmachineid(HIGH_ENERGY_MACHINE_ID);
            machine->set_iddlocation(highEnergyMachineLocation());
        }
        parts.beam->set_treatmentmachineid(HIGH_ENERGY_MACHINE_ID);
    } else {
        // Switching back only changes the beam's id; no machine is added or removed.
        parts.beam->set_treatmentmachineid(example_requests::MACHINE_ID);
    }
    const auto [toLow, toHigh] = energySpan(parts);
    for (auto& point : *parts.beam->mutable_controlpoints()) {
        // Control points without a nominal energy stay without one.
        if (!point.has_nominalbeamenergy())
            continue;
        // The place is clamped to 0 to 1 and then rounded to 0.1 MeV in the new span. For example,
        // 150 MeV in a 70 to 230 span has place 0.5 and goes to the new span's middle.
        const double place = std::clamp((point.nominalbeamenergy() - fromLow) / (fromHigh - fromLow), 0.0, 1.0);
        point.set_nominalbeamenergy(std::round((toLow + place * (toHigh - toLow)) * 10.0) / 10.0);
    }
}

void editNuclearHalo(EditReader&, RequestParts& parts)
{
    // No byte is read: each application flips the setting.
    parts.settings->set_applynuclearscatteringcorrection(!parts.settings->applynuclearscatteringcorrection());
}

void editDecompositionLevel(EditReader& reader, RequestParts& parts)
{
    const std::uint8_t b = reader.byte();
    // Bytes below 240 give levels 0 to 5 evenly, since 240 = 40 × 6. The other 16 bytes pick 6,
    // -1, 100 or INT_MIN.
    const int level = b < 240 ? b % 6 : reader.pick({6, -1, 100, INT_MIN});
    parts.settings->mutable_spotdecomposition()->mutable_manualprecision()->set_value(level);
}

contract::RangeShifter* firstRangeShifter(contract::ProtonTreatmentMachine& machine)
{
    // A machine without range shifters gets the example's shifter, so the index below always has
    // at least one to choose from.
    if (machine.rangeshifters_size() == 0) {
        contract::RangeShifter* added = machine.add_rangeshifters();
        added->set_rangeshifterid(example_requests::RANGE_SHIFTER_ID);
        added->set_thickness(example_requests::RANGE_SHIFTER_THICKNESS);
        added->set_position(example_requests::RANGE_SHIFTER_POSITION);
        added->set_materialid(contract::PMMA);
    }
    return machine.mutable_rangeshifters(0);
}

constexpr const char* SECOND_RANGE_SHIFTER_ID = "RS2";

void editRangeShifter(EditReader& reader, RequestParts& parts)
{
    contract::ProtonTreatmentMachine* machine = beamMachine(parts);
    if (!machine)
        return;
    // The field is read before the shifter index. That order of bytes is what earlier scripts were
    // written against.
    const int field = reader.byte() % 5;
    firstRangeShifter(*machine);
    // The shifter to edit is any of the machine's shifters, including a second one added earlier.
    contract::RangeShifter& shifter = *machine->mutable_rangeshifters(reader.index(machine->rangeshifters_size()));
    switch (field) {
    case 0:
        shifter.set_thickness(
            reader.number(shifter.thickness(), 0.0, 150.0, {0.0, 1e-9, 1e-3, 1.0, 300.0, 1e3, 1e5, 1e6, 1e6 + 1, -1.0}));
        break;
    case 1:
        shifter.set_position(
            reader.number(shifter.position(), 0.0, 1000.0,
                          {0.0, 1e-9, 1999.0, 2000.0, 1e4, 1.0000001e4, 1e5, 1e6, 1e6 + 1, -1.0}));
        break;
    case 2:
        shifter.set_materialid(shifter.materialid() == contract::PMMA ? contract::LEXAN : contract::PMMA);
        break;
    case 3:
        // With two shifters already present, none is added and the three values below are not
        // read. Later edits then take those bytes.
        if (machine->rangeshifters_size() < 2) {
            contract::RangeShifter* second = machine->add_rangeshifters();
            second->set_rangeshifterid(SECOND_RANGE_SHIFTER_ID);
            second->set_thickness(reader.between(1.0, 100.0));
            second->set_position(reader.between(0.0, 600.0));
            second->set_materialid(reader.byte() % 2 ? contract::LEXAN : contract::PMMA);
        }
        break;
    default:
        // The explicit std::string lets the constants and the literal share one initializer list.
        shifter.set_rangeshifterid(reader.pick<std::string>({example_requests::RANGE_SHIFTER_ID,
                                                             SECOND_RANGE_SHIFTER_ID, "rs40"}));
        break;
    }
}

// Mostly the machine's first range shifter or none; now and then the second, one the machine does
// not have, or an empty id.
void editRangeShifterUse(EditReader& reader, RequestParts& parts)
{
    const Target which = controlPointTarget(reader, parts);
    // Choices 0 to 3 set the machine's first shifter id, and 4 and 5 clear the id. Choices 6 and 7
    // set another id, 7 with the empty one among them.
    const int choice = reader.byte() % 8;
    contract::ProtonTreatmentMachine* machine = beamMachine(parts);
    // The example's shifter id stands in when the beam's machine is missing or has no shifters.
    std::string id = machine && machine->rangeshifters_size() ? machine->rangeshifters(0).rangeshifterid()
                                                               : example_requests::RANGE_SHIFTER_ID;
    if (choice == 6)
        id = reader.pick<std::string>({SECOND_RANGE_SHIFTER_ID, "Unknown"});
    else if (choice == 7)
        id = reader.pick<std::string>({SECOND_RANGE_SHIFTER_ID, "Unknown", "rs40", ""});
    forControlPoints(parts, which, [&](contract::ControlPoint& point) {
        if (choice == 4 || choice == 5)
            point.clear_rangeshifterid();
        else
            point.set_rangeshifterid(id);
    });
}

void editMachineGeometry(EditReader& reader, RequestParts& parts)
{
    contract::ProtonTreatmentMachine* machine = beamMachine(parts);
    if (!machine)
        return;
    auto& geometry = *machine->mutable_geometry();
    // One distance, chosen by the byte, is drawn; the other two keep their values.
    const int field = reader.byte() % 3;
    const auto distance = [&reader](double current) {
        return reader.number(current, 500.0, 5000.0, {1e-3, 1.0, 100.0, 1e4, 1e6, 1e9, 1.0000001e9, 0.0, 1e300});
    };
    if (field == 0)
        geometry.set_xfocustoisocenter(distance(geometry.xfocustoisocenter()));
    else if (field == 1)
        geometry.set_yfocustoisocenter(distance(geometry.yfocustoisocenter()));
    else
        geometry.set_sourcetoisocenter(distance(geometry.sourcetoisocenter()));
}

// ---- Spots ----

int spotCount(const contract::IonBeam& beam)
{
    int count = 0;
    // Spots are counted over all control points, which is the flat numbering that forSpots and
    // spotTarget use.
    for (const auto& point : beam.controlpoints())
        count += point.scanspotpositions_size();
    return count;
}

Target spotTarget(EditReader& reader, const RequestParts& parts)
{
    return target(reader, spotCount(*parts.beam));
}

template <typename Edit>
void forSpots(RequestParts& parts, const Target& which, Edit&& edit)
{
    // i numbers spots across control points in order, so a Target's index picks one spot anywhere
    // in the beam.
    int i = 0;
    for (auto& point : *parts.beam->mutable_controlpoints()) {
        for (auto& spot : *point.mutable_scanspotpositions()) {
            if (which.includes(i++))
                edit(spot, point);
        }
    }
}

void editSpotPosition(EditReader& reader, RequestParts& parts)
{
    const Target which = spotTarget(reader, parts);
    // 0 sets x only, 1 sets y only, and 2 sets both.
    const int axes = reader.byte() % 3;
    // Both coordinates are read even when one is unused, so the byte count does not depend on
    // axes.
    const double x = reader.number(0.0, -100.0, 100.0, {0.0, 1e-9, -1e-9, 150.0, 500.0, 1999.999, 2000.0, 1e6});
    const double y = reader.number(0.0, -100.0, 100.0, {0.0, 1e-9, -1e-9, 150.0, 500.0, 1799.999, 1800.0, 1e6});
    forSpots(parts, which, [&](contract::ScanSpotPosition& spot, contract::ControlPoint&) {
        if (axes != 1)
            spot.set_x(x);
        if (axes != 0)
            spot.set_y(y);
    });
}

// Spot x runs along DICOM x and spot y along DICOM z at gantry 0 and couch 0; the spot goes to the
// patient's edge along that axis, seen from the isocentre, or a hair inside or outside it.
void editSpotAtPatientEdge(EditReader& reader, RequestParts& parts)
{
    const Target which = spotTarget(reader, parts);
    // Spot y follows DICOM z at gantry 0 and couch 0, so it takes axis 2; spot x takes axis 0.
    const bool alongY = reader.byte() % 2;
    const bool high = reader.byte() % 2;
    const double hair = reader.pick({0.0, 1e-9, -1e-9, 1e-6, -1e-6, 1e-3, -1e-3, 0.5, -0.5, 1e-2, -1e-2, 1e-12});
    const contract::UniformPointGrid& grid = patientGrid(*parts.patient);
    const int axis = alongY ? 2 : 0;
    // A positive hair moves the spot inward from either edge, and a negative one outward.
    const double edge = high ? highEdge(grid, axis) - hair : lowEdge(grid, axis) + hair;
    forSpots(parts, which, [&](contract::ScanSpotPosition& spot, contract::ControlPoint& point) {
        // The position is relative to each control point's own isocentre, so points with different
        // isocentres get different spot coordinates.
        const double position = edge - coordinate(point.isocenterposition(), axis);
        if (alongY)
            spot.set_y(position);
        else
            spot.set_x(position);
    });
}

void setMoments(contract::FermiEygesMoments& moments, double thetaSquared, double radiusTheta, double radiusSquare,
                double plane)
{
    moments.set_thetasquared(thetaSquared);
    moments.set_radiustheta(radiusTheta);
    moments.set_radiussquare(radiusSquare);
    moments.set_definitionplane(plane);
}

// Moments from a beam model: the spot's sigma, divergence and their correlation at the isocentre,
// carried back in vacuum to the plane at which they are given.
void editSpotMoments(EditReader& reader, RequestParts& parts)
{
    const Target which = spotTarget(reader, parts);
    const int axes = reader.byte() % 3;
    const int sigmaChoice = reader.byte() % 8;
    // Five sigma bytes in 8 give 2 to 15, and the rest reach out to 1e-3 and 1e4.
    const double sigma = sigmaChoice < 5    ? reader.between(2.0, 15.0)
                         : sigmaChoice == 5 ? reader.pick({0.1, 0.5, 1.0, 30.0, 50.0})
                         : sigmaChoice == 6 ? reader.pick({100.0, 316.0, 500.0, 1000.0})
                                            : reader.pick({1e-3, 3000.0, 1e4});
    const int thetaChoice = reader.byte() % 4;
    const double theta = thetaChoice < 2    ? reader.between(0.0, 0.01)
                         : thetaChoice == 2 ? reader.pick({0.0, 1e-5, 3.16e-3, 0.03})
                                            : reader.pick({0.1, 0.3, 1.0});
    const double correlation = reader.byte() % 4 < 3 ? reader.between(-1.0, 1.0) : reader.pick({-1.0, 0.0, 1.0});
    const int planeChoice = reader.byte() % 4;
    const double plane = planeChoice < 2    ? reader.pick({example_requests::NOZZLE_PLANE, 0.0, -450.0, 300.0, 1000.0})
                         : planeChoice == 2 ? reader.between(-1000.0, 3000.0)
                                            : reader.pick({1e4, 1e5, -1e5, 1e6, 1e6 + 1});
    // d is the distance from the definition plane to the isocentre. Carrying the spot in vacuum
    // gives r = r0 + d θ.
    const double d = -plane;
    const double thetaSquared = theta * theta;
    // Example: sigma 5, theta 0.002, correlation 0 and plane 500 give d = -500. Theta squared is
    // then 4e-6, radius-theta -0.002, and radius squared 25 + 1 = 26.
    const double radiusTheta = correlation * sigma * theta + d * thetaSquared;
    // The three moments form a valid covariance: radius squared × theta squared − radius-theta² =
    // σ²θ²(1 − correlation²), which is never below 0.
    const double radiusSquare = sigma * sigma + 2.0 * d * correlation * sigma * theta + d * d * thetaSquared;
    forSpots(parts, which, [&](contract::ScanSpotPosition& spot, contract::ControlPoint&) {
        if (axes != 1)
            setMoments(*spot.mutable_fermieygesmomentsx(), thetaSquared, radiusTheta, radiusSquare, plane);
        if (axes != 0)
            setMoments(*spot.mutable_fermieygesmomentsy(), thetaSquared, radiusTheta, radiusSquare, plane);
    });
}

// One of the moments; for seven bytes in eight the others then keep them a covariance (the
// radius-theta clamped to the root of the other two's product).
void editSpotMomentField(EditReader& reader, RequestParts& parts)
{
    const Target which = spotTarget(reader, parts);
    const int axes = reader.byte() % 3;
    const std::uint8_t fieldByte = reader.byte();
    // The field comes from the low two bits of the byte. The covariance is dropped only when bits
    // 2 to 4 are all zero, which is 4 bytes in 32.
    const int field = fieldByte % 4;
    const bool keepCovariance = fieldByte % 32 >= 4;
    double value = 0.0;
    if (field == 0)
        value = reader.number(1e-5, 0.0, 1e-4, {0.0, 1e-5, 1e-6, 1e-2, -1e-9, 0.0100000001, 0.3, 1.0});
    else if (field == 1)
        value = reader.number(0.0, -1e-2, 1e-2, {0.0, 1e-3, -1e-3, 0.1});
    else if (field == 2)
        value = reader.number(25.0, 1.0, 100.0, {25.0, 1e-6, 1e4, 1e6, 0.0, -1.0});
    else
        value = reader.number(example_requests::NOZZLE_PLANE, -500.0, 2000.0,
                              {0.0, 450.0, 1e4, -1e4, 1.0000001e4, 2e5, 1e6, 3.4e10, -1e12, -1e308});
    const auto set = [field, value, keepCovariance](contract::FermiEygesMoments& moments) {
        if (field == 0)
            moments.set_thetasquared(value);
        else if (field == 1)
            moments.set_radiustheta(value);
        else if (field == 2)
            moments.set_radiussquare(value);
        else
            moments.set_definitionplane(value);
        // A negative product gives a NaN bound. It is then not finite, so radius-theta is left as
        // set.
        const double bound = std::sqrt(moments.radiussquare() * moments.thetasquared());
        if (keepCovariance && std::isfinite(bound))
            moments.set_radiustheta(std::clamp(moments.radiustheta(), -bound, bound));
    };
    forSpots(parts, which, [&](contract::ScanSpotPosition& spot, contract::ControlPoint&) {
        if (axes != 1)
            set(*spot.mutable_fermieygesmomentsx());
        if (axes != 0)
            set(*spot.mutable_fermieygesmomentsy());
    });
}

// Realistic weights, or 0, negative ones, ones beyond single precision and the extremes of double.
void editSpotIntensity(EditReader& reader, RequestParts& parts)
{
    const Target which = spotTarget(reader, parts);
    // Half of the bytes give realistic weights from 0 to 10, and the other half pick a special
    // value.
    const double value = reader.byte() % 4 < 2
                             ? reader.between(0.0, 10.0)
                             : reader.pick({0.0, -0.0, -1.0, 1e-30, 1e-300, 4.9e-324, 1e20, 1e38, double(FLT_MAX),
                                            3.4028235677973366e38, 3.5e38, 1e39, 1e300, -1e300, -1e38, DBL_MAX});
    forSpots(parts, which,
             [&](contract::ScanSpotPosition& spot, contract::ControlPoint&) { spot.set_spotintensity(value); });
}

void editAddSpot(EditReader& reader, RequestParts& parts)
{
    // The three values are read before the checks, so the script's later bytes line up the same
    // whether or not a spot is added.
    const int at = parts.beam->controlpoints_size() ? reader.index(parts.beam->controlpoints_size()) : 0;
    const double x = reader.between(-50.0, 50.0);
    const double y = reader.between(-50.0, 50.0);
    if (parts.beam->controlpoints_size() == 0 || spotCount(*parts.beam) >= parts.maximumSpots)
        return;
    contract::ControlPoint& point = *parts.beam->mutable_controlpoints(at);
    // A control point without spots has none to copy, so it gets none.
    if (point.scanspotpositions_size() == 0)
        return;
    contract::ScanSpotPosition* spot = point.add_scanspotpositions();
    *spot = point.scanspotpositions(0);
    spot->set_scanspotpositionindex(point.scanspotpositions_size() - 1);
    spot->set_x(x);
    spot->set_y(y);
}

void editRemoveSpot(EditReader& reader, RequestParts& parts)
{
    // A byte of 0 to 255, modulo the spot count, names one spot in the flat numbering.
    const int at = reader.byte();
    int i = 0;
    const int count = spotCount(*parts.beam);
    for (auto& point : *parts.beam->mutable_controlpoints()) {
        const int spots = point.scanspotpositions_size();
        if (count > 0 && at % count >= i && at % count < i + spots) {
            // A control point's only spot is never removed. The edit then does nothing.
            if (spots > 1)
                point.mutable_scanspotpositions()->DeleteSubrange(at % count - i, 1);
            return;
        }
        i += spots;
    }
}

void editAddControlPoint(EditReader& reader, RequestParts& parts)
{
    const int count = parts.beam->controlpoints_size();
    // The position and the energy are read before the checks, so the byte count does not depend on
    // them.
    const int at = count ? reader.index(count) : 0;
    const double value = energy(reader, parts, 0.0);
    // The copy would add the chosen point's spots. It is skipped when that would pass the spot cap
    // or when the beam already holds the cap of control points.
    if (count == 0 || count >= request_fuzzing::MAXIMUM_CONTROL_POINTS ||
        spotCount(*parts.beam) + parts.beam->controlpoints(at).scanspotpositions_size() > parts.maximumSpots)
        return;
    contract::ControlPoint* point = parts.beam->add_controlpoints();
    *point = parts.beam->controlpoints(at);
    point->set_controlpointindex(count);
    point->set_nominalbeamenergy(value);
    if (parts.offsets)
        parts.offsets->Add(parts.offsets->size() > at ? parts.offsets->Get(at) : 0.0);
}

void editRemoveControlPoint(EditReader& reader, RequestParts& parts)
{
    const int count = parts.beam->controlpoints_size();
    const int at = count ? reader.index(count) : 0;
    // A beam keeps at least one control point. The index byte is still read.
    if (count < 2)
        return;
    parts.beam->mutable_controlpoints()->DeleteSubrange(at, 1);
    if (parts.offsets && parts.offsets->size() > at) {
        // Later offsets shift down one place and the last is dropped, so offsets stay aligned with
        // the remaining control points.
        for (int i = at; i + 1 < parts.offsets->size(); ++i)
            parts.offsets->Set(i, parts.offsets->Get(i + 1));
        parts.offsets->RemoveLast();
    }
}

// Beam number, control point and spot indices, air-scattering ids: duplicates, negative ones,
// the extremes of int32.
void editNumbering(EditReader& reader, RequestParts& parts)
{
    const int field = reader.byte() % 3;
    const std::uint8_t at = reader.byte();
    // 0, 1 and 2 appear several times, so duplicate numbers come often.
    const int value = reader.pick({0, 1, 2, 3, 7, 1, 0, 2, INT_MAX, 0, 1, 2, 5, 1, -1, INT_MIN});
    // For air scattering only an entry's id changes. The field byte is read but unused.
    if (parts.air) {
        auto& entries = *parts.air->mutable_energiesanddistances();
        if (!entries.empty())
            entries.Mutable(at % entries.size())->set_id(value);
        return;
    }
    if (field == 0) {
        parts.beam->set_beamnumber(value);
    } else if (field == 1) {
        if (parts.beam->controlpoints_size())
            parts.beam->mutable_controlpoints(at % parts.beam->controlpoints_size())->set_controlpointindex(value);
    } else {
        const int count = spotCount(*parts.beam);
        if (count)
            forSpots(parts, {at % count, count}, [value](contract::ScanSpotPosition& spot, contract::ControlPoint&) {
                spot.set_scanspotpositionindex(value);
            });
    }
}

void editOffsetFromPeak(EditReader& reader, RequestParts& parts)
{
    // This Target chooses one offset or every offset.
    const Target which = target(reader, parts.offsets->size());
    const double value = reader.number(10.0, -20.0, 50.0, {0.0, -1e-9, 1e-9, 1e3, -1e3, 1e6, 1e9, -1.0000001e9, 1e300});
    for (int i = 0; i < parts.offsets->size(); ++i) {
        if (which.includes(i))
            parts.offsets->Set(i, value);
    }
}

// ---- Bragg-peak points ----

void editPointNearSurface(EditReader& reader, RequestParts& parts)
{
    const Target which = target(reader, parts.points->size());
    const int axis = reader.byte() % 3;
    const bool high = reader.byte() % 2;
    const bool onAxis = reader.byte() % 2;
    double lateral[3];
    for (double& value : lateral)
        value = reader.fraction();
    const contract::UniformPointGrid& grid = patientGrid(*parts.patient);
    const double s = grid.gridspacing().x();
    // Positive depths lie inside the box and negative ones outside. For example, a low edge of -1
    // and depth 1e-3 give -0.999.
    const double depth = reader.pick(
        {0.0, 1e-12, 1e-9, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 2e-3, 1e-2, 0.1, 1.0, -1e-9, -1e-6, -1e-3, -1.0, 0.5 * s});
    // Without control points the isocentre is a default Point.
    const contract::Point isocentre =
        parts.beam->controlpoints_size() ? parts.beam->controlpoints(0).isocenterposition() : contract::Point();
    for (int i = 0; i < parts.points->size(); ++i) {
        if (!which.includes(i))
            continue;
        contract::Point& point = *parts.points->Mutable(i);
        // All three coordinates are set first, either to the isocentre or to a place in the box.
        // The chosen axis is then overwritten with its face position.
        for (int other = 0; other < 3; ++other) {
            const double low = lowEdge(grid, other);
            setCoordinate(point, other,
                          onAxis ? coordinate(isocentre, other) : low + lateral[other] * (highEdge(grid, other) - low));
        }
        setCoordinate(point, axis, high ? highEdge(grid, axis) - depth : lowEdge(grid, axis) + depth);
    }
}

void editPointInside(EditReader& reader, RequestParts& parts)
{
    const Target which = target(reader, parts.points->size());
    // One place per axis, from 0 at the low edge to 1 at the high edge, is used for every targeted
    // point, so all of them coincide.
    double place[3];
    for (double& value : place)
        value = reader.fraction();
    const contract::UniformPointGrid& grid = patientGrid(*parts.patient);
    for (int i = 0; i < parts.points->size(); ++i) {
        if (!which.includes(i))
            continue;
        for (int axis = 0; axis < 3; ++axis) {
            const double low = lowEdge(grid, axis);
            setCoordinate(*parts.points->Mutable(i), axis, low + place[axis] * (highEdge(grid, axis) - low));
        }
    }
}

void editPointAnywhere(EditReader& reader, RequestParts& parts)
{
    const Target which = target(reader, parts.points->size());
    const Target axes = target(reader, 3);
    // One value is written to each chosen coordinate of each chosen point.
    const double value = reader.number(0.0, -200.0, 200.0, {0.0, 1e3, 1e6, 1e9, -1e9, 1.0000001e9, -1e300});
    for (int i = 0; i < parts.points->size(); ++i) {
        for (int axis = 0; axis < 3; ++axis) {
            if (which.includes(i) && axes.includes(axis))
                setCoordinate(*parts.points->Mutable(i), axis, value);
        }
    }
}

void editAddPoint(EditReader& reader, RequestParts& parts)
{
    // At the cap no bytes are read.
    if (parts.points->size() >= request_fuzzing::MAXIMUM_BRAGG_PEAK_POSITIONS)
        return;
    parts.points->Add();
    Target last{parts.points->size() - 1, parts.points->size()};
    const contract::UniformPointGrid& grid = patientGrid(*parts.patient);
    for (int axis = 0; axis < 3; ++axis) {
        const double low = lowEdge(grid, axis);
        // The new point lies inside the patient box, one fraction per axis.
        setCoordinate(*parts.points->Mutable(last.index), axis, low + reader.fraction() * (highEdge(grid, axis) - low));
    }
}

void editRemovePoint(EditReader& reader, RequestParts& parts)
{
    const int at = parts.points->size() ? reader.index(parts.points->size()) : 0;
    // At least one point stays.
    if (parts.points->size() > 1)
        parts.points->DeleteSubrange(at, 1);
}

// ---- Air scattering ----

int distanceCount(const contract::AirScatteringRequest& request)
{
    // Distances are counted over all entries, which is the total the distance cap limits.
    int count = 0;
    for (const auto& entry : request.energiesanddistances())
        count += entry.distances_size();
    return count;
}

void editAirEnergy(EditReader& reader, RequestParts& parts)
{
    auto& entries = *parts.air->mutable_energiesanddistances();
    const Target which = target(reader, entries.size());
    // Three bytes in four draw an energy from 1 to 400. The fourth picks a special value,
    // including -0.
    const double value = reader.byte() % 4 ? reader.between(1.0, 400.0)
                                           : reader.pick({0.0, -1.0, 1e-9, 1e-3, 0.5, 1.0, 70.0, 230.0, 330.0, 1e3,
                                                          1e4, 1e6, 1e300, -0.0});
    for (int i = 0; i < entries.size(); ++i) {
        if (which.includes(i))
            entries.Mutable(i)->set_energy(value);
    }
}

void editAirDistance(EditReader& reader, RequestParts& parts)
{
    auto& entries = *parts.air->mutable_energiesanddistances();
    const Target entry = target(reader, entries.size());
    const std::uint8_t at = reader.byte();
    // One byte in four writes every distance of each targeted entry.
    const bool every = reader.byte() % 4 == 0;
    const double value = reader.byte() % 2 ? reader.between(0.0, 2000.0)
                                           : reader.pick({0.0, -0.0, 1e-9, 50.0, 99.999, 100.0, 100.001, 149.999,
                                                          150.0, 450.0, 2000.0, 1e5, 1e6, 1e6 + 1, -1.0, -1e-9});
    for (int i = 0; i < entries.size(); ++i) {
        auto& distances = *entries.Mutable(i)->mutable_distances();
        // Entries without distances are skipped before at % distances.size() could divide by zero.
        if (!entry.includes(i) || distances.empty())
            continue;
        for (int j = 0; j < distances.size(); ++j) {
            if (every || j == at % distances.size())
                distances.Set(j, value);
        }
    }
}

void editAddAirEnergy(EditReader& reader, RequestParts& parts)
{
    auto& entries = *parts.air->mutable_energiesanddistances();
    // The entry index and the energy are read before the checks.
    const int at = entries.size() ? reader.index(entries.size()) : 0;
    const double value = reader.between(1.0, 400.0);
    // The copy brings its distances along, so both the energy cap and the distance cap are checked
    // against what it adds.
    if (entries.empty() || entries.size() >= request_fuzzing::MAXIMUM_AIR_ENERGIES ||
        distanceCount(*parts.air) + entries.Get(at).distances_size() > request_fuzzing::MAXIMUM_AIR_DISTANCES)
        return;
    contract::EnergyAndDistances* entry = entries.Add();
    *entry = entries.Get(at);
    // The new entry's id is its position, and its energy is the drawn one.
    entry->set_id(entries.size() - 1);
    entry->set_energy(value);
}

void editRemoveAirEnergy(EditReader& reader, RequestParts& parts)
{
    auto& entries = *parts.air->mutable_energiesanddistances();
    const int at = entries.size() ? reader.index(entries.size()) : 0;
    // At least one entry stays.
    if (entries.size() > 1)
        entries.DeleteSubrange(at, 1);
}

void editAddAirDistance(EditReader& reader, RequestParts& parts)
{
    auto& entries = *parts.air->mutable_energiesanddistances();
    const int at = entries.size() ? reader.index(entries.size()) : 0;
    const double value = reader.between(0.0, 2000.0);
    // The distance goes to the chosen entry while the total stays below the cap.
    if (!entries.empty() && distanceCount(*parts.air) < request_fuzzing::MAXIMUM_AIR_DISTANCES)
        entries.Mutable(at)->add_distances(value);
}

void editRemoveAirDistance(EditReader& reader, RequestParts& parts)
{
    auto& entries = *parts.air->mutable_energiesanddistances();
    const int at = entries.size() ? reader.index(entries.size()) : 0;
    // The byte is read before the empty check, so the byte count stays the same either way.
    const std::uint8_t which = reader.byte();
    if (entries.empty())
        return;
    auto& distances = *entries.Mutable(at)->mutable_distances();
    if (distances.size() > 1) {
        // An entry keeps at least one distance. The later ones shift down over the removed one.
        for (int j = which % distances.size(); j + 1 < distances.size(); ++j)
            distances.Set(j, distances.Get(j + 1));
        distances.RemoveLast();
    }
}

void apply(Edit operation, EditReader& reader, RequestParts& parts)
{
    // Each enumerator has one case, and each case returns its edit's result.
    switch (operation) {
    case Edit::PatientShape: return editPatientShape(reader, parts);
    case Edit::PatientSpacing: return editPatientSpacing(reader, parts);
    case Edit::PatientOrigin: return editPatientOrigin(reader, parts);
    case Edit::PatientFill: return editPatientFill(reader, parts);
    case Edit::PatientBlock: return editPatientBlock(reader, parts);
    case Edit::DoseGrid: return editDoseGrid(reader, parts);
    case Edit::GantryAngle: return editGantryAngle(reader, parts);
    case Edit::CouchAngle: return editCouchAngle(reader, parts);
    case Edit::Isocentre: return editIsocentre(reader, parts);
    case Edit::Energy: return editEnergy(reader, parts);
    case Edit::SwitchMachine: return editSwitchMachine(reader, parts);
    case Edit::NuclearHalo: return editNuclearHalo(reader, parts);
    case Edit::DecompositionLevel: return editDecompositionLevel(reader, parts);
    case Edit::RangeShifter: return editRangeShifter(reader, parts);
    case Edit::RangeShifterUse: return editRangeShifterUse(reader, parts);
    case Edit::MachineGeometry: return editMachineGeometry(reader, parts);
    case Edit::SpotPosition: return editSpotPosition(reader, parts);
    case Edit::SpotAtPatientEdge: return editSpotAtPatientEdge(reader, parts);
    case Edit::SpotMoments: return editSpotMoments(reader, parts);
    case Edit::SpotMomentField: return editSpotMomentField(reader, parts);
    case Edit::SpotIntensity: return editSpotIntensity(reader, parts);
    case Edit::AddSpot: return editAddSpot(reader, parts);
    case Edit::RemoveSpot: return editRemoveSpot(reader, parts);
    case Edit::AddControlPoint: return editAddControlPoint(reader, parts);
    case Edit::RemoveControlPoint: return editRemoveControlPoint(reader, parts);
    case Edit::Numbering: return editNumbering(reader, parts);
    case Edit::OffsetFromPeak: return editOffsetFromPeak(reader, parts);
    case Edit::PointNearSurface: return editPointNearSurface(reader, parts);
    case Edit::PointInside: return editPointInside(reader, parts);
    case Edit::PointAnywhere: return editPointAnywhere(reader, parts);
    case Edit::AddPoint: return editAddPoint(reader, parts);
    case Edit::RemovePoint: return editRemovePoint(reader, parts);
    case Edit::AirEnergy: return editAirEnergy(reader, parts);
    case Edit::AirDistance: return editAirDistance(reader, parts);
    case Edit::AddAirEnergy: return editAddAirEnergy(reader, parts);
    case Edit::RemoveAirEnergy: return editRemoveAirEnergy(reader, parts);
    case Edit::AddAirDistance: return editAddAirDistance(reader, parts);
    case Edit::RemoveAirDistance: return editRemoveAirDistance(reader, parts);
    }
}

template <typename Request>
void applyScript(EditReader& reader, RequestParts& parts)
{
    const std::vector<Edit>& operations = operationsOf<Request>();
    // At most 32 edits run, each starting with an operation byte taken modulo the kind's list
    // size. A script ending mid-edit finishes that edit with zero bytes.
    for (int edits = 0; edits < MAXIMUM_EDITS && !reader.atEnd(); ++edits)
        apply(operations[reader.index(static_cast<int>(operations.size()))], reader, parts);
}

// The example requests are built once per process: building one reads the material tables.
template <typename Request, typename Build>
const Request& example(std::uint8_t key, Build&& build)
{
    // A map is kept for each request type and filled on first use of a key. Its nodes stay in
    // place, so the returned references remain valid as more keys are added.
    static std::map<std::uint8_t, Request> examples;
    auto found = examples.find(key);
    if (found == examples.end())
        found = examples.emplace(key, build()).first;
    return found->second;
}

example_requests::PatientOptions examplePatient(std::uint8_t key)
{
    // Bit 0 picks the phantom. Bits 3 and 4 pick a voxel size from EXAMPLE_VOXELS: 12, 16, 20 or
    // 30 mm.
    return {key & 1 ? example_requests::Phantom::Heterogeneous : example_requests::Phantom::WaterBox,
            EXAMPLE_VOXELS[(key >> 3) & 3]};
}

const std::vector<Edit> PATIENT_EDITS = {Edit::PatientShape, Edit::PatientSpacing, Edit::PatientOrigin,
                                         Edit::PatientFill, Edit::PatientBlock};

std::vector<Edit> withPatientEdits(std::initializer_list<Edit> others)
{
    // The patient edits come first in every list that has them.
    std::vector<Edit> operations = PATIENT_EDITS;
    operations.insert(operations.end(), others);
    return operations;
}

template <>
const std::vector<Edit>& operationsOf<contract::ProtonPencilBeamDoseRequest>()
{
    // The list has 26 operations: 5 patient edits and 21 others. Since 256 = 9 × 26 + 22, the
    // first 22 each come from 10 bytes and the last four from 9.
    static const std::vector<Edit> operations = withPatientEdits(
        {Edit::DoseGrid, Edit::GantryAngle, Edit::CouchAngle, Edit::Isocentre, Edit::Energy, Edit::SwitchMachine,
         Edit::NuclearHalo, Edit::DecompositionLevel, Edit::RangeShifter, Edit::RangeShifterUse, Edit::MachineGeometry,
         Edit::SpotPosition, Edit::SpotAtPatientEdge, Edit::SpotMoments, Edit::SpotMomentField, Edit::SpotIntensity,
         Edit::AddSpot, Edit::RemoveSpot, Edit::AddControlPoint, Edit::RemoveControlPoint, Edit::Numbering});
    return operations;
}

template <>
const std::vector<Edit>& operationsOf<contract::BraggPeakPositionForEnergyRequest>()
{
    // The list has 21 operations: the 5 patient edits and 16 others.
    static const std::vector<Edit> operations = withPatientEdits(
        {Edit::GantryAngle, Edit::CouchAngle, Edit::Isocentre, Edit::Energy, Edit::SwitchMachine, Edit::RangeShifter,
         Edit::RangeShifterUse, Edit::MachineGeometry, Edit::SpotPosition, Edit::SpotAtPatientEdge, Edit::AddSpot,
         Edit::RemoveSpot, Edit::AddControlPoint, Edit::RemoveControlPoint, Edit::Numbering, Edit::OffsetFromPeak});
    return operations;
}

template <>
const std::vector<Edit>& operationsOf<contract::EnergyForBraggPeakPositionRequest>()
{
    // The list has 16 operations. There are no spot or control-point edits, since this kind's
    // spots and maximumSpots are left untouched.
    static const std::vector<Edit> operations = withPatientEdits(
        {Edit::GantryAngle, Edit::CouchAngle, Edit::Isocentre, Edit::SwitchMachine, Edit::MachineGeometry,
         Edit::PointNearSurface, Edit::PointInside, Edit::PointAnywhere, Edit::AddPoint, Edit::RemovePoint,
         Edit::Numbering});
    return operations;
}

template <>
const std::vector<Edit>& operationsOf<contract::AirScatteringRequest>()
{
    // The list has 7 operations. There are no patient edits, since an air-scattering request has
    // no patient.
    static const std::vector<Edit> operations = {Edit::AirEnergy,       Edit::AirDistance,    Edit::AddAirEnergy,
                                                 Edit::RemoveAirEnergy, Edit::AddAirDistance, Edit::RemoveAirDistance,
                                                 Edit::Numbering};
    return operations;
}

}  // namespace

const std::string& highEnergyMachineLocation()
{
    // The location comes from the build's PPB_FUZZ_HIGH_ENERGY_MACHINE definition.
    static const std::string location = PPB_FUZZ_HIGH_ENERGY_MACHINE;
    return location;
}

// The first byte: bit 0 the phantom (water box or heterogeneous), bits 1-2 the field (one spot;
// 2 x 2 spots in one layer; one spot in each of 2 or 4 layers, the first through the range
// shifter), bits 3-4 the voxel size.
template <>
contract::ProtonPencilBeamDoseRequest editedRequest(const std::uint8_t* script, std::size_t size)
{
    EditReader reader(script, size);
    // The five low bits give 32 possible examples.
    const std::uint8_t key = reader.byte() & 0x1F;
    const auto& base = example<contract::ProtonPencilBeamDoseRequest>(key, [key] {
        example_requests::DoseRequestOptions options;
        options.patient = examplePatient(key);
        const int layout = (key >> 1) & 3;
        // Layout 0 gives {0, 10, 1, true}, 1 gives {10, 10, 1, false}, 2 gives {0, 10, 2, false},
        // and 3 gives {0, 10, 4, false}.
        options.field = {layout == 1 ? 10.0 : 0.0, 10.0, layout == 2 ? 2 : layout == 3 ? 4 : 1, layout == 0};
        return example_requests::doseRequest(request_fuzzing::sampleData(), options);
    });
    // Edits work on a copy, so the cached example stays as built.
    contract::ProtonPencilBeamDoseRequest request = base;
    RequestParts parts;
    parts.patient = request.mutable_patientmaterialmodel();
    parts.doseGrid = request.mutable_dosegrid();
    parts.settings = request.mutable_protonpencilbeamsettings();
    parts.machines = request.mutable_protontreatmentmachines();
    // Only the first ion beam is edited.
    parts.beam = request.mutable_ionradiationset()->mutable_ionbeams(0);
    parts.maximumSpots = request_fuzzing::MAXIMUM_DOSE_SPOTS;
    applyScript<decltype(request)>(reader, parts);
    return request;
}

// The first byte: bit 0 the phantom, bits 1-2 the number of layers less one (one spot each, the
// first through the range shifter when there are two or more), bits 3-4 the voxel size.
template <>
contract::BraggPeakPositionForEnergyRequest editedRequest(const std::uint8_t* script, std::size_t size)
{
    EditReader reader(script, size);
    // Bits 1 and 2 give 1 to 4 layers, so each key has its own example.
    const std::uint8_t key = reader.byte() & 0x1F;
    const auto& base = example<contract::BraggPeakPositionForEnergyRequest>(key, [key] {
        return example_requests::braggPeakRequest(request_fuzzing::sampleData(), examplePatient(key),
                                                  1 + ((key >> 1) & 3));
    });
    contract::BraggPeakPositionForEnergyRequest request = base;
    RequestParts parts;
    parts.patient = request.mutable_patientmaterialmodel();
    parts.machines = request.mutable_protontreatmentmachines();
    parts.beam = request.mutable_ionbeam();
    parts.offsets = request.mutable_offsetfrompeak();
    parts.maximumSpots = request_fuzzing::MAXIMUM_SEARCH_SPOTS;
    applyScript<decltype(request)>(reader, parts);
    return request;
}

// The first byte: bit 0 the phantom, bits 3-4 the voxel size.
template <>
contract::EnergyForBraggPeakPositionRequest editedRequest(const std::uint8_t* script, std::size_t size)
{
    EditReader reader(script, size);
    // The mask 0x19 drops bits 1 and 2. Keys that differ only there share one of 8 examples.
    const std::uint8_t key = reader.byte() & 0x19;
    const auto& base = example<contract::EnergyForBraggPeakPositionRequest>(
        key, [key] { return example_requests::energyRequest(request_fuzzing::sampleData(), examplePatient(key)); });
    contract::EnergyForBraggPeakPositionRequest request = base;
    RequestParts parts;
    parts.patient = request.mutable_patientmaterialmodel();
    parts.machines = request.mutable_protontreatmentmachines();
    parts.beam = request.mutable_ionbeam();
    parts.points = request.mutable_braggpeakpositions();
    applyScript<decltype(request)>(reader, parts);
    return request;
}

// The first byte picks nothing: there is one example.
template <>
contract::AirScatteringRequest editedRequest(const std::uint8_t* script, std::size_t size)
{
    EditReader reader(script, size);
    // The byte is consumed anyway, so a script's operations start at the same offset as in the
    // other kinds.
    reader.byte();
    const auto& base = example<contract::AirScatteringRequest>(
        0, [] { return example_requests::airScatteringRequest(request_fuzzing::sampleData()); });
    contract::AirScatteringRequest request = base;
    RequestParts parts;
    // Only the air part is set, which suits the air edits and Numbering's air branch, the only
    // operations this kind lists.
    parts.air = &request;
    applyScript<decltype(request)>(reader, parts);
    return request;
}

}  // namespace request_edits
