// Files that cannot be opened, read or written, or that hold what the program refuses, seen as the
// calling service sees them: the exit code and FATAL line of each, and before it an ERROR line that
// names the file as the request or the command line gave it, as the program resolved it against the
// working directory, and the reason. Paths in these requests are relative to the working directory, the usual place
// of the mistake.
#include "ProtonPencilBeam/ContractMessages.h"
#include "ProtonPencilBeam/AlgorithmNames.h"
#include "PhantomRequests.h"
#include "ProgramFixture.h"
#include "SpotDoseFile.h"
#include "ValidRequests.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct LogLine {
    std::string logger;
    std::string text;
};

class FileFailuresTest : public ProgramFixture {
protected:
    // The sample material data and machine, copied into the working folder as "materials" and
    // "machine", so that a case can break them; the requests name them relative to it.
    void copySampleData() const
    {
        for (const auto& entry : fs::directory_iterator(work))
            if (entry.path().filename() != "request.bin")
                fs::remove_all(entry.path());
        const std::string data = PPB_SAMPLE_DATA_DIR;
        fs::copy(data + "/materials", work + "/materials", fs::copy_options::recursive);
        fs::copy(data + "/machines/SampleMachine", work + "/machine", fs::copy_options::recursive);
    }

    // The request of each name on the copied data, serialised.
    static std::string requestFor(const std::string& algorithm)
    {
        const RequestFiles files("materials", "machine", "materials/MassDensityToMaterial.json");
        if (algorithm == BRAGG_PEAK_POSITION_FOR_ENERGY_ALGORITHM)
            return validBraggPeakRequest(files).SerializeAsString();
        if (algorithm == ENERGY_FOR_BRAGG_PEAK_POSITION_ALGORITHM)
            return validEnergyRequest(files).SerializeAsString();
        if (algorithm == AIR_SCATTERING_ALGORITHM)
            return validAirScatteringRequest(files).SerializeAsString();
        return validPencilBeamRequest(files).SerializeAsString();
    }

    // A path of the working folder as the program resolves it.
    std::string resolved(const std::string& path) const { return (fs::path(work) / path).lexically_normal().string(); }

    // Each ERROR line, then the FATAL line of the run.
    static void expectErrorsBeforeFatal(const ProgramRun& result, const std::vector<LogLine>& errors,
                                        const std::string& fatal)
    {
        const std::size_t fatalAt = result.log.find("FATAL ExecutableLibrary - " + fatal + "\n");
        EXPECT_NE(fatalAt, std::string::npos) << "FATAL " << fatal << "\n" << result.log;
        for (const LogLine& error : errors) {
            const std::size_t errorAt = result.log.find("ERROR " + error.logger + " - " + error.text + "\n");
            EXPECT_NE(errorAt, std::string::npos) << "ERROR " << error.text << "\n" << result.log;
            EXPECT_LT(errorAt, fatalAt) << error.text;
        }
    }

    // No temporary result file (".RESULT.XXXXXXXX") is left in the working folder or below it.
    void expectNoTemporaryFileLeft() const
    {
        for (const auto& entry : fs::recursive_directory_iterator(work))
            EXPECT_NE(entry.path().filename().string().rfind(".result.pb.", 0), 0u) << "left: " << entry.path();
    }

    static bool runsAsSuperuser() { return ::geteuid() == 0; }
};

const std::string EXECUTABLE = "ExecutableLibrary";
const std::string DEPTH_DOSE_READER = "TreatmentDeviceStorage";

TEST_F(FileFailuresTest, EveryFileThatCannotBeOpenedOrReadIsNamedBeforeTheFatalLine)
{
    struct Case {
        std::string what;
        std::string algorithm;
        std::string request;  // the request file's content; empty for the name's valid request
        std::function<void()> breakFiles;
        std::string requestName;  // on the command line
        std::string resultName;   // on the command line
        int exitCode;
        std::string fatal;
        std::vector<LogLine> errors;
        bool superuserCanOpen = false;  // the superuser reads and writes any file: the case runs only for others
    };
    auto indicesInAFile =
        validPencilBeamRequest(RequestFiles("materials", "machine", "materials/MassDensityToMaterial.json"));
    auto* indices = indicesInAFile.mutable_patientmaterialmodel()
                        ->mutable_discretepatientmaterialmodel()
                        ->mutable_continuousmediaindices();
    indices->clear_value();
    indices->set_reference("p.cmi");
    const auto densityFile = [](const std::string& path) {
        return validBraggPeakRequest(RequestFiles("materials", "machine", path)).SerializeAsString();
    };
    const std::string indicesFile = indicesInAFile.SerializeAsString();
    const std::string& air = AIR_SCATTERING_ALGORITHM;
    const std::string& bragg = BRAGG_PEAK_POSITION_FOR_ENERGY_ALGORITHM;
    const std::string& beamDose = PROTON_PENCIL_BEAM_ALGORITHM_AS_BEAM_DOSE;
    const std::string requestNotOpened = "Could not open request file.";
    const std::string requestNotRead = "Calculation request file could no be read.";
    const std::string resultNotSaved = "Result could not be saved to file.";
    const std::string noSuchFile = "No such file or directory";
    const std::string notReadable = "Input/output error";  // a read of /proc/self/mem at address 0
    const std::string indicesNotRead = "Calculation failed (error): Cannot read input patient material model.";
    const std::string idd = "Calculation failed (error): Error validating JSON Integral Depth Dose file";
    const std::vector<Case> cases = {
        {"missing request file", air, "", [] {}, "missing.bin", "result.pb", 8, requestNotOpened,
         {{EXECUTABLE, "Could not open file 'missing.bin' (" + resolved("missing.bin") + "): " + noSuchFile}}},
        {"request file that is a folder", air, "", [&] { folder.makeFolder("work/a-folder"); }, "a-folder", "result.pb", 8,
         requestNotOpened,
         {{EXECUTABLE, "Could not open file 'a-folder' (" + resolved("a-folder") + "): Is a directory"}}},
        {"request file without the right to read it", air, "",
         [&] { fs::permissions(work + "/request.bin", fs::perms::none); }, "request.bin", "result.pb", 8,
         requestNotOpened,
         {{EXECUTABLE, "Could not open file 'request.bin' (" + resolved("request.bin") + "): Permission denied"}},
         true},
        {"request file whose read fails", air, "", [] {}, "/proc/self/mem", "result.pb", 4, requestNotRead,
         {{EXECUTABLE, "Could not read file '/proc/self/mem' (/proc/self/mem): " + notReadable}}},
        {"request file that holds no request", air, "", [&] { folder.writeFile("work/text.bin", "request = {}\n"); },
         "text.bin", "result.pb", 4, requestNotRead,
         {{EXECUTABLE, "Could not read file 'text.bin' (" + resolved("text.bin") +
                           "): not a AirScatteringRequest in the wire encoding"}}},
        {"result in a missing folder", air, "", [] {}, "request.bin", "nofolder/result.pb", 7, resultNotSaved,
         {{EXECUTABLE, "Could not create a temporary file beside 'nofolder/result.pb' (" +
                           resolved("nofolder/result.pb") + "): " + noSuchFile}}},
        {"result in a folder that is a file", air, "", [&] { folder.writeFile("work/plain.txt", "x"); }, "request.bin",
         "plain.txt/result.pb", 7, resultNotSaved,
         {{EXECUTABLE, "Could not create a temporary file beside 'plain.txt/result.pb' (" +
                           resolved("plain.txt/result.pb") + "): Not a directory"}}},
        {"result that is a folder", air, "", [&] { folder.makeFolder("work/out"); }, "request.bin", "out", 7,
         resultNotSaved,
         {{EXECUTABLE, "Could not create a temporary file beside 'out' (" + resolved("out") + "): Is a directory"}}},
        {"result in a read-only folder", air, "",
         [&] {
             folder.makeFolder("work/read-only");
             fs::permissions(work + "/read-only", fs::perms::owner_read | fs::perms::owner_exec);
         },
         "request.bin", "read-only/result.pb", 7, resultNotSaved,
         {{EXECUTABLE, "Could not create a temporary file beside 'read-only/result.pb' (" +
                           resolved("read-only/result.pb") + "): Permission denied"}},
         true},
        {"missing continuous media indices file", beamDose, indicesFile, [] {}, "request.bin", "result.pb", 6,
         indicesNotRead, {{EXECUTABLE, "Could not open file 'p.cmi' (" + resolved("p.cmi") + "): " + noSuchFile}}},
        {"continuous media indices file that holds no indices", beamDose, indicesFile,
         [&] { folder.writeFile("work/p.cmi", "values = 1\n"); },
         "request.bin", "result.pb", 6, indicesNotRead,
         {{EXECUTABLE, "Could not read file 'p.cmi' (" + resolved("p.cmi") +
                           "): not a ContinuousMediaIndices in the wire encoding"}}},
        {"missing material list", air, "", [&] { fs::remove(work + "/materials/materials_List.txt"); }, "request.bin",
         "result.pb", 6, "Calculation failed (error): Materials_Data::readMaterialList cannot open file",
         {{EXECUTABLE, "Could not open file 'materials/materials_List.txt' (" +
                           resolved("materials/materials_List.txt") + "): " + noSuchFile}}},
        {"missing ICRU table", bragg, "", [&] { fs::remove(work + "/materials/PencilBeam/Lung.txt"); }, "request.bin",
         "result.pb", 6, "Calculation failed (error): ICRU_Data::readFile - cannot open file",
         {{EXECUTABLE, "Could not open file 'materials/PencilBeam/Lung.txt' (" +
                           resolved("materials/PencilBeam/Lung.txt") + "): " + noSuchFile}}},
        {"density-to-material file that is a device", bragg, densityFile("/dev/null"), [] {},
         "request.bin", "result.pb", 9,
         "Calculation failed (validation error): The density to material reference path part of the request does "
         "not exist or isn't a file: '/dev/null'",
         {{EXECUTABLE, "Could not open file '/dev/null' (/dev/null): not a regular file"}}},
        {"density-to-material file that is a link in a loop", bragg, densityFile("loop"),
         [&] { fs::create_symlink("loop", work + "/loop"); }, "request.bin", "result.pb", 9,
         "Calculation failed (validation error): The density to material reference path part of the request does "
         "not exist or isn't a file: 'loop'",
         {{EXECUTABLE, "Could not open file 'loop' (" + resolved("loop") + "): Too many levels of symbolic links"}}},
        {"density-to-material file that is no JSON", bragg, "",
         [&] { folder.writeFile("work/materials/MassDensityToMaterial.json", "{ 1 }"); }, "request.bin", "result.pb",
         6, "Calculation failed (error): <unspecified file>(1): expected key string",
         {{EXECUTABLE, "Could not read file 'materials/MassDensityToMaterial.json' (" +
                           resolved("materials/MassDensityToMaterial.json") +
                           "): malformed JSON at line 1: expected key string"}}},
        {"material list without its count", air, "",
         [&] { folder.writeFile("work/materials/materials_List.txt", "Water\n"); }, "request.bin", "result.pb", 6,
         "Calculation failed (error): Materials_Data::readMaterialList cannot read the number of materials",
         {{EXECUTABLE, "Could not read file 'materials/materials_List.txt' (" +
                           resolved("materials/materials_List.txt") +
                           "): Materials_Data::readMaterialList cannot read the number of materials"}}},
        {"empty ICRU table", bragg, "", [&] { folder.writeFile("work/materials/PencilBeam/Lung.txt", ""); },
         "request.bin", "result.pb", 6,
         "Calculation failed (logic error): ICRU_Data::readFile - File format error: Failed to read the material name",
         {{EXECUTABLE, "Could not read file 'materials/PencilBeam/Lung.txt' (" +
                           resolved("materials/PencilBeam/Lung.txt") +
                           "): ICRU_Data::readFile - File format error: Failed to read the material name"}}},
        {"IDD location that is no folder", bragg, "", [&] { fs::remove_all(work + "/machine"); }, "request.bin",
         "result.pb", 9,
         "Calculation failed (validation error): Request proton treatment machine IDD location is not a directory.",
         {{EXECUTABLE, "Could not open folder 'machine' (" + resolved("machine") + "): " + noSuchFile}}},
        {"IDD location that is a link in a loop", bragg, "",
         [&] {
             fs::remove_all(work + "/machine");
             fs::create_symlink("machine", work + "/machine");
         },
         "request.bin", "result.pb", 9,
         "Calculation failed (validation error): Request proton treatment machine IDD location is not a directory.",
         {{EXECUTABLE,
           "Could not open folder 'machine' (" + resolved("machine") + "): Too many levels of symbolic links"}}},
        {"density-to-material file whose read fails", bragg, densityFile("/proc/self/mem"), [] {},
         "request.bin", "result.pb", 6,
         "Calculation failed (error): basic_filebuf::xsgetn error reading the file: " + notReadable,
         {{EXECUTABLE, "Could not read file '/proc/self/mem' (/proc/self/mem): " + notReadable}}},
        {"missing depth-dose folder", bragg, "", [&] { fs::remove_all(work + "/machine/meas"); }, "request.bin",
         "result.pb", 6, "Calculation failed (error): IDD file directory 'machine/meas/' does not exist.",
         {{EXECUTABLE, "Could not open folder 'machine/meas/' (" + resolved("machine/meas/") + "): " + noSuchFile}}},
        {"depth-dose folder that cannot be looked into", beamDose, "",
         [&] {
             fs::remove_all(work + "/machine/meas");
             fs::create_symlink("meas", work + "/machine/meas");
         },
         "request.bin", "result.pb", 6,
         "Calculation failed (error): boost::filesystem::status: Too many levels of symbolic links: \"machine/meas\"",
         {{EXECUTABLE, "Could not open folder 'machine/meas/' (" + resolved("machine/meas/") +
                           "): Too many levels of symbolic links"}}},
        {"depth-dose files that cannot be opened or read", bragg, "",
         [&] {
             folder.makeFolder("work/machine/meas/IDD_000MeV.json");
             fs::create_symlink("/proc/self/mem", work + "/machine/meas/IDD_001MeV.json");
         },
         "request.bin", "result.pb", 6, idd,
         {{DEPTH_DOSE_READER, "Could not open file 'machine/meas/IDD_000MeV.json' (" +
                                  resolved("machine/meas/IDD_000MeV.json") + "): Is a directory"},
          {DEPTH_DOSE_READER, "Could not read file 'machine/meas/IDD_001MeV.json' (" +
                                  resolved("machine/meas/IDD_001MeV.json") + "): " + notReadable}}},
        {"depth-dose files cut short or holding what the reader refuses", bragg, "",
         [&] {
             folder.writeFile("work/machine/meas/IDD_000MeV.json", "{\n \"Header\": {");
             folder.writeFile("work/machine/meas/IDD_001MeV.json", "{}");
         },
         "request.bin", "result.pb", 6, idd,
         {{DEPTH_DOSE_READER, "Could not read file 'machine/meas/IDD_000MeV.json' (" +
                                  resolved("machine/meas/IDD_000MeV.json") +
                                  "): malformed JSON at line 2: expected key string"},
          {DEPTH_DOSE_READER, "Could not use file 'machine/meas/IDD_001MeV.json' (" +
                                  resolved("machine/meas/IDD_001MeV.json") +
                                  "): Measured IDD data input contains less than 3 depths."}}},
        {"empty depth-dose folder", bragg, "",
         [&] {
             fs::remove_all(work + "/machine/meas");
             folder.makeFolder("work/machine/meas");
         },
         "request.bin", "result.pb", 6, idd,
         {{DEPTH_DOSE_READER, "Could not use folder 'machine/meas/' (" + resolved("machine/meas/") +
                                  "): Measured IDD data input contains less than 2 IDD curves."}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.superuserCanOpen && runsAsSuperuser())
            continue;
        copySampleData();
        folder.writeFile("work/request.bin", c.request.empty() ? requestFor(c.algorithm) : c.request);
        c.breakFiles();
        const ProgramRun result = run({c.algorithm, work, c.requestName, c.resultName});
        EXPECT_EQ(result.exitCode, c.exitCode) << result.log;
        expectErrorsBeforeFatal(result, c.errors, c.fatal);
        EXPECT_FALSE(fs::exists(work + "/result.pb"));
        expectNoTemporaryFileLeft();
        fs::permissions(work + "/request.bin", fs::perms::owner_all);
        if (fs::exists(work + "/read-only"))
            fs::permissions(work + "/read-only", fs::perms::owner_all);
    }
}

// The result's temporary file is made after validation and before the calculation, whatever the
// name: a result that cannot be saved ends the run at once. The calculation of these requests
// would fail (their material list is gone), so exit 7 shows that it never started. A run that fails
// after the temporary file was made leaves no trace of it.
TEST_F(FileFailuresTest, AResultThatCannotBeSavedEndsEveryNameBeforeItsCalculation)
{
    const std::string calculationFailed = "Calculation failed (error): Materials_Data::readMaterialList cannot open file";
    for (const std::string& name : ALGORITHM_NAMES) {
        SCOPED_TRACE(name);
        copySampleData();
        folder.writeFile("work/request.bin", requestFor(name));
        fs::remove(work + "/materials/materials_List.txt");
        folder.writeFile("work/plain.txt", "x");
        const struct {
            std::string result;
            std::string reason;
        } unsaveable[] = {{"nofolder/result.pb", "No such file or directory"},
                          {"plain.txt/result.pb", "Not a directory"}};
        for (const auto& c : unsaveable) {
            SCOPED_TRACE(c.result);
            const ProgramRun result = run({name, work, "request.bin", c.result});
            EXPECT_EQ(result.exitCode, 7) << result.log;
            expectErrorsBeforeFatal(result,
                                    {{EXECUTABLE, "Could not create a temporary file beside '" + c.result + "' (" +
                                                      resolved(c.result) + "): " + c.reason}},
                                    "Result could not be saved to file.");
            EXPECT_FALSE(result.logged("FATAL", calculationFailed));
        }
        EXPECT_FALSE(fs::exists(work + "/nofolder"));

        runFailing(name, calculationFailed);
        EXPECT_FALSE(fs::exists(work + "/result.pb.bin"));
        expectNoTemporaryFileLeft();
    }
}

// The searches read the material data before the depth-dose curves, which are calibrated with its
// water table: broken material data end them with the material error and exit code that the dose
// names give, not as a bad depth-dose folder.
TEST_F(FileFailuresTest, BrokenMaterialDataFailTheSearchesAsTheyFailTheDoses)
{
    struct Case {
        std::string what;
        std::function<void()> breakFiles;
        std::string fatal;
    };
    const std::vector<Case> cases = {
        {"a material list that announces more names than it holds",
         [&] {
             folder.writeFile("work/materials/materials_List.txt",
                              "9\nWater\nPMMA\nLexan\nLung\nAdipose\nMuscle\nCorticalBone\nAir\n");
         },
         "Calculation failed (error): Materials_Data::readMaterialList the file holds fewer names than it announces"},
        {"a water table cut short",
         [&] {
             const std::string table = work + "/materials/PencilBeam/Water.txt";
             std::string text = readFile(table);
             std::size_t end = 0;
             for (int line = 0; line < 40; ++line)
                 end = text.find('\n', end) + 1;
             folder.writeFile("work/materials/PencilBeam/Water.txt", text.substr(0, end));
         },
         "Calculation failed (logic error): ICRU_Data::readFile - File format error: Failed to read the kinetic "
         "energy"},
    };
    for (const Case& c : cases) {
        for (const std::string& name : {PROTON_PENCIL_BEAM_ALGORITHM_AS_BEAM_DOSE,
                                        BRAGG_PEAK_POSITION_FOR_ENERGY_ALGORITHM,
                                        ENERGY_FOR_BRAGG_PEAK_POSITION_ALGORITHM}) {
            SCOPED_TRACE(c.what + ", " + name);
            copySampleData();
            c.breakFiles();
            folder.writeFile("work/request.bin", requestFor(name));
            runFailing(name, c.fatal);
        }
    }
}

}  // namespace

namespace {

// A write past the process's file-size limit (ulimit -f, a container's quota) raised SIGXFSZ,
// which ended the run without a word, with RESULT.bin cut inside a record and the result's
// temporary file left behind. It is a failed write like any other: "File too large" named in the
// ERROR line, RESULT.bin cut back to whole records, exit 6 (exit 7 for RESULT), nothing left.
TEST_F(FileFailuresTest, AWritePastTheFileSizeLimitIsAFailedWrite)
{
    // Few log lines, so that only the result files reach the limit.
    folder.writeFile("bin/logger.config", "logger=ERROR\nlogeventhandler=filelogeventhandler\n");
    RunOptions limited;
    limited.fileSizeLimit = 64 * 1024;
    writeRequest(phantom::doseRequest(phantom::Kind::Water, {{0, 115.7, false}, {1, 94.7, false}},
                                      {-6.0, 0.0, 6.0, 40.0}, 0));
    const std::string spotDoses = work + "/result.pb.bin";
    for (const std::string& name : SPOT_DOSE_NAMES) {
        SCOPED_TRACE(name);
        folder.writeFile("work/result.pb", "earlier result");
        const ProgramRun result = run({name, work, "request.bin", "result.pb"}, limited);
        EXPECT_EQ(result.exitCode, 6);
        expectErrorsBeforeFatal(result,
                                {{EXECUTABLE, "Could not write file 'result.pb.bin' (" + resolved("result.pb.bin") +
                                                  "): File too large"}},
                                "Calculation failed (logic error): Filestream is bad");
        EXPECT_LE(fs::file_size(spotDoses), limited.fileSizeLimit);
        SpotDoseFile file;
        EXPECT_NO_THROW(file = readSpotDoseFile(spotDoses));
        EXPECT_LT(file.records.size(), 8u);
        EXPECT_EQ(readFile(work + "/result.pb"), "earlier result");
        expectNoTemporaryFileLeft();
    }
    fs::remove(spotDoses);

    // The beam dose of the box is larger than the limit.
    const ProgramRun beamDose = run({"ProtonPencilBeamAlgorithmAsBeamDose", work, "request.bin", "result.pb"}, limited);
    EXPECT_EQ(beamDose.exitCode, 7);
    expectErrorsBeforeFatal(beamDose,
                            {{EXECUTABLE, "Could not write file 'result.pb' (" + resolved("result.pb") +
                                              "): File too large"}},
                            "Result could not be saved to file.");
    EXPECT_EQ(readFile(work + "/result.pb"), "earlier result");
    expectNoTemporaryFileLeft();
}

// A spot-dose name makes its spot-dose file beside RESULT: RESULT /dev/null made /dev/null.bin, a
// regular file among the devices. A RESULT that is not a regular file's path (a device, a pipe, a
// socket; also through a link) is refused before the calculation, with exit 7; the other names
// still write their result into it.
TEST_F(FileFailuresTest, ASpotDoseNameRefusesAResultThatIsNotARegularFile)
{
    copySampleData();
    fs::create_symlink("/dev/null", work + "/null.pb");
    const std::string pipe = work + "/pipe.pb";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // A reader that reads nothing, so that a run that opens the pipe does not wait.
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    for (const std::string& name : SPOT_DOSE_NAMES) {
        folder.writeFile("work/request.bin", requestFor(name));
        for (const std::string resultName : {"null.pb", "pipe.pb"}) {
            SCOPED_TRACE(name + " into " + resultName);
            const ProgramRun result = run({name, work, "request.bin", resultName});
            EXPECT_EQ(result.exitCode, 7);
            expectErrorsBeforeFatal(result,
                                    {{EXECUTABLE, "Could not write file '" + resultName + "' (" + resolved(resultName) +
                                                      "): not a regular file, beside which the spot-dose file '" +
                                                      resultName + ".bin' would be made"}},
                                    "Result could not be saved to file.");
            EXPECT_FALSE(fs::exists(work + "/" + resultName + ".bin"));
        }
    }
    folder.writeFile("work/request.bin", requestFor(PROTON_PENCIL_BEAM_ALGORITHM_AS_BEAM_DOSE));
    EXPECT_EQ(run({PROTON_PENCIL_BEAM_ALGORITHM_AS_BEAM_DOSE, work, "request.bin", "null.pb"}).exitCode, 0);
    ::close(reader);
    EXPECT_TRUE(fs::is_symlink(work + "/null.pb"));
    EXPECT_TRUE(fs::is_fifo(pipe));
}

// A quote in a value that a line quotes is written \', so that it cannot end the value early: a
// RESULT named "x' (/etc/passwd): Permission denied" read as if the program had tried /etc/passwd.
// Each path of the command line and of the request that a line quotes, and the paths a line quotes
// inside its reason (the spot-dose file beside RESULT, another depth-dose file), and the paths of
// FATAL lines (a density-to-material reference that is no file, a spot-dose file that cannot be
// opened), which put them in unquoted, a quote raw and a \' written \\'.
TEST_F(FileFailuresTest, AQuoteInAQuotedPathIsEscapedSoThatTheValueEndsWhereItEnds)
{
    const std::string forged = "x' (/etc/passwd): Permission denied";
    // The forms the lines give, the quote escaped (the name holds no other byte that is escaped).
    const auto quoted = [](std::string text) {
        for (std::size_t at = text.find('\''); at != std::string::npos; at = text.find('\'', at + 2))
            text.insert(at, "\\");
        return text;
    };
    const auto inWork = [&](const std::string& path) {
        fs::create_directories((fs::path(work) / path).parent_path());
        return work + "/" + path;
    };
    const std::string q = quoted(forged);
    const std::string& bragg = BRAGG_PEAK_POSITION_FOR_ENERGY_ALGORITHM;
    const std::string& air = AIR_SCATTERING_ALGORITHM;
    const auto requestOn = [&air](const std::string& algorithm, const RequestFiles& files) {
        return algorithm == air ? validAirScatteringRequest(files).SerializeAsString()
                                : validBraggPeakRequest(files).SerializeAsString();
    };
    const std::string density = "materials/MassDensityToMaterial.json";
    int reader = -1;
    struct Case {
        std::string what;
        std::string algorithm;
        std::function<std::string()> prepare;  // breaks the files; returns the request
        std::string requestName;
        std::string resultName;
        int exitCode;
        std::string fatal;
        std::vector<LogLine> errors;
        std::string info = {};  // of the depth-dose reader; empty for none
    };
    const std::vector<Case> cases = {
        {"REQUEST", air, [&] { return requestFor(air); }, forged, "result.pb", 8, "Could not open request file.",
         {{EXECUTABLE, "Could not open file '" + q + "' (" + quoted(resolved(forged)) + "): No such file or directory"}}},
        {"RESULT beside which the spot-dose file would be made", PROTON_PENCIL_BEAM_ALGORITHM_AS_SPOT_DOSE,
         [&] {
             const std::string pipe = inWork(forged);
             EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
             reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
             return requestFor(PROTON_PENCIL_BEAM_ALGORITHM_AS_SPOT_DOSE);
         },
         "request.bin", forged, 7, "Result could not be saved to file.",
         {{EXECUTABLE, "Could not write file '" + q + "' (" + quoted(resolved(forged)) +
                           "): not a regular file, beside which the spot-dose file '" + q + ".bin' would be made"}}},
        {"RESULT.bin that cannot be opened", PROTON_PENCIL_BEAM_ALGORITHM_AS_SPOT_DOSE,
         [&] {
             fs::create_directory(inWork(forged + ".bin"));
             return requestFor(PROTON_PENCIL_BEAM_ALGORITHM_AS_SPOT_DOSE);
         },
         "request.bin", forged, 7, "Calculation failed: Could not open file '" + q + ".bin'",
         {{EXECUTABLE, "Could not open file '" + q + ".bin' (" + quoted(resolved(forged + ".bin")) +
                           "): Is a directory"}}},
        {"MaterialDataLocation", air,
         [&] {
             fs::rename(work + "/materials", inWork(forged));
             fs::remove(work + "/" + forged + "/materials_List.txt");
             return requestOn(air, RequestFiles(forged, "machine", density));
         },
         "request.bin", "result.pb", 6, "Calculation failed (error): Materials_Data::readMaterialList cannot open file",
         {{EXECUTABLE, "Could not open file '" + q + "/materials_List.txt' (" +
                           quoted(resolved(forged + "/materials_List.txt")) + "): No such file or directory"}}},
        {"DensityToMaterialReference", bragg, [&] { return requestOn(bragg, RequestFiles("materials", "machine", forged)); },
         "request.bin", "result.pb", 9,
         "Calculation failed (validation error): The density to material reference path part of the request does "
         "not exist or isn't a file: '" + q + "'",
         {{EXECUTABLE, "Could not open file '" + q + "' (" + quoted(resolved(forged)) + "): No such file or directory"}}},
        {"IDDLocation without its depth-dose folder", bragg,
         [&] {
             fs::rename(work + "/machine", inWork(forged));
             fs::remove_all(work + "/" + forged + "/meas");
             return requestOn(bragg, RequestFiles("materials", forged, density));
         },
         "request.bin", "result.pb", 6, "Calculation failed (error): IDD file directory '" + q + "/meas/' does not exist.",
         {{EXECUTABLE, "Could not open folder '" + q + "/meas/' (" + quoted(resolved(forged + "/meas/")) +
                           "): No such file or directory"}}},
        {"depth-dose files of one energy", bragg,
         [&] {
             fs::copy_file(work + "/machine/meas/IDD_100MeV.json", work + "/machine/meas/IDD_100MeV'.json");
             return requestFor(bragg);
         },
         "request.bin", "result.pb", 6, "Calculation failed (error): Error validating JSON Integral Depth Dose file",
         {{DEPTH_DOSE_READER, "Could not use file 'machine/meas/IDD_100MeV.json' (" +
                                  resolved("machine/meas/IDD_100MeV.json") +
                                  "): IDD file has the same nominal energy as 'machine/meas/IDD_100MeV\\'.json'."}},
         "Failed to read 'machine/meas/IDD_100MeV.json'. Exception: IDD file has the same nominal energy as "
         "'machine/meas/IDD_100MeV\\'.json'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        copySampleData();
        folder.writeFile("work/request.bin", c.prepare());
        const ProgramRun result = run({c.algorithm, work, c.requestName, c.resultName});
        EXPECT_EQ(result.exitCode, c.exitCode) << result.log;
        expectErrorsBeforeFatal(result, c.errors, c.fatal);
        if (!c.info.empty()) {
            EXPECT_TRUE(result.logged("INFO", c.info, DEPTH_DOSE_READER)) << result.log;
        }
        // No quoted value ends at the name's own quote.
        EXPECT_EQ(result.log.find("'" + forged), std::string::npos) << result.log;
        EXPECT_EQ(result.log.find("/" + forged), std::string::npos) << result.log;
    }
    if (reader >= 0)
        ::close(reader);
}

// RESULT and RESULT.bin are the run's own files in the caller's folder: a link in the place of
// either, or a second name of a file elsewhere, is replaced by the new file, and never followed
// into a file elsewhere (a RESULT.bin link was followed, and the file it named truncated and
// overwritten; one that named nothing made that file; a RESULT.bin that was a second name of a
// file got the spot doses under both names). A link to a device or a pipe is written through
// (ProgramTest).
TEST_F(FileFailuresTest, ResultFilesThatAreLinksToRegularFilesAreReplacedNotFollowed)
{
    copySampleData();
    const std::string elsewhere = folder.makeFolder("elsewhere");
    folder.writeFile("elsewhere/result.pb", "outside result");
    folder.writeFile("elsewhere/result.pb.bin", "outside spot doses");
    enum class Link { ToFile, ToNothing, SecondName };
    for (const std::string& name : SPOT_DOSE_NAMES) {
        for (const Link link : {Link::ToFile, Link::ToNothing, Link::SecondName}) {
            SCOPED_TRACE(name + (link == Link::ToFile      ? ", links to files"
                                 : link == Link::ToNothing ? ", links to nothing"
                                                           : ", second names of files"));
            folder.writeFile("work/request.bin", requestFor(name));
            for (const std::string file : {"result.pb", "result.pb.bin"}) {
                fs::remove(work + "/" + file);
                if (link == Link::SecondName)
                    fs::create_hard_link(elsewhere + "/" + file, work + "/" + file);
                else
                    fs::create_symlink(elsewhere + "/" + (link == Link::ToNothing ? "missing-" : "") + file,
                                       work + "/" + file);
            }
            EXPECT_EQ(run({name, work, "request.bin", "result.pb"}).exitCode, 0);
            for (const std::string file : {"result.pb", "result.pb.bin"}) {
                EXPECT_FALSE(fs::is_symlink(work + "/" + file)) << file;
                EXPECT_TRUE(fs::is_regular_file(work + "/" + file)) << file;
                EXPECT_EQ(fs::hard_link_count(work + "/" + file), 1u) << file;
                EXPECT_FALSE(fs::exists(elsewhere + "/missing-" + file)) << file;
            }
            EXPECT_NO_THROW(readSpotDoseFile(work + "/result.pb.bin"));
            EXPECT_EQ(readFile(elsewhere + "/result.pb"), "outside result");
            EXPECT_EQ(readFile(elsewhere + "/result.pb.bin"), "outside spot doses");
        }
    }
}

}  // namespace
