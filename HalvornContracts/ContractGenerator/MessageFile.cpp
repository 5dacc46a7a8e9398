#include "HalvornContracts/ContractGenerator/MessageFile.h"

#include "platform/Files.h"
#include "platform/PendingFile.h"
#include "platform/Process.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/wire_format_lite.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace contracts {
namespace {

using google::protobuf::io::CodedInputStream;
using google::protobuf::io::CopyingOutputStream;
using google::protobuf::io::CopyingOutputStreamAdaptor;
using google::protobuf::io::IstreamInputStream;

bool hasInputLeft(IstreamInputStream& input)
{
    const void* data = nullptr;
    int size = 0;
    while (input.Next(&data, &size)) {
        if (size > 0) {
            return true;
        }
    }
    return false;
}

// The stream adaptor reports a failed read as the end of the input, so the stream itself
// must be asked whether the end was real.
bool readFailed(const std::istream& input)
{
    return input.bad() || (input.fail() && !input.eof());
}

using google::protobuf::internal::WireFormatLite;

// The protocol-buffers runtime reports a string field that is not UTF-8 only where it was built
// for debugging; a release build of the engine reports it all the same, with the runtime's own
// text and the field's lower-cased name.
void reportInvalidUtf8(const google::protobuf::Message& message, WireFormatLite::Operation operation)
{
#ifdef GOOGLE_PROTOBUF_UTF8_VALIDATION_ENABLED
    (void)message;
    (void)operation;
#else
    using google::protobuf::FieldDescriptor;
    const auto* reflection = message.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    reflection->ListFields(message, &fields);
    for (const FieldDescriptor* field : fields) {
        if (field->type() == FieldDescriptor::TYPE_STRING) {
            std::string name = field->name();
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            const auto verify = [&](const std::string& value) {
                WireFormatLite::VerifyUtf8String(value.data(), static_cast<int>(value.size()), operation,
                                                 name.c_str());
            };
            if (field->is_repeated()) {
                for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
                    verify(reflection->GetRepeatedString(message, field, i));
                }
            } else {
                verify(reflection->GetString(message, field));
            }
        } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            if (field->is_repeated()) {
                for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
                    reportInvalidUtf8(reflection->GetRepeatedMessage(message, field, i), operation);
                }
            } else {
                reportInvalidUtf8(reflection->GetMessage(message, field), operation);
            }
        }
    }
#endif
}

// The serialised bytes handed to the file by platform::writeFile, keeping the system's error of a
// failed write (EPIPE from a pipe whose reader has gone, EFBIG past the file-size limit) for the
// failure's text.
class PlatformFileStream : public CopyingOutputStream {
public:
    explicit PlatformFileStream(int fd) : m_fd(fd) {}

    bool Write(const void* buffer, int size) override
    {
        if (platform::writeFile(m_fd, buffer, static_cast<std::size_t>(size))) {
            return true;
        }
        m_errorNumber = static_cast<int>(platform::lastError());
        return false;
    }

    // The system's error of the write that failed; 0 when none failed.
    int errorNumber() const { return m_errorNumber; }

private:
    int m_fd;
    int m_errorNumber = 0;
};

// False with errorNumber set (0 when the runtime gave no system error) when the message could not
// be written whole.
bool serialise(int fd, const google::protobuf::Message& message, int& errorNumber)
{
    PlatformFileStream file(fd);
    bool written = false;
    {
        CopyingOutputStreamAdaptor output(&file);
        written = message.SerializeToZeroCopyStream(&output) && output.Flush();
    }
    errorNumber = file.errorNumber();
    return written;
}

std::string tooLong(int totalBytesLimit)
{
    return "longer than the limit of " + std::to_string(totalBytesLimit) + " bytes";
}

ReadResult parseMessage(std::istream& input, google::protobuf::Message& message, int totalBytesLimit,
                        std::string& reason)
{
    IstreamInputStream rawInput(&input);
    bool parsed = false;
    bool limitReached = false;
    bool endedWithTheInput = false;
    int stoppedAt = 0;
    errno = 0;
    {
        CodedInputStream codedInput(&rawInput);
        codedInput.SetTotalBytesLimit(totalBytesLimit);
        parsed = message.ParseFromCodedStream(&codedInput);
        stoppedAt = codedInput.CurrentPosition();
        limitReached = stoppedAt >= totalBytesLimit;
        // The parser also ends a message, with success, at a zero byte where a field's tag belongs
        // (or at an end-group mark): a file cut short and filled up with zeros would pass as a
        // shorter message.
        endedWithTheInput = codedInput.ConsumedEntireMessage();
    }  // the coded stream hands the bytes it holds beyond the limit back to rawInput here

    // The stream adaptor reports a failed read as the end of the input, so a read error would
    // otherwise show as a message cut short.
    if (readFailed(input)) {
        reason = errno != 0 ? platform::errorText(errno) : "read error";
        return ReadResult::CannotParse;
    }
    // The parser takes the limit for the end of the input, so a message cut at a field
    // boundary would otherwise pass with its tail missing.
    if (limitReached && (!parsed || hasInputLeft(rawInput))) {
        reason = tooLong(totalBytesLimit);
        return ReadResult::CannotParse;
    }
    if (!parsed) {
        reason = "not a " + message.GetDescriptor()->name() + " in the wire encoding";
        return ReadResult::CannotParse;
    }
    if (!endedWithTheInput) {
        reason = "not a " + message.GetDescriptor()->name() + " in the wire encoding: it stops at byte " +
                 std::to_string(stoppedAt) + ", before the end of the input";
        return ReadResult::CannotParse;
    }
    reportInvalidUtf8(message, WireFormatLite::PARSE);
    return ReadResult::Ok;
}

}  // namespace

ReadResult readMessageFromStream(std::istream& input, google::protobuf::Message& message, int totalBytesLimit)
{
    std::string reason;
    return parseMessage(input, message, totalBytesLimit, reason);
}

ReadResult readMessageFromFile(const std::string& path, google::protobuf::Message& message, int totalBytesLimit,
                               std::string* failure)
{
    std::ifstream file;
    std::string reason;
    if (!platform::openRegularFile(path, file, std::ios::binary, reason)) {
        if (failure != nullptr) {
            *failure = platform::fileFailureText("Could not open file", path, reason);
        }
        return ReadResult::CannotOpen;
    }
    // Known before a byte is read: a file padded far beyond the limit is not read up to it.
    std::error_code sizeUnknown;
    const std::uintmax_t size = std::filesystem::file_size(path, sizeUnknown);
    ReadResult result = ReadResult::CannotParse;
    if (!sizeUnknown && size > static_cast<std::uintmax_t>(std::max(totalBytesLimit, 0))) {
        reason = tooLong(totalBytesLimit);
    } else {
        result = parseMessage(file, message, totalBytesLimit, reason);
    }
    if (result != ReadResult::Ok && failure != nullptr) {
        *failure = platform::fileFailureText("Could not read file", path, reason);
    }
    return result;
}

MessageFileWriter::MessageFileWriter(std::string path, platform::LogText nonRegularRefusal)
    : m_path(std::move(path)), m_nonRegularRefusal(std::move(nonRegularRefusal))
{
}

MessageFileWriter::~MessageFileWriter()
{
    removeTemporaryFile();
}

bool MessageFileWriter::create()
{
    static const std::string action = "Could not create a temporary file beside";
    removeTemporaryFile();
    m_failure.clear();
    const std::filesystem::path target(m_path);
    std::error_code ignored;
    // A folder at path would refuse only the final rename.
    const std::filesystem::file_status status = std::filesystem::status(target, ignored);
    if (!target.has_filename() || std::filesystem::is_directory(status)) {
        return fail(action, platform::errorText(EISDIR));
    }
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        if (!m_nonRegularRefusal.text.empty()) {
            return fail("Could not write file", m_nonRegularRefusal);
        }
        m_file = platform::createFile(m_path);
        if (m_file < 0) {
            return fail("Could not open file", platform::errorText(static_cast<int>(platform::lastError())));
        }
        m_inPlace = true;
        return true;
    }
    if (!m_pending.create(m_path)) {
        return fail(action, platform::errorText(static_cast<int>(platform::lastError())));
    }
    m_file = m_pending.descriptor();
    return true;
}

bool MessageFileWriter::commit(const google::protobuf::Message& message)
{
    static const std::string action = "Could not write file";
    if (m_file < 0) {
        return fail(action, "no temporary file was created for it");
    }
    m_failure.clear();
    bool written = false;
    std::string reason;
    try {
        reportInvalidUtf8(message, WireFormatLite::SERIALIZE);
        int errorNumber = 0;
        written = serialise(m_file, message, errorNumber);
        if (!written) {
            reason = errorNumber != 0 ? platform::errorText(errorNumber) : "the message cannot be serialised";
        }
    } catch (const std::exception& error) {
        // Memory running out mid-write must not leave the temporary file behind.
        reason = error.what();
    }
    if (written && !m_inPlace && !platform::syncFile(m_file)) {
        written = false;
        reason = platform::errorText(static_cast<int>(platform::lastError()));
    }
    const int file = m_file;
    m_file = -1;
    if (!written) {
        return fail(action, reason);
    }
    if (!(m_inPlace ? platform::closeFile(file) : m_pending.close())) {
        return fail(action, platform::errorText(static_cast<int>(platform::lastError())));
    }
    if (m_inPlace) {
        return true;
    }
    if (!m_pending.rename()) {
        return fail(m_pending.folderSyncFailed() ? platform::FOLDER_SYNC_FAILURE : "Could not rename a temporary file to",
                    platform::errorText(static_cast<int>(platform::lastError())));
    }
    return true;
}

bool MessageFileWriter::fail(const std::string& action, const std::string& reason)
{
    return fail(action, platform::LogText{platform::escapedText(reason)});
}

bool MessageFileWriter::fail(const std::string& action, const platform::LogText& reason)
{
    m_failure = platform::fileFailureText(action, m_path, reason);
    removeTemporaryFile();
    return false;
}

void MessageFileWriter::removeTemporaryFile()
{
    if (m_inPlace) {
        platform::closeFile(m_file);
    }
    m_pending.discard();
    m_file = -1;
    m_inPlace = false;
}

bool writeMessageToFile(const std::string& path, const google::protobuf::Message& message)
{
    MessageFileWriter file(path);
    return file.create() && file.commit(message);
}

}  // namespace contracts
