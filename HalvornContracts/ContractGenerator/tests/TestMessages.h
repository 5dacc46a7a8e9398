/*
 * Header-only helpers shared by several test files, all inline so that including the header in
 * more than one file links cleanly. bytes and hex convert between number lists, byte strings and
 * readable text for wire-level comparisons. TemporaryFolder gives each test a scratch folder tied
 * to its scope. fullPencilBeamRequest builds a populated ProtonPencilBeamDoseRequest with the help
 * of setPoint, setGrid and setMoments.
 */
#pragma once
// Helpers shared by the contract tests: byte strings written as numbers, a request that fills
// every kind of field the pencil-beam engine reads, and a scratch folder.
#include "HalvornContracts.pb.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace contract_test {

namespace contract = Tavmir::Halvorn::Contract::DataContractsNative;

// Each int is narrowed through unsigned char, so values from 128 to 255 become single bytes and
// values outside 0..255 wrap modulo 256. For example, bytes({1, 255}) is a two-character string
// whose second byte is 0xFF.
inline std::string bytes(std::initializer_list<int> values)
{
    std::string text;
    for (int value : values) {
        text += static_cast<char>(static_cast<unsigned char>(value));
    }
    return text;
}

// Upper-case hexadecimal, one blank between bytes, so failures read like the wire tables.
inline std::string hex(const std::string& data)
{
    std::string text;
    char pair[4];
    for (unsigned char byte : data) {
        // The cast avoids sign extension of the byte. For example, the data from bytes({1, 255})
        // renders as "01 FF". The four-byte buffer holds two digits plus the terminator.
        std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned>(byte));
        if (!text.empty()) {
            text += ' ';
        }
        text += pair;
    }
    return text;
}

// A new, empty folder under the system's temporary folder, removed with everything in it.
class TemporaryFolder {
public:
    TemporaryFolder()
    {
        // mkdtemp replaces the trailing XXXXXX in place, which is why it receives the string's
        // writable buffer.
        std::string pattern = (std::filesystem::temp_directory_path() / "contracts-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            // The constructor throws, so no destructor runs, and nothing is left to remove.
            throw std::runtime_error("cannot create a temporary folder");
        }
        m_path = pattern;
    }
    ~TemporaryFolder()
    {
        // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    // Copying is deleted so that two objects never remove the same folder.
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // This only joins the folder path and the name; it does not create the file.
    std::string file(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

inline void setPoint(contract::Point& point, double x, double y, double z)
{
    point.set_x(x);
    point.set_y(y);
    point.set_z(z);
}

// The strides describe an x-fastest layout: 1, nx and nx*ny. For example, sizes 2, 1, 3 give
// strides 1, 2, 2. The first point is always (-10, -20.5, 0), and the spacing is the same on all
// three axes.
inline void setGrid(contract::UniformPointGrid& grid, int nx, int ny, int nz, double spacing)
{
    setPoint(*grid.mutable_firstpoint(), -10.0, -20.5, 0.0);
    grid.mutable_gridspacing()->set_x(spacing);
    grid.mutable_gridspacing()->set_y(spacing);
    grid.mutable_gridspacing()->set_z(spacing);
    grid.mutable_gridsize()->set_x(nx);
    grid.mutable_gridsize()->set_y(ny);
    grid.mutable_gridsize()->set_z(nz);
    grid.mutable_gridstride()->set_x(1);
    grid.mutable_gridstride()->set_y(nx);
    grid.mutable_gridstride()->set_z(nx * ny);
}

inline void setMoments(contract::FermiEygesMoments& moments, double thetaSquared, double radiusTheta,
                       double radiusSquare, double definitionPlane)
{
    moments.set_thetasquared(thetaSquared);
    moments.set_radiustheta(radiusTheta);
    moments.set_radiussquare(radiusSquare);
    moments.set_definitionplane(definitionPlane);
}

// Each call builds a new request. Calls such as mutable_uniformsampling() with nothing set
// afterwards still leave those submessages present.
inline contract::ProtonPencilBeamDoseRequest fullPencilBeamRequest()
{
    contract::ProtonPencilBeamDoseRequest request;

    contract::ProtonPencilBeamSettings& settings = *request.mutable_protonpencilbeamsettings();
    settings.set_computationalhardware(contract::CPU);
    settings.mutable_raytracingmethod()->mutable_uniformsampling();
    settings.set_applynuclearscatteringcorrection(false);
    settings.mutable_multiplescatteringmodel()->mutable_rossimultiplescatteringmodel();
    settings.mutable_spotdecomposition()->mutable_manualprecision()->set_value(2);
    settings.mutable_spotcalculationboundingarea()->mutable_boundingareafromcylinder();
    settings.set_materialdatalocation("data/materials");
    settings.set_dosetowater(true);

    contract::PatientMaterialModel& patient = *request.mutable_patientmaterialmodel();
    patient.mutable_materialtable()->set_densitytomaterialreference("data/density_to_material.json");
    contract::DiscretePatientMaterialModel& discrete = *patient.mutable_discretepatientmaterialmodel();
    setGrid(*discrete.mutable_uniformpointgrid(), 2, 1, 3, 2.5);
    // The last index, 0.0012, is not a whole number.
    for (float value : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 0.0012f}) {
        discrete.mutable_continuousmediaindices()->add_value(value);
    }
    discrete.set_interpolationrule(contract::NearestNeighbourInterpolation);

    contract::ProtonTreatmentMachine& machine = *request.add_protontreatmentmachines();
    machine.set_treatmentmachineid("Gantry 1");
    machine.mutable_geometry()->set_sourcetoisocenter(3000.0);
    machine.mutable_geometry()->set_xfocustoisocenter(2100.0);
    machine.mutable_geometry()->set_yfocustoisocenter(1800.0);
    machine.set_iddlocation("data/machine");
    contract::RangeShifter& rangeShifter = *machine.add_rangeshifters();
    rangeShifter.set_rangeshifterid("RS 7.5");
    rangeShifter.set_thickness(75.0);
    rangeShifter.set_position(300.0);
    rangeShifter.set_materialid(contract::LEXAN);

    contract::IonRadiationSet& radiationSet = *request.mutable_ionradiationset();
    radiationSet.set_primarydosimeterunit(contract::NumberOfParticles);
    contract::IonBeam& beam = *radiationSet.add_ionbeams();
    beam.set_beamnumber(0);
    beam.set_treatmentmachineid("Gantry 1");
    beam.set_radiationtype(contract::Proton);
    beam.set_scanmode(contract::StandardPencilBeamScanning);
    // Two control points are built, with indices 5 and 2 from 5 - 3 * cp and energies 150.25 and
    // 151.25. Only the second names "RS 7.5", the range shifter defined on the machine.
    for (int cp = 0; cp < 2; ++cp) {
        contract::ControlPoint& controlPoint = *beam.add_controlpoints();
        controlPoint.set_controlpointindex(5 - 3 * cp);
        controlPoint.set_nominalbeamenergy(150.25 + cp);
        setPoint(*controlPoint.mutable_isocenterposition(), 1.5, -2.25, 100.0);
        controlPoint.set_gantryangle(90.0);
        controlPoint.set_patientsupportangle(0.0);
        // Setting the roll angle to 0 is enough to make the table top present.
        controlPoint.mutable_tabletop()->set_rollangle(0.0);
        if (cp == 1) {
            controlPoint.set_rangeshifterid("RS 7.5");
        }
        for (int s = 0; s < 3; ++s) {
            contract::ScanSpotPosition& spot = *controlPoint.add_scanspotpositions();
            // The spots for s = 0, 1, 2 get indices 0, -1, -2, x -12.5, -7.5, -2.5, y 0, 7, 14 and
            // intensities 0.1, 0.2 and about 0.3.
            spot.set_scanspotpositionindex(-s);
            spot.set_x(-12.5 + 5.0 * s);
            spot.set_y(7.0 * s);
            setMoments(*spot.mutable_fermieygesmomentsx(), 1e-5, 2e-3, 9.0, 400.0);
            setMoments(*spot.mutable_fermieygesmomentsy(), 2e-5, -1e-3, 16.0, 400.0);
            spot.set_spotintensity(0.1 * (s + 1));
        }
    }

    contract::DoseGrid& doseGrid = *request.mutable_dosegrid();
    doseGrid.set_samegridaspatientmaterialmodel(false);
    // The dose grid has its own 4 by 3 by 2 grid with strides 1, 4 and 12. Because
    // SameGridAsPatientMaterialModel is set explicitly to false, it is still present.
    setGrid(*doseGrid.mutable_uniformpointgrid(), 4, 3, 2, 1.0);
    return request;
}

}  // namespace contract_test
