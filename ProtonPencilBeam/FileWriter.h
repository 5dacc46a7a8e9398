#pragma once
// The spot-dose file of the spot-dose runs, which the calling service reads. Little-endian, no
// gaps: the int32 spot count, then one record per scan spot in the order of the store calls:
// int32 beam number, int32 control point index, int32 scan spot index, float32 spot weight,
// int32 N, N pairs of int32 voxel index (linear, x fastest, in the DICOM form of the dose grid)
// and float32 dose (not weighted), then int32 -1. A spot without dose has N = 0.
//
// The file is written in place while the run goes on: a run that fails leaves what was written
// up to then, every record with dose having been handed to the system. A closed file is on the
// storage device, so that a result written after it never names a file that a power loss cut
// short.
#include "ProtonPencilBeam/DoseStorer.h"

#include "platform/Files.h"

#include <vector>

class FileWriter : public DoseStorer {
public:
    explicit FileWriter(std::string fileName);
    ~FileWriter() override;
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Truncates or creates the file; throws FailedToOpenFileExeption "Could not open file <name>".
    void open() override;
    // Writes out the buffered records and waits until the file is on the storage device. Throws
    // std::logic_error "Filestream is bad" when a write, a flush, the sync or the close of the
    // file failed: the file then misses records or may lose them. The file is closed either way.
    void close() override;
    // Writing a record with dose (storeSpotDose, storePreparedSpotDose) flushes it. The writing
    // operations throw std::logic_error "File is not open" unless open.
    void storeEmptySpot(const proton_spot_base::SpotId& spotId) override;
    void setNumberOfSpots(std::int32_t numberOfSpots) override;
    std::string getDoseLocation() const override;

    // Encodes the spot's record; storing it only writes the bytes.
    std::unique_ptr<PreparedSpotDose> prepareSpotDose(std::unique_ptr<proton_spot_base::SpotDose> spotDose,
                                                      const numerics::UniformGrid3D& doseGrid) const override;
    // A prepared dose of another storer throws std::bad_cast.
    void storePreparedSpotDose(const PreparedSpotDose& preparedDose) override;

private:
    void checkOpen() const;
    // Adds the bytes to the buffer, writing it out first when they do not fit; a block larger
    // than the buffer goes to the file directly.
    void write(const unsigned char* bytes, std::size_t count);
    // Hands the buffered bytes to the system.
    void flush();
    // After a failed write nothing more is written: the file would have a gap.
    void writeToFile(const unsigned char* bytes, std::size_t count);

    std::string m_fileName;
    int m_file = platform::INVALID_FILE;
    // Bytes not yet written; its capacity, reserved when opened, is never exceeded.
    std::vector<unsigned char> m_buffer;
    bool m_failed = false;
};
