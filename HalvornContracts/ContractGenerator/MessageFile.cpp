#include "HalvornContracts/ContractGenerator/MessageFile.h"

#include "platform/Files.h"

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
#include <random>
#include <vector>

namespace contracts {
namespace {

using google::protobuf::io::CodedInputStream;
using google::protobuf::io::FileOutputStream;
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

// Creates a new file next to the target, under a name nobody else holds. Unlike mkstemp it
// leaves the permissions to the umask, so the renamed result reads like any newly made file.
int createUniqueFile(const std::filesystem::path& target, std::string& createdPath)
{
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr int kAttempts = 100;
    constexpr int kSuffixLength = 8;

    std::random_device seed;
    std::mt19937 generator(seed());
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(kLetters) - 2);
    // A shortened name keeps the temporary name within the file-name length limit wherever
    // the target's own name fits.
    constexpr std::size_t kKeptNameLength = 200;
    const std::string name = target.filename().string().substr(0, kKeptNameLength);
    const std::string prefix = (target.parent_path() / ("." + name + ".")).string();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        createdPath = prefix;
        for (int i = 0; i < kSuffixLength; ++i) {
            createdPath += kLetters[pick(generator)];
        }
        const int fd = ::open(createdPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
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

bool serialise(int fd, const google::protobuf::Message& message)
{
    FileOutputStream output(fd);
    return message.SerializeToZeroCopyStream(&output) && output.Flush();
}

}  // namespace

ReadResult readMessageFromStream(std::istream& input, google::protobuf::Message& message, int totalBytesLimit)
{
    IstreamInputStream rawInput(&input);
    bool parsed = false;
    bool limitReached = false;
    {
        CodedInputStream codedInput(&rawInput);
        codedInput.SetTotalBytesLimit(totalBytesLimit);
        parsed = message.ParseFromCodedStream(&codedInput);
        limitReached = codedInput.CurrentPosition() >= totalBytesLimit;
    }  // the coded stream hands the bytes it holds beyond the limit back to rawInput here

    // The parser takes the limit for the end of the input, so a message cut at a field
    // boundary would otherwise pass with its tail missing.
    if (parsed && limitReached && hasInputLeft(rawInput)) {
        return ReadResult::CannotParse;
    }
    if (!parsed || readFailed(input)) {
        return ReadResult::CannotParse;
    }
    reportInvalidUtf8(message, WireFormatLite::PARSE);
    return ReadResult::Ok;
}

ReadResult readMessageFromFile(const std::string& path, google::protobuf::Message& message, int totalBytesLimit)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return ReadResult::CannotOpen;
    }
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file) {
        return ReadResult::CannotOpen;
    }
    return readMessageFromStream(file, message, totalBytesLimit);
}

bool writeMessageToFile(const std::string& path, const google::protobuf::Message& message)
{
    const std::filesystem::path target(path);
    if (!target.has_filename()) {
        return false;
    }
    std::string temporaryPath;
    int fd = -1;
    try {
        fd = createUniqueFile(target, temporaryPath);
    } catch (const std::exception&) {
        // No random source for the name: the result cannot be written, like any other failure.
        return false;
    }
    if (fd < 0) {
        return false;
    }
    bool written = false;
    try {
        reportInvalidUtf8(message, WireFormatLite::SERIALIZE);
        written = serialise(fd, message);
    } catch (const std::exception&) {
        // Memory running out mid-write must not leave the temporary file behind.
        written = false;
    }
    written = platform::syncFile(fd) && written;
    written = platform::closeFile(fd) && written;
    if (written && std::rename(temporaryPath.c_str(), path.c_str()) == 0) {
        return true;
    }
    ::unlink(temporaryPath.c_str());
    return false;
}

}  // namespace contracts
