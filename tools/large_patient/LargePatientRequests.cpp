// large_patient_requests OUT_DIR: writes into OUT_DIR a patient of 512 x 512 x 300 voxels of 1 mm
// (the example water box, 1 mm voxels, in the middle of air) as the continuous media indices file
// patient.cmi, and a dose, a Bragg-peak and an energy request over it (dose.req, bragg.req,
// energy.req) that name the file and, for the doses, a grid of 10 x 10 x 10 voxels of 2 mm around
// the isocentre. The file holds 78.6 million floats (315 MB): keep OUT_DIR out of the repository.
#include "HalvornContracts/ContractGenerator/MessageFile.h"
#include "tools/request_builder/ExampleRequests.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/wire_format_lite.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace example_requests;

constexpr int PATIENT_NX = 512;
constexpr int PATIENT_NY = 512;
constexpr int PATIENT_NZ = 300;
constexpr double PATIENT_VOXEL = 1.0;
// A density that the sample lookup maps to air.
constexpr float AIR_DENSITY = 0.0012f;

constexpr int DOSE_VOXELS_PER_AXIS = 10;
constexpr double DOSE_VOXEL = 2.0;

// A grid of n voxels per axis as given, centred on the DICOM origin up to half a voxel, with
// the strides of values stored z fastest.
void fillGrid(contract::UniformPointGrid* grid, int nx, int ny, int nz, double voxel)
{
    setTriplet(grid->mutable_firstpoint(), -(nx / 2) * voxel, -(ny / 2) * voxel, -(nz / 2) * voxel);
    setTriplet(grid->mutable_gridspacing(), voxel, voxel, voxel);
    setTriplet(grid->mutable_gridsize(), nx, ny, nz);
    setTriplet(grid->mutable_gridstride(), ny * nz, nz, 1);
}

// The example box's voxels copied into a large grid of air; the box's centres fall on the
// grid's, both being whole millimetres.
std::vector<float> largePatient(const contract::DiscretePatientMaterialModel& box, const contract::UniformPointGrid& large)
{
    const auto& boxGrid = box.uniformpointgrid();
    const auto offset = [&](double boxFirst, double largeFirst) {
        return static_cast<std::int64_t>((boxFirst - largeFirst) / PATIENT_VOXEL + 0.5);
    };
    const std::int64_t ox = offset(boxGrid.firstpoint().x(), large.firstpoint().x());
    const std::int64_t oy = offset(boxGrid.firstpoint().y(), large.firstpoint().y());
    const std::int64_t oz = offset(boxGrid.firstpoint().z(), large.firstpoint().z());
    const std::int64_t bx = boxGrid.gridsize().x(), by = boxGrid.gridsize().y(), bz = boxGrid.gridsize().z();
    const auto& boxValues = box.continuousmediaindices().value();

    std::vector<float> values;
    values.reserve(static_cast<std::size_t>(PATIENT_NX) * PATIENT_NY * PATIENT_NZ);
    for (std::int64_t ix = 0; ix < PATIENT_NX; ++ix) {
        for (std::int64_t iy = 0; iy < PATIENT_NY; ++iy) {
            for (std::int64_t iz = 0; iz < PATIENT_NZ; ++iz) {
                const std::int64_t i = ix - ox, j = iy - oy, k = iz - oz;
                const bool inBox = i >= 0 && i < bx && j >= 0 && j < by && k >= 0 && k < bz;
                values.push_back(inBox ? boxValues[static_cast<int>((i * by + j) * bz + k)] : AIR_DENSITY);
            }
        }
    }
    return values;
}

// The values as one packed field, four bytes a voxel (the generated serialiser would give each
// value a tag of its own, a quarter more bytes); the reader takes either form.
void writePackedIndices(const std::filesystem::path& path, const std::vector<float>& values)
{
    using google::protobuf::internal::WireFormatLite;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    {
        google::protobuf::io::OstreamOutputStream stream(&file);
        google::protobuf::io::CodedOutputStream output(&stream);
        const auto bytes = static_cast<std::uint32_t>(values.size() * sizeof(float));
        output.WriteTag(WireFormatLite::MakeTag(contract::ContinuousMediaIndices::kValueFieldNumber,
                                                WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
        output.WriteVarint32(bytes);
        output.WriteRaw(values.data(), static_cast<int>(bytes));
        if (output.HadError())
            throw std::runtime_error("cannot write " + path.string());
    }
    file.close();
    if (!file)
        throw std::runtime_error("cannot write " + path.string());
    std::cout << path.string() << ": " << std::filesystem::file_size(path) << " bytes\n";
}

// The request's patient becomes the large one, read from the file.
void usePatientFile(contract::PatientMaterialModel* model, const contract::UniformPointGrid& grid,
                    const std::string& path)
{
    auto* discrete = model->mutable_discretepatientmaterialmodel();
    *discrete->mutable_uniformpointgrid() = grid;
    discrete->mutable_continuousmediaindices()->clear_value();
    discrete->mutable_continuousmediaindices()->set_reference(path);
}

void write(const std::filesystem::path& path, const google::protobuf::Message& message)
{
    if (!contracts::writeMessageToFile(path.string(), message))
        throw std::runtime_error("cannot write " + path.string());
    std::cout << path.string() << ": " << std::filesystem::file_size(path) << " bytes\n";
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::cerr << "usage: large_patient_requests OUT_DIR\n";
        return 2;
    }
    try {
        const std::filesystem::path out = std::filesystem::absolute(argv[1]);
        std::filesystem::create_directories(out);
        const SampleData data = sampleDataUnder(PPB_SAMPLE_DATA_DIR);
        const PatientOptions box{Phantom::WaterBox, PATIENT_VOXEL};

        DoseRequestOptions doseOptions;
        doseOptions.patient = box;
        doseOptions.field.fieldSize = 10.0;
        doseOptions.field.spotSpacing = 5.0;
        doseOptions.field.layers = 2;
        auto dose = doseRequest(data, doseOptions);

        contract::UniformPointGrid patientGrid;
        fillGrid(&patientGrid, PATIENT_NX, PATIENT_NY, PATIENT_NZ, PATIENT_VOXEL);
        const std::filesystem::path patientFile = out / "patient.cmi";
        writePackedIndices(patientFile,
                           largePatient(dose.patientmaterialmodel().discretepatientmaterialmodel(), patientGrid));

        usePatientFile(dose.mutable_patientmaterialmodel(), patientGrid, patientFile.string());
        dose.mutable_dosegrid()->set_samegridaspatientmaterialmodel(false);
        fillGrid(dose.mutable_dosegrid()->mutable_uniformpointgrid(), DOSE_VOXELS_PER_AXIS, DOSE_VOXELS_PER_AXIS,
                 DOSE_VOXELS_PER_AXIS, DOSE_VOXEL);
        write(out / "dose.req", dose);

        auto bragg = braggPeakRequest(data, box, 2);
        usePatientFile(bragg.mutable_patientmaterialmodel(), patientGrid, patientFile.string());
        write(out / "bragg.req", bragg);

        auto energy = energyRequest(data, box);
        usePatientFile(energy.mutable_patientmaterialmodel(), patientGrid, patientFile.string());
        write(out / "energy.req", energy);
    } catch (const std::exception& error) {
        std::cerr << "large_patient_requests: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
