#pragma once
// Reading and writing one contract message as a whole file in the wire encoding, with no
// framing of its own (request, result and continuous-media-indices files).

#ifdef Check
#error "include contract message headers before diagnostics/Contract.h"
#endif

#include "platform/EscapedText.h"
#include "platform/PendingFile.h"

#include <google/protobuf/message.h>

#include <istream>
#include <string>

namespace contracts {

enum class ReadResult { Ok, CannotOpen, CannotParse };

// Parses one message from the rest of the stream through IstreamInputStream and
// CodedInputStream with SetTotalBytesLimit(totalBytesLimit). The message must take every byte up
// to the end of the input: input left over once the limit is reached, a message that ends before
// the input does (a zero byte where a field would begin, as in a file cut short and filled up with
// zeros), or a failed read, is CannotParse: each would otherwise pass as a shorter message.
ReadResult readMessageFromStream(std::istream& input, google::protobuf::Message& message, int totalBytesLimit);

// Opens path (a regular file only: a directory or other non-regular path is CannotOpen) in
// binary mode and parses it as readMessageFromStream does; a file larger than the limit is
// CannotParse before a byte of it is read. Unless the result is Ok and failure is
// given, *failure names the file and why it could not be opened or read, as a log line does
// (platform::fileFailureText): the system's reason, "not a <message type> in the wire encoding",
// or that the file is longer than the limit.
ReadResult readMessageFromFile(const std::string& path, google::protobuf::Message& message, int totalBytesLimit,
                               std::string* failure = nullptr);

// A message file written whole or not at all, in two steps, so that a folder that cannot take the
// file is known before the work that makes the message: create() makes a new file in the folder
// of path, without a name until it is complete (platform::PendingFile); commit() writes the
// message into it, flushes it to the storage device, closes it, renames it over path and syncs
// the folder, so that after a power loss path names the whole message. An existing file at path
// stays untouched until the rename. The new file is gone on every failure but one, and when the
// object goes without a commit: a folder that cannot be synced after the rename leaves the whole
// message under path (the file it replaced is gone already, and taking the name away again could
// take another writer's file that has come there since), and commit() fails all the same.
//
// A path that names a pipe or a device (a reader waiting on a named pipe, /dev/null), also
// through a symbolic link, is written into directly, not replaced: a rename would put a regular
// file in its place, which a waiting reader never sees and which takes a device away from
// everyone else. A link to a regular file is replaced, as the file itself would be.
class MessageFileWriter {
public:
    // With a reason, a path that names anything but a regular file (a pipe, a device, a socket) is
    // refused by create() with that reason instead of being written into.
    explicit MessageFileWriter(std::string path, platform::LogText nonRegularRefusal = {});
    ~MessageFileWriter();
    MessageFileWriter(const MessageFileWriter&) = delete;
    MessageFileWriter& operator=(const MessageFileWriter&) = delete;

    // False when the new file cannot be made, or path names a folder. Opening a named pipe waits
    // until its reader has opened it.
    bool create();
    // False when there is no new file, or the message cannot be written, synced or renamed, or
    // its folder synced.
    bool commit(const google::protobuf::Message& message);
    // Why the last create() or commit() failed, naming path as a log line names a file failure.
    const std::string& failure() const { return m_failure; }

private:
    bool fail(const std::string& action, const std::string& reason);
    bool fail(const std::string& action, const platform::LogText& reason);
    void removeTemporaryFile();

    std::string m_path;
    platform::PendingFile m_pending;
    // The descriptor written to: the pending file's, or path's own.
    int m_file = -1;
    // path itself is open, a pipe or a device: written in place, neither synced nor renamed.
    bool m_inPlace = false;
    platform::LogText m_nonRegularRefusal;
    std::string m_failure;
};

// Both steps of MessageFileWriter at once; false on any failure.
bool writeMessageToFile(const std::string& path, const google::protobuf::Message& message);

}  // namespace contracts
