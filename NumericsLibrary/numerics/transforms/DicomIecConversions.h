#pragma once
// The fixed conversion between the DICOM patient system of the contract messages and the IEC
// patient system of the model objects, for points, grids and linear voxel indices (x fastest
// in both systems).
#include "numerics/geometry/Index3D.h"
#include "numerics/geometry/UniformGrid3D.h"
#include "numerics/transforms/OrthonormalTransform3D.h"

namespace numerics {

// (x, y, z) in DICOM becomes (x, z, -y) in IEC: a quarter turn about axis 1.
OrthonormalTransform3D dicomToIec();
// (x, y, z) in IEC becomes (x, -z, y) in DICOM.
OrthonormalTransform3D iecToDicom();

// The same voxels in IEC order: shape (nx, ny, nz) becomes (nx, nz, ny); DICOM voxel (i, j, k)
// is IEC voxel (i, k, ny - 1 - j).
UniformGrid3D dicomGridToIecGrid(const UniformGrid3D& dicomGrid);
// The same voxels in DICOM order: shape (a, b, c) becomes (a, c, b); IEC voxel (i, j, k) is
// DICOM voxel (i, c - 1 - k, j).
UniformGrid3D iecGridToDicomGrid(const UniformGrid3D& iecGrid);

// The linear index in the IEC grid of a DICOM grid's linear voxel index.
shape_int dicomIndexToIecIndex(shape_int dicomLinearIndex, const Shape3D& dicomShape, const Index3D& dicomStrides);
// The linear index in the DICOM grid of an IEC grid's linear voxel index.
shape_int dicomIndexToIecIndexInverse(shape_int iecLinearIndex, const Shape3D& iecShape, const Index3D& iecStrides);

// dicomIndexToIecIndexInverse for a run of indices on one IEC grid. Consecutive indices of one
// voxel row (x fastest in both systems) map to consecutive DICOM indices, so only a change of
// row costs the divisions; a spot's dose listed in linear-index order converts almost for free.
class IecToDicomIndexConverter {
public:
    IecToDicomIndexConverter(const Shape3D& iecShape, const Index3D& iecStrides);

    shape_int operator()(shape_int iecLinearIndex)
    {
        const shape_int offset = iecLinearIndex - m_rowStart;
        if (offset >= 0 && offset < m_rowLength)
            return m_dicomRowStart + offset;
        return changeRow(iecLinearIndex);
    }

    // The voxel row of the IEC grid that holds an index: its IEC indices [begin, end) become
    // DICOM indices by adding toDicom.
    struct Row {
        shape_int begin;
        shape_int end;
        shape_int toDicom;
    };
    Row rowOf(shape_int iecLinearIndex)
    {
        (*this)(iecLinearIndex);
        return {m_rowStart, m_rowStart + m_rowLength, m_dicomRowStart - m_rowStart};
    }

private:
    shape_int changeRow(shape_int iecLinearIndex);

    Shape3D m_iecShape;
    Index3D m_iecStrides;
    shape_int m_rowLength;
    shape_int m_rowStart = 0;
    shape_int m_dicomRowStart = 0;
    shape_int m_j = -1;  // the IEC y index of the row, -1 before the first
};

}  // namespace numerics
