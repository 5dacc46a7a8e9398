// The summary of a run, from hand-made result files: the numbers it prints are the ones the
// files hold, measured from the entry face, and results that disagree with themselves are
// reported instead of summarised.
#include "tools/request_builder/ResultSummary.h"

#include "HalvornContracts/ContractGenerator/MessageFile.h"
#include "ProtonPencilBeam/tests/TestFolder.h"
#include "SpotDoseBytes.h"
#include "tools/request_builder/ExampleRequests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace result_summary;

const example_requests::SampleData DATA = example_requests::sampleDataUnder(PPB_SAMPLE_DATA_DIR);
constexpr double VOXEL = 4.0;

void expectContains(const std::string& text, const std::string& part)
{
    EXPECT_NE(text.find(part), std::string::npos) << "missing \"" << part << "\" in\n" << text;
}

void fillGrid(contract::UniformPointGrid* grid, double x, double y, double z, int nx, int ny, int nz)
{
    grid->mutable_firstpoint()->set_x(x);
    grid->mutable_firstpoint()->set_y(y);
    grid->mutable_firstpoint()->set_z(z);
    grid->mutable_gridspacing()->set_x(VOXEL);
    grid->mutable_gridsize()->set_x(nx);
    grid->mutable_gridsize()->set_y(ny);
    grid->mutable_gridsize()->set_z(nz);
}

class ResultSummary : public ::testing::Test {
protected:
    ResultSummary()
    {
        example_requests::DoseRequestOptions options;
        options.patient.voxelSize = VOXEL;
        options.field.singleSpot = true;
        write("dose.req", example_requests::doseRequest(DATA, options));
        m_run.workingDirectory = m_folder.path().string();
        m_run.requestFile = "dose.req";
        m_run.resultFile = "result.pb";
    }

    void write(const std::string& name, const google::protobuf::Message& message) const
    {
        ASSERT_TRUE(contracts::writeMessageToFile(m_folder / name, message));
    }
    // The summary of the run after its result file has been written anew.
    Summary summaryOf(const google::protobuf::Message& result)
    {
        write(m_run.resultFile, result);
        return summarizeRun(m_run);
    }

    // The entry face of the 4 mm water box lies at DICOM y = -154.
    const double m_surfaceY = example_requests::patientSurfaceY(VOXEL);
    TestFolder m_folder;
    RunRecord m_run;
};

TEST_F(ResultSummary, SpotDosesAreWeightedAndTheCentralAxisReadThroughTheIsocentre)
{
    // A 3 x 5 x 3 dose grid whose middle column runs through the isocentre (0, 0, 0).
    contract::ProtonSpotDoses result;
    fillGrid(result.mutable_relativespotdoses()->mutable_uniformpointgrid(), -VOXEL, -140.0, -VOXEL, 3, 5, 3);
    result.mutable_relativespotdoses()->mutable_relativedosevalues()->set_reference("result.pb.bin");
    for (int spot = 0; spot < 2; ++spot)
        result.add_spotidentifications()->set_scanspotpositionindex(spot);
    // Voxel 25 is (1, 3, 1) on the axis, 26 mm deep; voxel 12 is (0, 4, 0), off the axis.
    m_folder.writeFile("result.pb.bin",
                       Bytes().int32(2).record(0, 1.0f, {{25, 2.0f}, {12, 5.0f}}).record(1, 0.5f, {{25, 1.0f}}).text());
    ASSERT_EQ(-140.0 + 3 * VOXEL - m_surfaceY, 26.0);

    m_run.algorithm = "ProtonPencilBeamAlignedAlgorithmAsSpotDose";
    m_run.seconds = 4.0;
    const Summary summary = summaryOf(result);
    EXPECT_TRUE(summary.ok);
    expectContains(summary.text, "ProtonPencilBeamAlignedAlgorithmAsSpotDose        0      4.00  2 spots");
    expectContains(summary.text, "2 spots, 0.5 spots/s, max dose 5, on the central axis 2.5 at 26.0 mm");

    // A result that names more spots than the file holds is reported, not summarised as fine.
    result.add_spotidentifications();
    const Summary mismatch = summaryOf(result);
    EXPECT_FALSE(mismatch.ok);
    expectContains(mismatch.text, "the spot-dose file holds 2 records for 3 spot identifications");
}

TEST_F(ResultSummary, BeamDoseValuesMustCoverTheGrid)
{
    contract::ProtonBeamDoses result;
    auto* doses = result.mutable_relativebeamdoses();
    fillGrid(doses->mutable_uniformpointgrid(), -VOXEL, -150.0, -VOXEL, 3, 2, 3);
    for (int voxel = 0; voxel < 18; ++voxel)
        doses->mutable_relativebeamdosevalues()->add_value(voxel == 4 ? 9.0f : voxel == 10 ? 7.0f : 0.5f);
    m_run.algorithm = "ProtonPencilBeamAlgorithmAsBeamDose";
    const Summary summary = summaryOf(result);
    EXPECT_TRUE(summary.ok) << summary.text;
    // Voxel 4 is (1, 1, 0), off the axis column (1, y, 1); voxel 10 is (1, 1, 1), 8 mm deep.
    expectContains(summary.text, "1 spot, max dose 9, on the central axis 7 at 8.0 mm");

    doses->mutable_relativebeamdosevalues()->mutable_value()->RemoveLast();
    const Summary cut = summaryOf(result);
    EXPECT_FALSE(cut.ok);
    expectContains(cut.text, "cannot summarise: the beam dose holds 17 values for a grid of 18 voxels");
}

TEST_F(ResultSummary, DistalDepthOnTheCentralAxisAndItsShiftFromAnotherResult)
{
    // The axis column (1, y, 1) of a 3 x 6 x 3 grid whose first voxel centre lies 4 mm deep.
    const auto beamDose = [](const std::vector<float>& axis, int nx) {
        contract::ProtonBeamDoses result;
        fillGrid(result.mutable_relativebeamdoses()->mutable_uniformpointgrid(), -VOXEL, -150.0, -VOXEL, nx, 6, 3);
        auto* values = result.mutable_relativebeamdoses()->mutable_relativebeamdosevalues();
        for (int voxel = 0; voxel < nx * 6 * 3; ++voxel) {
            const int x = voxel % nx, y = voxel / nx % 6, z = voxel / (nx * 6);
            values->add_value(x == 1 && z == 1 ? axis[y] : 0.0f);
        }
        return result;
    };
    m_run.algorithm = "ProtonPencilBeamAlgorithmAsBeamDose";
    m_run.compareResultFile = "water.pb";
    m_run.compareLabel = "water";
    // 80 % of the maximum 10 lies a quarter of the way from 9 (12 mm deep) to 5 (16 mm deep).
    write("water.pb", beamDose({0, 4, 10, 9, 5, 0}, 3));
    expectContains(summaryOf(beamDose({4, 10, 9, 5, 0, 0}, 3)).text,
                   "on the central axis 10 at 8.0 mm, distal 80 % at 13.0 mm (water at 17.0 mm, shift -4.0 mm)");
    // The distal edge is the deepest peak's, also where a shallower layer peaks higher: 80 % of 6
    // lies 0.3 of the way from 6 (12 mm deep) to 2.
    expectContains(summaryOf(beamDose({10, 4, 6, 2, 0, 0}, 3)).text,
                   "on the central axis 10 at 4.0 mm, distal 80 % at 13.2 mm (water at 17.0 mm, shift -3.8 mm)");
    expectContains(summaryOf(beamDose({4, 10, 9, 9, 9, 9}, 3)).text,
                   "distal 80 % not within the grid (water at 17.0 mm)");

    write("water.pb", beamDose({0, 4, 10, 9, 5, 0}, 5));
    const Summary otherGrid = summaryOf(beamDose({4, 10, 9, 5, 0, 0}, 3));
    EXPECT_FALSE(otherGrid.ok);
    expectContains(otherGrid.text, "cannot summarise: water.pb holds another dose grid");
}

TEST_F(ResultSummary, SearchesReportDepthsBelowTheEntryFace)
{
    example_requests::PatientOptions patient;
    patient.voxelSize = VOXEL;
    write("bragg.req", example_requests::braggPeakRequest(DATA, patient, 2));
    contract::BraggPeakPositionForEnergyResult peaks;
    auto* found = peaks.add_cpindexandpeakandtailpositions()->add_peakandtailpositions();
    found->mutable_braggpeak()->set_y(m_surfaceY + 50.0);
    found->mutable_tailend()->set_y(m_surfaceY + 60.0);
    peaks.add_cpindexandpeakandtailpositions()->add_peakandtailpositions();
    write("bragg.pb", peaks);
    m_run.algorithm = "BraggPeakPositionForEnergyAlgorithm";
    m_run.requestFile = "bragg.req";
    m_run.resultFile = "bragg.pb";
    const Summary bragg = summarizeRun(m_run);
    EXPECT_TRUE(bragg.ok);
    expectContains(bragg.text, "(tail: 10 mm of water beyond the peak)\n");
    expectContains(bragg.text, " MeV + range shifter: peak 50.0 mm, tail 60.0 mm\n");
    expectContains(bragg.text, " MeV: no peak\n");

    write("energy.req", example_requests::energyRequest(DATA, patient));
    contract::EnergyForBraggPeakPositionResult energies;
    for (const float energy : {77.25f, -1.0f, 150.0f, 180.5f})
        energies.add_energies(energy);
    write("energy.pb", energies);
    m_run.algorithm = "EnergyForBraggPeakPositionAlgorithm";
    m_run.requestFile = "energy.req";
    m_run.resultFile = "energy.pb";
    expectContains(summarizeRun(m_run).text,
                   "50.0 mm: 77.2 MeV; 100.0 mm: none; 150.0 mm: 150.0 MeV; 200.0 mm: 180.5 MeV");
}

TEST_F(ResultSummary, FailedRunsShowTheirLastFatalLine)
{
    m_run.algorithm = "AirScatteringAlgorithm";
    m_run.exitCode = 6;
    m_run.log = "20240102:030405 FATAL ExecutableLibrary - Calculation failed (error): first\n"
                "FATAL ExecutableLibrary - Calculation failed (error): Air-scattering calculation is not available yet.\n"
                "INFO ExecutableLibrary - Done with dose calculation.\n";
    const Summary failed = summarizeRun(m_run);
    EXPECT_TRUE(failed.ok);
    expectContains(failed.text, "failed: Calculation failed (error): Air-scattering calculation is not available yet.");

    m_run.exitCode = -1;
    m_run.signal = 11;
    const Summary crashed = summarizeRun(m_run);
    EXPECT_FALSE(crashed.ok);
    expectContains(crashed.text, "ended by signal 11");

    EXPECT_EQ(lastFatalMessage("20240102:030405 FATAL ExecutableLibrary - text\n"), "text");
    EXPECT_EQ(lastFatalMessage("INFO ExecutableLibrary - no failure\n"), "");
}

}  // namespace
