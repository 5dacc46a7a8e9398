// The wire encoding is the contract with the calling service: what we write must match its
// byte tables, and what other writers send (packed arrays, any field order, fields we do not
// know) must read as they meant it.
#include "TestMessages.h"

#include "HalvornContracts/ContractGenerator/MessageFile.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace contract_test;
using google::protobuf::Message;
using MessageFactory = std::function<std::unique_ptr<Message>()>;

// Wraps a setter lambda in a factory that builds and fills a new T on each call, so every case and
// every call starts from an untouched message.
template <typename T, typename Fill>
MessageFactory build(Fill fill)
{
    // fill is captured by value, so the factory does not depend on the lambda passed to build
    // outliving the call.
    return [fill]() {
        auto message = std::make_unique<T>();
        fill(*message);
        // Converted to the base Message pointer, so cases of different message types fit in one
        // vector.
        return std::unique_ptr<Message>(std::move(message));
    };
}

template <typename T>
MessageFactory empty()
{
    // A factory for a message with no field set. It is used where only the input bytes matter or
    // where the empty encoding is the point.
    return []() { return std::unique_ptr<Message>(std::make_unique<T>()); };
}

// Parses the way the engine reads its files: through the coded stream, which (unlike parsing
// from a flat string) ends a top-level message at a zero tag.
bool parse(Message& message, const std::string& input)
{
    // The input is wrapped in a stream because readMessageFromStream reads from one. Any
    // ReadResult other than Ok counts as a failed parse.
    std::istringstream stream(input);
    return contracts::readMessageFromStream(stream, message, 1000000000) == contracts::ReadResult::Ok;
}

// One writing case: a factory for the message under test and the exact bytes it must serialise to.
struct EncodingCase {
    const char* name;
    MessageFactory make;
    std::string expected;
};

// Each case is checked three ways: its serialised bytes, the size the message reports for itself,
// and that parsing those bytes into a new message of the same type writes them back unchanged.
TEST(WireFormat, WritesTheBytesOfTheContractTables)
{
    // The cases cover presence (defaults, empty strings and empty sub-messages set explicitly),
    // the unpacked form of repeated scalars, and field-number order.
    const std::vector<EncodingCase> cases = {
        {"no field present", empty<contract::ProtonPencilBeamDoseRequest>(), ""},
        {"Point with X 1.0", build<contract::Point>([](auto& m) { m.set_x(1.0); }),
         bytes({0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F})},
        {"unpacked floats", build<contract::ContinuousMediaIndices>([](auto& m) {
             // Each appended value gets its own tag in the expected bytes, rather than one
             // length-prefixed block for the array.
             m.add_value(1.0f);
             m.add_value(2.0f);
         }),
         bytes({0x15, 0x00, 0x00, 0x80, 0x3F, 0x15, 0x00, 0x00, 0x00, 0x40})},
        {"empty marker", build<contract::RayTracingMethod>([](auto& m) { m.mutable_siddon(); }),
         bytes({0x0A, 0x00})},
        // The Monte Carlo examples are given in decimal.
        {"three float criteria", build<contract::MonteCarloStoppingCriteria>([](auto& m) {
             m.set_dosethreshold(1.0f);
             m.set_maxparticlesperspot(2.0f);
             m.set_uncertaintyperspot(3.0f);
         }),
         bytes({13, 0, 0, 128, 63, 21, 0, 0, 0, 64, 29, 0, 0, 64, 64})},
        {"Monte Carlo dose to water",
         build<contract::ProtonMonteCarloSettings>([](auto& m) { m.set_dosetowater(true); }), bytes({40, 1})},
        {"generator with empty result",
         build<contract::ContractGenerator>([](auto& m) { m.mutable_airscatteringresult(); }), bytes({98, 0})},
        {"negative int32 takes ten bytes",
         build<contract::ControlPoint>([](auto& m) { m.set_controlpointindex(-1); }),
         bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
        {"default value set explicitly", build<contract::ControlPoint>([](auto& m) { m.set_gantryangle(0.0); }),
         bytes({0x21, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"enum value 0 set explicitly",
         build<contract::ProtonSpotDoses>([](auto& m) { m.set_primarydosimeterunit(contract::MonitorUnits); }),
         bytes({0x08, 0x00})},
        {"empty string set explicitly", build<contract::MaterialTable>([](auto& m) { m.set_tablename(""); }),
         bytes({0x0A, 0x00})},
        {"sub-message only made mutable",
         build<contract::UniformPointGrid>([](auto& m) { m.mutable_firstpoint(); }), bytes({0x0A, 0x00})},
        {"fields in number order whatever the order of setting",
         build<contract::ScanSpotPosition>([](auto& m) {
             // The fields are set in the reverse of their field numbers. The expected bytes still
             // list the lower-numbered field first, so the output order follows the schema, not
             // the order of the calls.
             m.set_spotintensity(1.0);
             m.set_scanspotpositionindex(5);
         }),
         bytes({0x08, 0x05, 0x31, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
        {"repeated int32 unpacked", build<contract::MultipleSparseFloatArrays>([](auto& m) {
             // By the varint rules, 1 fits in one byte while 300 needs two, so the expected bytes
             // have entries of different lengths.
             m.add_indicies(1);
             m.add_indicies(300);
         }),
         bytes({0x10, 0x01, 0x10, 0xAC, 0x02})},
        {"repeated double unpacked", build<contract::IdAndSigmas>([](auto& m) {
             m.set_id(3);
             m.add_sigmas(0.5);
         }),
         bytes({0x08, 0x03, 0x11, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F})},
        {"the one accepted pencil-beam settings form", build<contract::ProtonPencilBeamSettings>([](auto& m) {
             // Sub-messages touched only through mutable_ still count as present and are written
             // as empty entries, just as the scalar fields are.
             m.set_computationalhardware(contract::CPU);
             m.mutable_raytracingmethod()->mutable_uniformsampling();
             m.set_applynuclearscatteringcorrection(true);
             m.mutable_multiplescatteringmodel()->mutable_rossimultiplescatteringmodel();
             m.mutable_spotdecomposition()->mutable_manualprecision()->set_value(2);
             m.mutable_spotcalculationboundingarea()->mutable_boundingareafromcylinder();
             m.set_materialdatalocation("data");
             m.set_dosetowater(true);
         }),
         bytes({0x08, 0x00, 0x12, 0x02, 0x12, 0x00, 0x18, 0x01, 0x22, 0x02, 0x0A, 0x00, 0x2A, 0x04, 0x0A, 0x02,
                0x08, 0x02, 0x32, 0x02, 0x0A, 0x00, 0x3A, 0x04, 'd', 'a', 't', 'a', 0x40, 0x01})},
    };
    // Each case runs under its own trace, so a failing expectation names the case.
    for (const EncodingCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<Message> message = c.make();
        // Both sides go through hex, so the compared strings are rendered the same way.
        EXPECT_EQ(hex(c.expected), hex(message->SerializeAsString()));
        // ByteSizeLong must agree with the bytes actually written; a buffer sized from it would
        // otherwise be too short or too long.
        EXPECT_EQ(c.expected.size(), message->ByteSizeLong());

        // New() gives an empty message of the same concrete type, so the round trip needs no
        // per-case type.
        const std::unique_ptr<Message> parsed(message->New());
        // ASSERT_TRUE returns from the whole test, so a failed parse here also skips every later
        // case.
        ASSERT_TRUE(parse(*parsed, c.expected));
        // Writing the parsed copy again shows that reading kept every presence bit. For example, a
        // field set explicitly to 0 is still written back.
        EXPECT_EQ(hex(c.expected), hex(parsed->SerializeAsString()));
    }
}

// One reading case: bytes as another writer might send them, the debug text expected after
// parsing, and the bytes the parsed message writes back.
struct ParsingCase {
    const char* name;
    MessageFactory make;
    std::string input;
    const char* expectedText;    // the parsed message; unknown fields show as bare numbers
    std::string expectedOutput;  // the parsed message written again
};

// The expected outputs show how reading normalises input. Packed arrays come back unpacked, a
// repeated scalar keeps its last value, two copies of a sub-message merge, and unknown fields are
// kept and written after the known ones.
TEST(WireFormat, ReadsWhatOtherWritersSend)
{
    // The doubles take eight bytes each and the F-suffixed floats four. Below, they are joined
    // after tag bytes to build the inputs.
    const std::string one = bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F});
    const std::string two = bytes({0, 0, 0, 0, 0, 0, 0, 0x40});
    const std::string three = bytes({0, 0, 0, 0, 0, 0, 0x08, 0x40});
    const std::string oneF = bytes({0, 0, 0x80, 0x3F});
    const std::string twoF = bytes({0, 0, 0, 0x40});
    const std::string threeF = bytes({0, 0, 0x40, 0x40});

    const std::vector<ParsingCase> cases = {
        {"empty input", empty<contract::ProtonPencilBeamDoseRequest>(), "", "", ""},
        {"fields out of order", empty<contract::Point>(), "\x19" + three + "\x11" + two + "\x09" + one,
         "X: 1 Y: 2 Z: 3", "\x09" + one + "\x11" + two + "\x19" + three},
        {"a scalar sent twice keeps the last value", empty<contract::Point>(), "\x09" + one + "\x09" + two, "X: 2",
         "\x09" + two},
        {"packed then unpacked floats append in input order", empty<contract::ContinuousMediaIndices>(),
         bytes({0x12, 0x08}) + oneF + twoF + "\x15" + threeF, "Value: 1 Value: 2 Value: 3",
         "\x15" + oneF + "\x15" + twoF + "\x15" + threeF},
        {"unpacked then packed doubles", empty<contract::BraggPeakPositionForEnergyRequest>(),
         "\x29" + one + bytes({0x2A, 0x10}) + two + three, "OffsetFromPeak: 1 OffsetFromPeak: 2 OffsetFromPeak: 3",
         "\x29" + one + "\x29" + two + "\x29" + three},
        {"packed varints", empty<contract::MultipleSparseFloatArrays>(), bytes({0x12, 0x03, 0x01, 0xAC, 0x02}),
         "Indicies: 1 Indicies: 300", bytes({0x10, 0x01, 0x10, 0xAC, 0x02})},
        {"repeated sub-messages keep their order", empty<contract::IonBeam>(),
         bytes({0x2A, 0x02, 0x08, 0x05, 0x2A, 0x02, 0x08, 0x02}),
         "ControlPoints { ControlPointIndex: 5 } ControlPoints { ControlPointIndex: 2 }",
         bytes({0x2A, 0x02, 0x08, 0x05, 0x2A, 0x02, 0x08, 0x02})},
        {"a sub-message sent twice is merged", empty<contract::DoseGrid>(),
         bytes({0x12, 0x0B, 0x0A, 0x09, 0x09}) + one + bytes({0x12, 0x04, 0x1A, 0x02, 0x08, 0x02}),
         "UniformPointGrid { FirstPoint { X: 1 } GridSize { X: 2 } }",
         bytes({0x12, 0x0F, 0x0A, 0x09, 0x09}) + one + bytes({0x1A, 0x02, 0x08, 0x02})},
        {"any non-zero bool is true", empty<contract::DoseGrid>(), bytes({0x08, 0x05}),
         "SameGridAsPatientMaterialModel: true", bytes({0x08, 0x01})},
        {"known number with the wrong wire type is kept as unknown", empty<contract::Point>(),
         bytes({0x08, 0x05}) + "\x11" + two, "Y: 2 1: 5", "\x11" + two + bytes({0x08, 0x05})},
        {"unknown field number is kept", empty<contract::Point>(), bytes({0x7A, 0x02, 'a', 'b', 0x09}) + one,
         "X: 1 15: \"ab\"", "\x09" + one + bytes({0x7A, 0x02, 'a', 'b'})},
        {"enum number outside the enumeration is kept as unknown", empty<contract::DiscretePatientMaterialModel>(),
         bytes({0x18, 0x02}), "3: 2", bytes({0x18, 0x02})},
        {"unknown enum number goes after the known fields", empty<contract::IonBeam>(),
         bytes({0x18, 0x07, 0x08, 0x01}), "BeamNumber: 1 3: 7", bytes({0x08, 0x01, 0x18, 0x07})},
        {"a marker carrying unknown fields is present", empty<contract::SpotCalculationBoundingArea>(),
         bytes({0x0A, 0x02, 0x08, 0x05}), "BoundingAreaFromCylinder { 1: 5 }", bytes({0x0A, 0x02, 0x08, 0x05})},
        {"string bytes that are not UTF-8 are kept", empty<contract::MaterialTable>(),
         bytes({0x0A, 0x02, 0xFF, 0xFE}), "TableName: \"\\377\\376\"", bytes({0x0A, 0x02, 0xFF, 0xFE})},
    };
    for (const ParsingCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<Message> message = c.make();
        // Every input here must parse. As above, ASSERT ends the test at the first one that does
        // not.
        ASSERT_TRUE(parse(*message, c.input));
        // ShortDebugString prints unknown fields by their bare number, which is how the expected
        // text shows they were kept rather than dropped.
        EXPECT_EQ(c.expectedText, message->ShortDebugString());
        EXPECT_EQ(hex(c.expectedOutput), hex(message->SerializeAsString()));
    }
}

// Values the schema cannot hold, such as an out-of-range enum number or a known number with the
// wrong wire type, are kept as unknown fields. The typed field stays absent.
TEST(WireFormat, ValuesOutsideTheSchemaLeaveTheFieldAbsent)
{
    contract::IonBeam beam;
    ASSERT_TRUE(parse(beam, bytes({0x18, 0x07, 0x20, 0x01})));
    EXPECT_FALSE(beam.has_radiationtype());
    // The absent enum field reads as its default enumerator, not as the number that was sent.
    EXPECT_EQ(contract::Proton, beam.radiationtype());
    // The valid field from the same input is still set: one unusable value does not affect the
    // rest.
    EXPECT_TRUE(beam.has_scanmode());
    EXPECT_EQ(contract::StandardPencilBeamScanning, beam.scanmode());

    contract::Point point;
    ASSERT_TRUE(parse(point, bytes({0x08, 0x05})));
    EXPECT_FALSE(point.has_x());

    // CopyFrom carries the unknown fields too, so the copy writes the same bytes, the out-of-range
    // value included.
    contract::IonBeam copy;
    copy.CopyFrom(beam);
    EXPECT_EQ(hex(beam.SerializeAsString()), hex(copy.SerializeAsString()));
}

TEST(WireFormat, RefusesMalformedInput)
{
    struct MalformedCase {
        const char* name;
        MessageFactory make;
        std::string input;
    };
    // All opening marks come first and then as many closing ones, so nesting reaches 101 levels
    // before any group closes.
    std::string deepGroups;
    for (int level = 0; level < 101; ++level) {
        deepGroups += static_cast<char>(0x7B);  // start group, field 15
    }
    for (int level = 0; level < 101; ++level) {
        deepGroups += static_cast<char>(0x7C);
    }
    // Each input is cut short, has a bad wire type, has lengths that disagree, nests too deeply,
    // or ends the top-level message early. Every one must make parse return false.
    const std::vector<MalformedCase> cases = {
        {"double cut short", empty<contract::Point>(), bytes({0x09, 0x00, 0x00})},
        {"varint cut short", empty<contract::GridSize>(), bytes({0x08, 0xFF})},
        {"length beyond the input", empty<contract::MaterialTable>(), bytes({0x0A, 0x05, 'a'})},
        {"wire type 6", empty<contract::Point>(), bytes({0x0E, 0x00})},
        {"wire type 7", empty<contract::Point>(), bytes({0x0F, 0x00})},
        {"packed floats of six bytes", empty<contract::ContinuousMediaIndices>(),
         bytes({0x12, 0x06, 0, 0, 0x80, 0x3F, 0, 0})},
        {"sub-message overrunning its length", empty<contract::DoseGrid>(), bytes({0x12, 0x03, 0x0A, 0x02, 0x09})},
        {"zero tag inside a sub-message", empty<contract::DoseGrid>(), bytes({0x12, 0x02, 0x00, 0x00})},
        // The parser ends the top-level message at a zero tag or an end-group mark and leaves the
        // rest unread: a file cut short and filled up with zeros would read as a shorter message.
        {"zero tag in the top-level message", empty<contract::Point>(),
         bytes({0x09, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0x00, 0x11, 0, 0, 0, 0, 0, 0, 0, 0x40})},
        {"zeros after the top-level message", empty<contract::Point>(),
         bytes({0x09, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0x00, 0x00})},
        {"end-group mark in the top-level message", empty<contract::Point>(),
         bytes({0x09, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0x0C})},
        {"nesting deeper than 100 levels", empty<contract::Point>(), deepGroups},
    };
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The factory's message is a temporary that lives until the end of the full expression,
        // which is long enough for parse.
        EXPECT_FALSE(parse(*c.make(), c.input));
    }
}

// The request from fullPencilBeamRequest must survive a trip through the generator. It must come
// back equal field by field and byte for byte.
TEST(WireFormat, FullRequestSurvivesARoundTripInsideTheGenerator)
{
    contract::ContractGenerator generator;
    *generator.mutable_protonpencilbeamdoserequest() = fullPencilBeamRequest();
    // An empty sub-message is set alongside the request, so the round trip also covers a present
    // but empty entry.
    generator.mutable_airscatteringresult();
    const std::string encoded = generator.SerializeAsString();

    contract::ContractGenerator parsed;
    ASSERT_TRUE(parse(parsed, encoded));
    // MessageDifferencer compares the fields of the two messages. The next line adds byte identity
    // of the re-serialised output.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(generator, parsed));
    EXPECT_EQ(encoded, parsed.SerializeAsString());

    const contract::ProtonPencilBeamDoseRequest& request = parsed.protonpencilbeamdoserequest();
    // has_ is true while the value is false: a flag set explicitly to false must keep its presence
    // through the round trip.
    EXPECT_TRUE(request.dosegrid().has_samegridaspatientmaterialmodel());
    EXPECT_FALSE(request.dosegrid().samegridaspatientmaterialmodel());
    EXPECT_EQ(contract::LEXAN, request.protontreatmentmachines(0).rangeshifters(0).materialid());
    // Exact equality is compared against a float literal; the value travels as the same four-byte
    // float both ways.
    EXPECT_EQ(0.0012f, request.patientmaterialmodel().discretepatientmaterialmodel().continuousmediaindices().value(5));

    // Clear drops every field and presence bit, so the cleared message serialises to an empty
    // string.
    parsed.Clear();
    EXPECT_EQ("", parsed.SerializeAsString());
}

}  // namespace
