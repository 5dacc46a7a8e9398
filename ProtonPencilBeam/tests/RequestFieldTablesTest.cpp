// The tables of request fields of docs/request-fields.md ("Every field of every request"), read
// from that page itself and held to the program, so that they cannot drift from it:
// - every field of each request message, walked through the schema, has a row, and every row names
//   a field;
// - on a valid request of each kind over the sample data, in every place a row's table is used:
//   the field left out is refused with the row's text, or passes where the row says optional, or
//   with the other "either" fields of its message is refused with the row's text; an
//   enumeration's listed values pass and the others are refused with the row's refusal; a field
//   that must not be given is refused when present;
// - a field changed to a value that validation accepts changes the calculation's result files
//   where the row says the calculation reads it, and leaves them byte for byte alone where it says
//   it does not;
// - every text quoted as a refusal is a text of the validators' sources.
// Message files are written here: protobuf's headers come before the contract checks that the
// engine's headers bring in.
#include "HalvornContracts/ContractGenerator/MessageFile.h"
#include "ProtonPencilBeam/ContractMessages.h"

#include "ProtonPencilBeam/AirScatteringRequestValidator.h"
#include "ProtonPencilBeam/AlgorithmRuns.h"
#include "ProtonPencilBeam/BraggPeakRequestValidators.h"
#include "ProtonPencilBeam/ProtonPencilBeamDoseRequestValidator.h"
#include "ProtonPencilBeam/ValidationError.h"
#include "PhantomRequests.h"
#include "platform/tests/ThreadCount.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace pb = google::protobuf;
using Chain = std::vector<const pb::FieldDescriptor*>;

// ---- The tables as the page writes them ----

struct Row {
    std::string table;  // the message the table describes
    std::string path;   // from that message: names joined by '.', "[]" after a repeated field
    std::string whenAbsent, values, read, refused;
};

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(' ');
    return first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Each table follows a line "<!-- fields: MESSAGE -->": a header, a separator, then one row a line.
std::map<std::string, std::vector<Row>> readTables(const std::string& pagePath)
{
    std::map<std::string, std::vector<Row>> tables;
    std::istringstream page(readFile(pagePath));
    const std::regex marker("<!-- fields: (\\w+) -->");
    std::string line, table;
    int tableLine = 0;
    while (std::getline(page, line)) {
        std::smatch match;
        if (std::regex_match(line, match, marker)) {
            table = match[1];
            tableLine = 0;
            continue;
        }
        if (table.empty())
            continue;
        if (!startsWith(line, "|")) {
            if (tableLine > 0)
                table.clear();
            continue;
        }
        if (++tableLine <= 2)
            continue;  // the header and its separator
        std::vector<std::string> cells;
        std::istringstream cellStream(line.substr(1));
        for (std::string cell; std::getline(cellStream, cell, '|');)
            cells.push_back(trimmed(cell));
        EXPECT_EQ(cells.size(), 5u) << line;
        cells.resize(5);
        const std::string path = cells[0].size() > 2 ? cells[0].substr(1, cells[0].size() - 2) : cells[0];
        tables[table].push_back({table, path, cells[1], cells[2], cells[3], cells[4]});
    }
    return tables;
}

// The texts a cell quotes, "like this".
std::vector<std::string> quotedTexts(const std::string& cell)
{
    std::vector<std::string> texts;
    const std::regex quoted("\"([^\"]*)\"");
    for (std::sregex_iterator it(cell.begin(), cell.end(), quoted), end; it != end; ++it)
        texts.push_back((*it)[1]);
    return texts;
}

bool isOptional(const Row& row) { return startsWith(row.whenAbsent, "*optional*"); }
bool isEither(const Row& row) { return startsWith(row.whenAbsent, "*either*"); }
bool refusedWhenPresent(const Row& row) { return startsWith(row.refused, "*present*"); }
bool notLookedAt(const Row& row) { return row.values.find("*not looked at*") != std::string::npos; }

// ---- The request kinds, each with a valid request that gives every optional field ----

struct Kind {
    std::string name;
    std::string algorithm;
    std::shared_ptr<const pb::Message> request;
    std::function<void(const pb::Message&)> validate;
};

// Every optional field of a control point, at its one accepted value.
void giveOptionalFields(contract::ControlPoint& controlPoint)
{
    controlPoint.set_beamlimitingdeviceangle(0.0);
    auto* tableTop = controlPoint.mutable_tabletop();
    tableTop->set_pitchangle(0.0);
    tableTop->set_rollangle(0.0);
    tableTop->set_verticalposition(0.0);
    tableTop->set_longitudinalposition(0.0);
    tableTop->set_lateralposition(0.0);
}

// Spots off the central axis in both directions, so that both foci count.
void spreadSpots(contract::ControlPoint& controlPoint)
{
    for (int s = 0; s < controlPoint.scanspotpositions_size(); ++s)
        controlPoint.mutable_scanspotpositions(s)->set_y(s % 2 == 0 ? 3.0 : -3.0);
}

// Densities that grow across the beam in both directions, so that a ray moved sideways crosses
// other matter: 1 g/cm3 at the first voxel, 0.004 more a voxel in DICOM x, 0.006 in z.
void gradePatient(contract::PatientMaterialModel& model)
{
    auto& discrete = *model.mutable_discretepatientmaterialmodel();
    const auto& size = discrete.uniformpointgrid().gridsize();
    auto& values = *discrete.mutable_continuousmediaindices()->mutable_value();
    int i = 0;
    for (int ix = 0; ix < size.x(); ++ix)
        for (int iy = 0; iy < size.y(); ++iy)
            for (int iz = 0; iz < size.z(); ++iz)
                values.Set(i++, static_cast<float>(1.0 + 0.004 * ix + 0.006 * iz));
}

template <typename Request>
void giveOptionalFields(Request& request, contract::IonBeam& beam)
{
    request.mutable_patientmaterialmodel()->mutable_materialtable()->set_tablename("Sample");
    for (auto& controlPoint : *beam.mutable_controlpoints()) {
        giveOptionalFields(controlPoint);
        spreadSpots(controlPoint);
    }
}

template <typename Validator, typename Request>
Kind kindOf(std::string name, std::string algorithm, const Request& request)
{
    return {std::move(name), std::move(algorithm), std::make_shared<Request>(request),
            [](const pb::Message& message) { Validator().validate(dynamic_cast<const Request&>(message)); }};
}

// A search's request with every optional field, over a patient graded across the beam.
template <typename Request>
Request searchRequest(Request request)
{
    giveOptionalFields(request, *request.mutable_ionbeam());
    gradePatient(*request.mutable_patientmaterialmodel());
    return request;
}

// Two control points, the first through the machine's range shifter; two spots each.
const std::vector<phantom::Layer> LAYERS = {{0, 150.0, true}, {1, 110.0, false}};

std::vector<Kind> requestKinds()
{
    constexpr phantom::Box patientBox{9, 24, 9, 2.0};
    auto dose = phantom::doseRequest(phantom::Kind::Water, LAYERS, {-4.0, 4.0}, 1, patientBox);
    giveOptionalFields(dose, *dose.mutable_ionradiationset()->mutable_ionbeams(0));
    gradePatient(*dose.mutable_patientmaterialmodel());
    dose.mutable_dosegrid()->Clear();
    phantom::fillGrid(dose.mutable_dosegrid()->mutable_uniformpointgrid(), phantom::Box{7, 20, 7, 2.0});
    const auto peaks =
        searchRequest(phantom::braggPeakRequest(phantom::Kind::Water, LAYERS, {-5.0, 5.0}, {10.0, 10.0}));
    // Points far off the axis, where a small turn of the spot line through them moves it to other voxels.
    const auto energies =
        searchRequest(phantom::energyRequest(phantom::Kind::Water, {{-25.3, 20.0, 13.7}, {20.1, 60.0, -17.9}}));
    auto air = validAirScatteringRequest(sampleDataFiles());
    air.mutable_energiesanddistances(0)->add_distances(300.0);
    // The names as the read column names the kinds in its exceptions.
    return {kindOf<ProtonPencilBeamDoseRequestValidator>("dose calculation", "ProtonPencilBeamAlgorithmAsSpotDose", dose),
            kindOf<BraggPeakPositionForEnergyRequestValidator>("Bragg-peak search",
                                                               "BraggPeakPositionForEnergyAlgorithm", peaks),
            kindOf<EnergyForBraggPeakPositionRequestValidator>("energy search",
                                                               "EnergyForBraggPeakPositionAlgorithm", energies),
            kindOf<AirScatteringRequestValidator>("air scattering", "AirScatteringAlgorithm", air)};
}

// ---- Fields reached through a chain of field descriptors ----

// Calls visit on every message that holds the chain's last field: through every element of a
// repeated field and every sub-message that is given on the way.
void forEachParent(pb::Message& message, const Chain& chain, const std::function<void(pb::Message&)>& visit,
                   std::size_t depth = 0)
{
    if (depth + 1 == chain.size()) {
        visit(message);
        return;
    }
    const pb::Reflection& reflection = *message.GetReflection();
    const pb::FieldDescriptor* field = chain[depth];
    if (field->is_repeated()) {
        for (int i = 0; i < reflection.FieldSize(message, field); ++i)
            forEachParent(*reflection.MutableRepeatedMessage(&message, field, i), chain, visit, depth + 1);
    } else if (reflection.HasField(message, field)) {
        forEachParent(*reflection.MutableMessage(&message, field), chain, visit, depth + 1);
    }
}

bool isGiven(const pb::Message& parent, const pb::FieldDescriptor* field)
{
    const pb::Reflection& reflection = *parent.GetReflection();
    return field->is_repeated() ? reflection.FieldSize(parent, field) > 0 : reflection.HasField(parent, field);
}

using Change = std::function<bool(pb::Message& parent, const pb::FieldDescriptor* field)>;

// A copy of the request with the change made on every message that holds the chain's last field;
// null when the change applied nowhere (it returns whether it did).
std::unique_ptr<pb::Message> changed(const pb::Message& request, const Chain& chain, const Change& change)
{
    std::unique_ptr<pb::Message> copy(request.New());
    copy->CopyFrom(request);
    bool any = false;
    forEachParent(*copy, chain, [&](pb::Message& parent) { any = change(parent, chain.back()) || any; });
    if (!any)
        copy.reset();
    return copy;
}

bool clearField(pb::Message& parent, const pb::FieldDescriptor* field)
{
    const bool given = isGiven(parent, field);
    parent.GetReflection()->ClearField(&parent, field);
    return given;
}

// Makes a singular field present with its default value (a message empty).
bool giveDefault(pb::Message& parent, const pb::FieldDescriptor* field)
{
    const pb::Reflection& r = *parent.GetReflection();
    switch (field->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: r.MutableMessage(&parent, field); break;
    case pb::FieldDescriptor::CPPTYPE_INT32: r.SetInt32(&parent, field, 0); break;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE: r.SetDouble(&parent, field, 0.0); break;
    case pb::FieldDescriptor::CPPTYPE_FLOAT: r.SetFloat(&parent, field, 0.0f); break;
    case pb::FieldDescriptor::CPPTYPE_BOOL: r.SetBool(&parent, field, false); break;
    case pb::FieldDescriptor::CPPTYPE_STRING: r.SetString(&parent, field, ""); break;
    case pb::FieldDescriptor::CPPTYPE_ENUM: r.SetEnumValue(&parent, field, 0); break;
    default: return false;
    }
    return true;
}

// The attempt-th change of a number: half again (1 from 0), one more, a hair more (within the
// relative 1e-6 that a grid's spacings may differ by).
constexpr int HAIR_ATTEMPT = 2;
std::optional<double> changedNumber(double value, int attempt)
{
    switch (attempt) {
    case 0: return value != 0 ? 1.5 * value : 1.0;
    case 1: return value + 1.0;
    case HAIR_ATTEMPT: return value != 0 ? value * (1.0 + 5e-7) : 5e-7;
    default: return std::nullopt;
    }
}

// The attempt-th change of every given value of a scalar field; false when there is none.
bool changeValue(pb::Message& parent, const pb::FieldDescriptor* field, int attempt)
{
    if (!isGiven(parent, field))
        return false;
    const pb::Reflection& r = *parent.GetReflection();
    const bool repeated = field->is_repeated();
    const int count = repeated ? r.FieldSize(parent, field) : 1;
    for (int i = 0; i < count; ++i) {
        switch (field->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_DOUBLE: {
            const auto to = changedNumber(repeated ? r.GetRepeatedDouble(parent, field, i) : r.GetDouble(parent, field),
                                          attempt);
            if (!to)
                return false;
            repeated ? r.SetRepeatedDouble(&parent, field, i, *to) : r.SetDouble(&parent, field, *to);
            break;
        }
        case pb::FieldDescriptor::CPPTYPE_FLOAT: {
            const auto to = changedNumber(repeated ? r.GetRepeatedFloat(parent, field, i) : r.GetFloat(parent, field),
                                          attempt);
            if (!to)
                return false;
            repeated ? r.SetRepeatedFloat(&parent, field, i, static_cast<float>(*to))
                     : r.SetFloat(&parent, field, static_cast<float>(*to));
            break;
        }
        case pb::FieldDescriptor::CPPTYPE_INT32:
            if (attempt > 0 || repeated)
                return false;
            r.SetInt32(&parent, field, r.GetInt32(parent, field) + 1);
            break;
        case pb::FieldDescriptor::CPPTYPE_BOOL:
            if (attempt > 0 || repeated)
                return false;
            r.SetBool(&parent, field, !r.GetBool(parent, field));
            break;
        case pb::FieldDescriptor::CPPTYPE_STRING:
            if (attempt > 0 || repeated)
                return false;
            r.SetString(&parent, field, r.GetString(parent, field) + "x");
            break;
        case pb::FieldDescriptor::CPPTYPE_ENUM: {
            // The values other than the given one, in turn.
            const pb::EnumDescriptor& type = *field->enum_type();
            const int given = r.GetEnumValue(parent, field);
            std::vector<int> others;
            for (int v = 0; v < type.value_count(); ++v)
                if (type.value(v)->number() != given)
                    others.push_back(type.value(v)->number());
            if (repeated || attempt >= static_cast<int>(others.size()))
                return false;
            r.SetEnumValue(&parent, field, others[static_cast<std::size_t>(attempt)]);
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

// ---- One use of a row: the row, the kind, and the fields from the request down to it ----

struct Use {
    const Row* row;
    const Kind* kind;
    Chain chain;
    std::string where() const
    {
        std::string path;
        for (const pb::FieldDescriptor* field : chain)
            path += (path.empty() ? "" : ".") + field->name() + (field->is_repeated() ? "[]" : "");
        return kind->name + ": " + path + " (" + row->table + " row `" + row->path + "`)";
    }
};

const std::string FIELD_TABLES_PAGE = std::string(PPB_SOURCE_DIR) + "/docs/request-fields.md";

class RequestFieldTables : public ::testing::Test {
protected:
    static const std::map<std::string, std::vector<Row>>& tables()
    {
        static const auto all = readTables(FIELD_TABLES_PAGE);
        return all;
    }
    static const std::vector<Kind>& kinds()
    {
        static const std::vector<Kind> all = requestKinds();
        return all;
    }

    // Every field of every request kind, matched to its row; a field without a row is a failure.
    static std::vector<Use> uses()
    {
        std::vector<Use> found;
        for (const Kind& kind : kinds())
            walk(kind, *kind.request->GetDescriptor(), kind.request->GetDescriptor()->name(), "", {}, found);
        return found;
    }

    static void walk(const Kind& kind, const pb::Descriptor& message, const std::string& table,
                     const std::string& prefix, const Chain& chain, std::vector<Use>& found)
    {
        const auto rows = tables().find(table);
        if (rows == tables().end()) {
            ADD_FAILURE() << "docs/request-fields.md has no table of " << table;
            return;
        }
        for (int i = 0; i < message.field_count(); ++i) {
            const pb::FieldDescriptor* field = message.field(i);
            const std::string path = prefix + field->name() + (field->is_repeated() ? "[]" : "");
            const auto row = std::find_if(rows->second.begin(), rows->second.end(),
                                          [&path](const Row& r) { return r.path == path; });
            if (row == rows->second.end()) {
                ADD_FAILURE() << kind.name << ": the table of " << table << " has no row for `" << path << "`";
                continue;
            }
            Chain next = chain;
            next.push_back(field);
            found.push_back({&*row, &kind, next});
            if (field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE || notLookedAt(*row))
                continue;
            const pb::Descriptor& type = *field->message_type();
            if (type.name() != table && tables().count(type.name()))
                walk(kind, type, type.name(), "", next, found);
            else
                walk(kind, type, table, path + ".", next, found);
        }
    }

    // The refusal validation gives the request, or "" when it passes.
    static std::string refusal(const Kind& kind, const pb::Message& request)
    {
        try {
            kind.validate(request);
            return "";
        } catch (const validation_error& error) {
            return error.what();
        }
    }

    static std::string expected(const std::string& text) { return text.empty() ? "passes" : "\"" + text + "\""; }
};

TEST_F(RequestFieldTables, EveryFieldHasARowAndEveryRowAField)
{
    std::set<const Row*> used;
    for (const Use& use : uses())
        used.insert(use.row);
    for (const auto& [table, rows] : tables()) {
        for (const Row& row : rows)
            EXPECT_TRUE(used.count(&row)) << "the table of " << table << " has a row `" << row.path
                                          << "` that no request reaches";
    }
}

// The request without the use's field and every other "either" field of the same message.
std::unique_ptr<pb::Message> withoutEither(const Use& use, const std::vector<Use>& all)
{
    std::unique_ptr<pb::Message> request(use.kind->request->New());
    request->CopyFrom(*use.kind->request);
    const Chain parent(use.chain.begin(), use.chain.end() - 1);
    for (const Use& other : all) {
        if (other.kind == use.kind && isEither(*other.row) && Chain(other.chain.begin(), other.chain.end() - 1) == parent) {
            if (auto without = changed(*request, other.chain, clearField))
                request = std::move(without);
        }
    }
    return request;
}

TEST_F(RequestFieldTables, WhenAbsentHoldsInEveryPlace)
{
    for (const Kind& kind : kinds())
        ASSERT_EQ(refusal(kind, *kind.request), "") << kind.name;
    const std::vector<Use> all = uses();
    std::set<const Row*> givenOptional;
    for (const Use& use : all) {
        SCOPED_TRACE(use.where());
        const Row& row = *use.row;
        const pb::Message& valid = *use.kind->request;
        std::unique_ptr<pb::Message> request = changed(valid, use.chain, clearField);
        std::string expectedRefusal;
        if (isEither(row)) {
            request = withoutEither(use, all);
            expectedRefusal = quotedTexts(row.whenAbsent).at(0);
        } else if (!isOptional(row)) {
            ASSERT_FALSE(quotedTexts(row.whenAbsent).empty()) << "when absent: " << row.whenAbsent;
            expectedRefusal = quotedTexts(row.whenAbsent).front();
            EXPECT_TRUE(request) << "the valid request does not give this required field";
        } else if (request) {
            givenOptional.insert(&row);
        }
        if (request) {
            EXPECT_EQ(expected(refusal(*use.kind, *request)), expected(expectedRefusal)) << "the field left out";
        }

        if (refusedWhenPresent(row)) {
            const auto present = changed(valid, use.chain, giveDefault);
            ASSERT_TRUE(present);
            EXPECT_EQ(expected(refusal(*use.kind, *present)), expected(quotedTexts(row.refused).at(0)))
                << "the field given";
            givenOptional.insert(&row);
        }

        const pb::FieldDescriptor& field = *use.chain.back();
        if (field.cpp_type() == pb::FieldDescriptor::CPPTYPE_ENUM) {
            // The values the values column names pass (all of them where it names none); the others
            // are refused with the refused column's text.
            const pb::EnumDescriptor& type = *field.enum_type();
            bool namesAny = false;
            for (int v = 0; v < type.value_count(); ++v)
                namesAny = namesAny || row.values.find("`" + type.value(v)->name() + "`") != std::string::npos;
            for (int v = 0; v < type.value_count(); ++v) {
                const pb::EnumValueDescriptor& value = *type.value(v);
                const auto set = changed(valid, use.chain, [&value](pb::Message& parent, const pb::FieldDescriptor* f) {
                    parent.GetReflection()->SetEnum(&parent, f, &value);
                    return true;
                });
                ASSERT_TRUE(set);
                const bool accepted = !namesAny || row.values.find("`" + value.name() + "`") != std::string::npos;
                EXPECT_EQ(expected(refusal(*use.kind, *set)), expected(accepted ? "" : quotedTexts(row.refused).at(0)))
                    << value.name();
            }
        }
    }
    // An optional field that no valid request gives proves nothing by being left out.
    for (const auto& [table, rows] : tables()) {
        for (const Row& row : rows)
            EXPECT_TRUE(!isOptional(row) || givenOptional.count(&row))
                << table << " row `" << row.path << "`: optional, but no valid request of the test gives it";
    }
}

// Runs the request as the program runs it and returns its result files' bytes, or the exit code of
// a failed run. The spot-dose result names its file, so every run of a test writes into one folder.
std::string resultOf(const Kind& kind, const pb::Message& request, const TestFolder& folder)
{
    const std::string requestFile = folder / "request.pb";
    const std::string resultFile = folder / "result.pb";
    EXPECT_TRUE(contracts::writeMessageToFile(requestFile, request));
    const int exitCode = runAlgorithm(kind.algorithm, requestFile, resultFile);
    if (exitCode != 0)
        return "exit code " + std::to_string(exitCode);
    const std::string spotDoses = resultFile + ".bin";
    return readFile(resultFile) + (std::filesystem::exists(spotDoses) ? readFile(spotDoses) : "");
}

// Whether the read column says the kind's calculation reads the field: its first word, unless it
// names the kind, "yes (the energy search: no)".
bool readsField(const Row& row, const Kind& kind)
{
    const std::regex exception("the " + kind.name + ": (yes|no)\\b");
    std::smatch match;
    if (std::regex_search(row.read, match, exception))
        return match[1] == "yes";
    return startsWith(row.read, "yes");
}

class RequestFieldReads : public RequestFieldTables, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(RequestFieldReads, TheCalculationReadsWhatTheTableSays)
{
    const ThreadCount count(1);  // spot records in request order, so that equal runs give equal files
    const Kind& kind = kinds()[GetParam()];
    const TestFolder folder;
    const std::string unchanged = resultOf(kind, *kind.request, folder);
    ASSERT_EQ(unchanged.rfind("exit code", 0), std::string::npos) << unchanged;
    for (const Use& use : uses()) {
        if (use.kind != &kind)
            continue;
        SCOPED_TRACE(use.where());
        // The first change that validation accepts: a value's, or, for an optional field, leaving it out.
        std::unique_ptr<pb::Message> request;
        int attempt = 0;
        for (; !request; ++attempt) {
            auto candidate = changed(*kind.request, use.chain, [attempt](pb::Message& parent, const pb::FieldDescriptor* f) {
                return changeValue(parent, f, attempt);
            });
            if (!candidate)
                break;
            if (refusal(kind, *candidate).empty())
                request = std::move(candidate);
        }
        // Only a number's third change is a hair's: an enumeration's third value, or leaving the
        // field out after every change was refused, is a change like any other.
        const pb::FieldDescriptor::CppType type = use.chain.back()->cpp_type();
        const bool byHair = request && attempt - 1 == HAIR_ATTEMPT &&
                            (type == pb::FieldDescriptor::CPPTYPE_DOUBLE || type == pb::FieldDescriptor::CPPTYPE_FLOAT);
        if (!request && isOptional(*use.row)) {
            auto without = changed(*kind.request, use.chain, clearField);
            if (without && refusal(kind, *without).empty())
                request = std::move(without);
        }
        if (!request)
            continue;
        const bool reads = readsField(*use.row, kind);
        const bool changesResult = resultOf(kind, *request, folder) != unchanged;
        // A hair's change that leaves the result alone says nothing about a field that is read.
        if (reads && !changesResult && byHair)
            continue;
        EXPECT_EQ(changesResult, reads)
            << (reads ? "the table says the calculation reads the field, but changing it changed nothing"
                      : "the table says the calculation does not read the field, but changing it changed the result");
    }
}

std::string kindName(const ::testing::TestParamInfo<std::size_t>& kind)
{
    const char* const names[] = {"Dose", "BraggPeak", "Energy", "AirScattering"};
    return names[kind.param];
}

INSTANTIATE_TEST_SUITE_P(Kinds, RequestFieldReads, ::testing::Range<std::size_t>(0, 4), kindName);

// The string literals of a C++ source, adjacent ones joined as the compiler joins them.
std::vector<std::string> stringLiterals(const std::string& source)
{
    std::vector<std::string> literals;
    std::string current;
    bool open = false;  // a literal ended, and the next may continue it
    for (std::size_t i = 0; i < source.size(); ++i) {
        const char c = source[i];
        if (c == '"') {
            std::string text;
            for (++i; i < source.size() && source[i] != '"'; ++i) {
                if (source[i] == '\\' && i + 1 < source.size())
                    ++i;
                text += source[i];
            }
            current += text;
            open = true;
        } else if (c == '\'') {
            for (++i; i < source.size() && source[i] != '\''; ++i)
                if (source[i] == '\\')
                    ++i;
        } else if (c == '/' && i + 1 < source.size() && source[i + 1] == '/') {
            i = source.find('\n', i);
            if (i == std::string::npos)
                break;
        } else if (open && c != ' ' && c != '\n' && c != '\t' && c != '\r') {
            literals.push_back(current);
            current.clear();
            open = false;
        }
    }
    if (open)
        literals.push_back(current);
    return literals;
}

TEST_F(RequestFieldTables, EveryQuotedRefusalIsAValidatorText)
{
    std::set<std::string> texts;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(PPB_SOURCE_DIR) + "/ProtonPencilBeam")) {
        const std::string extension = entry.path().extension().string();
        if (extension == ".cpp" || extension == ".h") {
            for (const std::string& literal : stringLiterals(readFile(entry.path())))
                texts.insert(literal);
        }
    }
    ASSERT_TRUE(texts.count("Request missing triplet value X."));
    for (const auto& [table, rows] : tables()) {
        for (const Row& row : rows) {
            for (const std::string& cell : {row.whenAbsent, row.refused}) {
                for (const std::string& text : quotedTexts(cell))
                    EXPECT_TRUE(texts.count(text)) << table << " row `" << row.path << "`: \"" << text
                                                   << "\" is no text of the validators";
            }
        }
    }
}

}  // namespace
