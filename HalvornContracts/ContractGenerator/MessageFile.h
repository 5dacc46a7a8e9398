#pragma once
// Reading and writing one contract message as a whole file in the wire encoding, with no
// framing of its own (request, result and continuous-media-indices files).

#ifdef Check
#error "include contract message headers before diagnostics/Contract.h"
#endif

#include <google/protobuf/message.h>

#include <istream>
#include <string>

namespace contracts {

enum class ReadResult { Ok, CannotOpen, CannotParse };

// Parses one message from the rest of the stream through IstreamInputStream and
// CodedInputStream with SetTotalBytesLimit(totalBytesLimit). Input left over once the limit is
// reached, or a failed read, is CannotParse: either would otherwise pass as a shorter message.
ReadResult readMessageFromStream(std::istream& input, google::protobuf::Message& message, int totalBytesLimit);

// Opens path (a regular file only: a directory or other non-regular path is CannotOpen) in
// binary mode and parses it as readMessageFromStream does.
ReadResult readMessageFromFile(const std::string& path, google::protobuf::Message& message, int totalBytesLimit);

// Writes the whole message or nothing: serialises into a new temporary file in the same folder,
// flushes and closes it, then renames it over path. On any failure removes the temporary file,
// leaves an existing file at path untouched, and returns false.
bool writeMessageToFile(const std::string& path, const google::protobuf::Message& message);

}  // namespace contracts
