#pragma once
// The spot-dose file of the spot-dose runs, which the calling service reads. Little-endian, no
// gaps: the int32 spot count, then one record per scan spot in the order of the store calls:
// int32 beam number, int32 control point index, int32 scan spot index, float32 spot weight,
// int32 N, N pairs of int32 voxel index (linear, x fastest, in the DICOM form of the dose grid)
// and float32 dose (not weighted), then int32 -1. A spot without dose has N = 0.
//
// The file is written in place while the run goes on: a run that fails leaves what was written
// up to then, every record with dose having been flushed.
#include "ProtonPencilBeam/DoseStorer.h"

#include <fstream>
#include <vector>

class FileWriter : public DoseStorer {
public:
    explicit FileWriter(std::string fileName);
    ~FileWriter() override;
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Truncates or creates the file; throws FailedToOpenFileExeption "Could not open file <name>".
    void open() override;
    // Throws std::logic_error "Filestream is bad" when a write, a flush or the final flush of
    // the close failed: the file then misses records.
    void close() override;
    // Writes the record and flushes it. Throws std::logic_error "File is not open" unless open,
    // like the other two writing operations.
    void storeSpotDose(std::unique_ptr<proton_spot_base::SpotDose> spotDose,
                       const numerics::UniformGrid3D& doseGrid) override;
    void storeEmptySpot(const proton_spot_base::SpotId& spotId) override;
    void setNumberOfSpots(std::int32_t numberOfSpots) override;
    std::string getDoseLocation() const override;

private:
    void checkOpen() const;
    // Makes m_record hold at least this many bytes and returns its start.
    unsigned char* recordBuffer(std::size_t bytes);
    // Writes that many leading bytes of m_record as one block.
    void writeRecord(std::size_t bytes);

    std::string m_fileName;
    std::ofstream m_fileStream;
    // One record assembled before it is written, reused so that storing a spot allocates only
    // when a spot has more entries than any before it.
    std::vector<unsigned char> m_record;
};
