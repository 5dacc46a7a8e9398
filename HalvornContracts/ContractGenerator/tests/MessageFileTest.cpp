// Files are where a wrong answer hides best: a request cut short that still parses, or a result
// file left half written that the caller takes for complete.
#include "TestMessages.h"

#include "HalvornContracts/ContractGenerator/MessageFile.h"
#include "platform/PendingFile.h"
#include "platform/tests/FolderSyncs.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace {

using namespace contract_test;
using contracts::ReadResult;
namespace fs = std::filesystem;

constexpr int kRequestLimit = 1000000000;

class MessageFileTest : public testing::Test {
protected:
    std::string path(const std::string& name) const { return m_folder.file(name); }

    std::string writeBytes(const std::string& name, const std::string& data) const
    {
        std::ofstream(path(name), std::ios::binary) << data;
        return path(name);
    }

    static std::string readBytes(const std::string& file)
    {
        std::ifstream input(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
    }

    std::vector<std::string> folderEntries() const
    {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(m_folder.path())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    TemporaryFolder m_folder;
};

// The writing tests, once with the file made without a name until it is complete and once as on a
// file system that makes no unnamed files, where it has a temporary name beside its own from the
// start.
class MessageFileWriting : public MessageFileTest, public testing::WithParamInterface<bool> {
protected:
    MessageFileWriting() { platform::PendingFile::makeNamedFilesOnly(GetParam()); }
    ~MessageFileWriting() override { platform::PendingFile::makeNamedFilesOnly(false); }
};

INSTANTIATE_TEST_SUITE_P(Files, MessageFileWriting, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param) {
                             return param.param ? "NamedTemporaryFile" : "Unnamed";
                         });

// Media indices as a large patient sends them: unpacked floats of 5 bytes each, after a
// reference whose length puts the boundary after value `valuesBeforeBlockEnd` exactly on the
// 8192-byte block boundary of the stream adaptor.
contract::ContinuousMediaIndices mediaIndices(int values, int valuesBeforeBlockEnd)
{
    contract::ContinuousMediaIndices indices;
    const int referenceLength = 8192 - 5 * valuesBeforeBlockEnd - 3;  // tag and a two-byte length
    indices.set_reference(std::string(static_cast<std::size_t>(referenceLength), 'r'));
    for (int i = 0; i < values; ++i) {
        indices.add_value(static_cast<float>(i));
    }
    return indices;
}

// The failure names the file as given and the reason; the paths here are absolute, so the
// resolved path is the same.
TEST_F(MessageFileTest, ReportsWhatKeptAFileFromBeingRead)
{
    const std::string whole = fullPencilBeamRequest().SerializeAsString();
    fs::create_directory(path("folder"));
    // A whole request followed by zeros up to beyond the limit, as a file cut short and filled up
    // with zeros may be; sparse, so that it takes no room on the disk.
    const std::string padded = writeBytes("padded.bin", whole);
    fs::resize_file(padded, kRequestLimit + std::uintmax_t{100});
    const std::string stops = "not a ProtonPencilBeamDoseRequest in the wire encoding: it stops at byte ";
    struct Case {
        const char* name;
        std::string file;
        ReadResult expected;
        std::string reason;  // of the failure, after the file's two names
    };
    const std::vector<Case> cases = {
        {"complete request", writeBytes("whole.bin", whole), ReadResult::Ok, ""},
        {"empty file", writeBytes("empty.bin", ""), ReadResult::Ok, ""},
        {"missing file", path("missing.bin"), ReadResult::CannotOpen, "No such file or directory"},
        {"directory", path("folder"), ReadResult::CannotOpen, "Is a directory"},
        {"device", "/dev/null", ReadResult::CannotOpen, "not a regular file"},
        {"below a file", path("whole.bin/x"), ReadResult::CannotOpen, "Not a directory"},
        // A regular file whose first read fails: the process's own memory at address 0.
        {"read error", "/proc/self/mem", ReadResult::CannotParse, "Input/output error"},
        {"cut inside a field", writeBytes("cut.bin", whole.substr(0, whole.size() - 3)), ReadResult::CannotParse,
         "not a ProtonPencilBeamDoseRequest in the wire encoding"},
        {"not wire data", writeBytes("text.bin", "request = {}\n"), ReadResult::CannotParse,
         "not a ProtonPencilBeamDoseRequest in the wire encoding"},
        // The parser ends a message at a zero byte where a field would begin.
        {"zeros after a whole request", writeBytes("zeros.bin", whole + std::string(4, '\0')),
         ReadResult::CannotParse, stops + std::to_string(whole.size() + 1) + ", before the end of the input"},
        {"a single zero byte", writeBytes("zero.bin", std::string(1, '\0')), ReadResult::CannotParse,
         stops + "1, before the end of the input"},
        {"zeros up to beyond the limit", padded, ReadResult::CannotParse, "longer than the limit of 1000000000 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        contract::ProtonPencilBeamDoseRequest request;
        std::string failure = "untouched";
        EXPECT_EQ(c.expected, contracts::readMessageFromFile(c.file, request, kRequestLimit, &failure));
        const std::string action = c.expected == ReadResult::CannotOpen ? "Could not open file" : "Could not read file";
        EXPECT_EQ(failure, c.expected == ReadResult::Ok ? "untouched"
                                                        : action + " '" + c.file + "' (" + c.file + "): " + c.reason);
    }

    contract::ProtonPencilBeamDoseRequest request;
    ASSERT_EQ(ReadResult::Ok, contracts::readMessageFromFile(path("whole.bin"), request, kRequestLimit));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(fullPencilBeamRequest(), request));
    ASSERT_EQ(ReadResult::Ok, contracts::readMessageFromFile(path("empty.bin"), request, kRequestLimit));
    EXPECT_EQ(0u, request.ByteSizeLong());
}

TEST_F(MessageFileTest, InputLeftAtTheByteLimitIsRefusedEvenAtAFieldBoundary)
{
    const contract::ContinuousMediaIndices indices = mediaIndices(2000, 100);
    const std::string encoded = indices.SerializeAsString();
    const std::string file = writeBytes("indices.bin", encoded);
    const int size = static_cast<int>(encoded.size());

    struct Case {
        const char* name;
        int limit;
        ReadResult expected;
    };
    const std::vector<Case> cases = {
        {"limit above the size", size + 1000, ReadResult::Ok},
        {"limit equal to the size", size, ReadResult::Ok},
        {"limit one value short", size - 5, ReadResult::CannotParse},
        {"limit on the adaptor's block boundary", 8192, ReadResult::CannotParse},
        {"limit inside a value", size - 2, ReadResult::CannotParse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        contract::ContinuousMediaIndices read;
        std::string failure;
        EXPECT_EQ(c.expected, contracts::readMessageFromFile(file, read, c.limit, &failure));
        if (c.expected == ReadResult::Ok) {
            EXPECT_EQ(2000, read.value_size());
        } else {
            EXPECT_EQ(failure, "Could not read file '" + file + "' (" + file + "): longer than the limit of " +
                                   std::to_string(c.limit) + " bytes");
        }
    }
}

// Hands out its bytes and then fails the way a disk read error does.
class FailingBuffer : public std::streambuf {
public:
    explicit FailingBuffer(std::string data) : m_data(std::move(data))
    {
        setg(m_data.data(), m_data.data(), m_data.data() + m_data.size());
    }

protected:
    int_type underflow() override { throw std::ios_base::failure("read error"); }

private:
    std::string m_data;
};

TEST_F(MessageFileTest, AStreamThatFailedIsNeverAnEmptyOrShortMessage)
{
    contract::ContinuousMediaIndices indices;
    for (float value : {1.0f, 2.0f, 3.0f}) {
        indices.add_value(value);
    }
    FailingBuffer failing(indices.SerializeAsString().substr(0, 10));
    std::istream failingStream(&failing);
    contract::ContinuousMediaIndices read;
    EXPECT_EQ(ReadResult::CannotParse, contracts::readMessageFromStream(failingStream, read, kRequestLimit));

    std::ifstream unopened(path("missing.bin"), std::ios::binary);
    EXPECT_EQ(ReadResult::CannotParse, contracts::readMessageFromStream(unopened, read, kRequestLimit));

    std::istringstream complete(indices.SerializeAsString());
    EXPECT_EQ(ReadResult::Ok, contracts::readMessageFromStream(complete, read, kRequestLimit));
    EXPECT_EQ(3, read.value_size());

    std::istringstream zeroFilled(indices.SerializeAsString() + std::string(8, '\0'));
    EXPECT_EQ(ReadResult::CannotParse, contracts::readMessageFromStream(zeroFilled, read, kRequestLimit));
}

TEST_P(MessageFileWriting, WritesTheWholeMessageInPlaceOfAnOlderFile)
{
    const std::string target = writeBytes("result.bin", std::string(10000, 'x'));
    contract::ProtonSpotDoses result;
    result.set_primarydosimeterunit(contract::MonitorUnits);
    result.mutable_relativespotdoses()->mutable_relativedosevalues()->set_reference("result.bin.bin");

    ASSERT_TRUE(contracts::writeMessageToFile(target, result));
    EXPECT_EQ(hex(result.SerializeAsString()), hex(readBytes(target)));
    EXPECT_EQ(std::vector<std::string>{"result.bin"}, folderEntries());

    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat status {};
    ASSERT_EQ(0, ::stat(target.c_str(), &status));
    EXPECT_EQ(0666 & ~mask, status.st_mode & 0777);

    const std::string longName = path(std::string(250, 'n'));
    EXPECT_TRUE(contracts::writeMessageToFile(longName, result));
}

// A caller may read the result from a named pipe, or throw it away through a link to /dev/null:
// the message goes into what the name stands for, which stays what it was.
TEST_F(MessageFileTest, APipeOrADeviceTakesTheMessageAndStaysInPlace)
{
    contract::ProtonSpotDoses result;
    result.set_primarydosimeterunit(contract::MonitorUnits);
    result.mutable_relativespotdoses()->mutable_relativedosevalues()->set_reference("result.pb.bin");

    const std::string pipe = path("result.pb");
    ASSERT_EQ(0, ::mkfifo(pipe.c_str(), 0600));
    // The reader is there first, so the writer's open does not wait; the message is far smaller
    // than what the pipe holds, so it can be read once the writer is done.
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    contracts::MessageFileWriter writer(pipe);
    const bool written = writer.create() && writer.commit(result);
    EXPECT_TRUE(written) << writer.failure();
    std::string received(4096, '\0');
    const ssize_t count = ::read(reader, received.data(), received.size());
    received.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    ::close(reader);
    EXPECT_EQ(hex(result.SerializeAsString()), hex(received));
    EXPECT_TRUE(fs::is_fifo(pipe));

    const std::string link = path("discarded.pb");
    fs::create_symlink("/dev/null", link);
    EXPECT_TRUE(contracts::writeMessageToFile(link, result));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_character_file(link));

    // A reader that goes before the message is written fails the write, not the process, which
    // ignores SIGPIPE from its start.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string abandoned = path("abandoned.pb");
    ASSERT_EQ(0, ::mkfifo(abandoned.c_str(), 0600));
    const int leaving = ::open(abandoned.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(leaving, 0);
    contracts::MessageFileWriter unread(abandoned);
    ASSERT_TRUE(unread.create()) << unread.failure();
    ::close(leaving);
    EXPECT_FALSE(unread.commit(result));
    EXPECT_EQ(unread.failure(), "Could not write file '" + abandoned + "' (" + abandoned + "): Broken pipe");

    // Unless refused, with the writer's reason: then nothing is opened, and a pipe without a
    // reader is not waited for.
    for (const std::string& refused : {pipe, link}) {
        contracts::MessageFileWriter refusing(refused, platform::LogText{"not a regular file here"});
        EXPECT_FALSE(refusing.create());
        EXPECT_EQ(refusing.failure(), "Could not write file '" + refused + "' (" + refused + "): not a regular file here");
    }

    std::vector<std::string> entries = folderEntries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ((std::vector<std::string>{"abandoned.pb", "discarded.pb", "result.pb"}), entries);
}

TEST_P(MessageFileWriting, AFailedWriteLeavesNothingBehindAndTheOldFileAsItWas)
{
    const contract::ContinuousMediaIndices indices = mediaIndices(2000, 100);
    fs::create_directory(path("folder"));
    const std::string oldContent = "previous result";
    const std::string existing = writeBytes("result.bin", oldContent);

    EXPECT_FALSE(contracts::writeMessageToFile(path("no such folder/result.bin"), indices));
    EXPECT_FALSE(contracts::writeMessageToFile(path("folder"), indices));
    EXPECT_TRUE(fs::is_directory(path("folder")));
    EXPECT_FALSE(contracts::writeMessageToFile(m_folder.path().string() + "/", indices));

    // A full disk, as the file-size limit makes it: the write fails part way through.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit original {};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &original));
    rlimit small = original;
    small.rlim_cur = 4096;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
    contracts::MessageFileWriter writer(existing);
    const bool written = writer.create() && writer.commit(indices);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &original));
    EXPECT_FALSE(written);
    EXPECT_EQ(writer.failure(), "Could not write file '" + existing + "' (" + existing + "): File too large");

    EXPECT_EQ(oldContent, readBytes(existing));
    std::vector<std::string> entries = folderEntries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ((std::vector<std::string>{"folder", "result.bin"}), entries);
}

// A result the caller was told of must still be there after a power loss: its name as well as its
// bytes. A folder that cannot be synced fails the write; the new file stays under the name (the
// one before is gone by then), whole, but the caller is told that it may not survive.
TEST_P(MessageFileWriting, TheFolderIsSyncedAfterTheRenameOrTheWriteFails)
{
    const std::string target = writeBytes("result.bin", "previous result");
    contract::ContinuousMediaIndices indices;
    indices.add_value(1.0f);
    FolderSyncs syncs;
    ASSERT_TRUE(contracts::writeMessageToFile(target, indices));
    EXPECT_EQ(syncs.folders(), std::vector<std::string>{m_folder.path().string()});

    syncs.failWith(EIO);
    contracts::MessageFileWriter writer(target);
    ASSERT_TRUE(writer.create());
    EXPECT_FALSE(writer.commit(indices));
    EXPECT_EQ(writer.failure(), "Could not sync the folder of file '" + target + "' (" + target + "): Input/output error");
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"result.bin"});
    contract::ContinuousMediaIndices written;
    ASSERT_TRUE(written.ParseFromString(readBytes(target)));
    EXPECT_EQ(written.value_size(), 1);
}

// The temporary file is made before the message exists, so that a folder that cannot take the
// file fails at once; until the commit an earlier file stays, and the temporary file goes with the
// writer.
TEST_P(MessageFileWriting, AFolderThatCannotTakeTheFileIsKnownBeforeTheMessage)
{
    const std::string plain = writeBytes("plain.bin", "earlier");
    const std::string folder = path("folder");
    fs::create_directory(folder);
    const std::string readOnly = path("read-only");
    fs::create_directory(readOnly);
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
    struct Case {
        const char* name;
        std::string target;
        std::string reason;
    };
    std::vector<Case> cases = {
        {"missing folder", path("no such folder/result.bin"), "No such file or directory"},
        {"a file for a folder", plain + "/result.bin", "Not a directory"},
        {"a folder for the file", folder, "Is a directory"},
        {"a folder's name with its separator", folder + "/", "Is a directory"},
    };
    // The superuser writes into any folder.
    if (::geteuid() != 0) {
        cases.push_back({"read-only folder", readOnly + "/result.bin", "Permission denied"});
    }
    const std::vector<std::string> entriesBefore = folderEntries();
    contract::ContinuousMediaIndices indices;
    indices.add_value(1.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        contracts::MessageFileWriter writer(c.target);
        EXPECT_FALSE(writer.create());
        EXPECT_EQ(writer.failure(), "Could not create a temporary file beside '" + c.target + "' (" + c.target +
                                        "): " + c.reason);
        EXPECT_FALSE(writer.commit(indices));
    }
    EXPECT_EQ(entriesBefore, folderEntries());
    EXPECT_TRUE(fs::is_empty(folder));

    {
        contracts::MessageFileWriter writer(plain);
        ASSERT_TRUE(writer.create());
        std::vector<std::string> entries = folderEntries();
        const bool named = GetParam();
        EXPECT_EQ(entriesBefore.size() + (named ? 1 : 0), entries.size());
        EXPECT_EQ(named ? 1 : 0, std::count_if(entries.begin(), entries.end(), [](const std::string& name) {
                      return name.rfind(".plain.bin.", 0) == 0;
                  }));
        EXPECT_EQ("earlier", readBytes(plain));
    }
    EXPECT_EQ(entriesBefore, folderEntries());
    EXPECT_EQ("earlier", readBytes(plain));
    fs::permissions(readOnly, fs::perms::owner_all);
}

}  // namespace

namespace {

std::string invalidUtf8Line(const std::string& field, const std::string& operation)
{
    return "String field '" + field + "' contains invalid UTF-8 data when " + operation +
           " a protocol buffer. Use the 'bytes' type if you intend to send raw bytes. \n";
}

// The text of each ERROR line, without the runtime's "[libprotobuf ERROR file:line] " prefix.
std::string errorTexts(const std::string& standardError)
{
    std::string texts;
    std::istringstream lines(standardError);
    for (std::string line; std::getline(lines, line);) {
        const auto prefixEnd = line.find("] ");
        if (line.rfind("[libprotobuf ERROR ", 0) == 0 && prefixEnd != std::string::npos) {
            texts += line.substr(prefixEnd + 2) + "\n";
        }
    }
    return texts;
}

}  // namespace

TEST_F(MessageFileTest, StringsThatAreNotUtf8AreReportedOnceAndKeptInEveryBuild)
{
    // Nested at two depths, and one valid string that is not reported.
    contract::ProtonPencilBeamDoseRequest request;
    request.mutable_patientmaterialmodel()->mutable_materialtable()->set_tablename("\xFF\xFE");
    request.mutable_protonpencilbeamsettings()->set_materialdatalocation("plain");
    request.add_protontreatmentmachines()->set_treatmentmachineid("Gantry\xC3");
    const std::string file = path("request.bin");

    testing::internal::CaptureStderr();
    ASSERT_TRUE(contracts::writeMessageToFile(file, request));
    EXPECT_EQ(errorTexts(testing::internal::GetCapturedStderr()),
              invalidUtf8Line("tablename", "serializing") + invalidUtf8Line("treatmentmachineid", "serializing"));

    contract::ProtonPencilBeamDoseRequest read;
    testing::internal::CaptureStderr();
    ASSERT_EQ(contracts::readMessageFromFile(file, read, kRequestLimit), ReadResult::Ok);
    EXPECT_EQ(errorTexts(testing::internal::GetCapturedStderr()),
              invalidUtf8Line("tablename", "parsing") + invalidUtf8Line("treatmentmachineid", "parsing"));
    EXPECT_EQ(read.patientmaterialmodel().materialtable().tablename(), "\xFF\xFE");
    EXPECT_EQ(read.protontreatmentmachines(0).treatmentmachineid(), "Gantry\xC3");
}
