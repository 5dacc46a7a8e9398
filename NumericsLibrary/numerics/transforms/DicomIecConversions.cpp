/*
 * Maps points, grids and linear voxel indices between DICOM and IEC by one quarter turn about x.
 * Grid conversion permutes the shape and picks the voxel that becomes the new first one; index
 * conversion decodes a linear index, remaps the 3-D index and re-encodes it with the other
 * system's strides. IecToDicomIndexConverter caches one IEC row, so most calls skip the decoding.
 */
#include "numerics/transforms/DicomIecConversions.h"

namespace numerics {

OrthonormalTransform3D dicomToIec() { return OrthonormalTransform3D(1, 90.0, Point3D(0.0, 0.0, 0.0)); }

OrthonormalTransform3D iecToDicom() { return dicomToIec().inverse(); }

UniformGrid3D dicomGridToIecGrid(const UniformGrid3D& dicomGrid)
{
    const Shape3D& shape = dicomGrid.shape();
    // IEC z is minus DICOM y, so the DICOM voxel with the largest j becomes IEC voxel (0, 0, 0).
    const Point3D first = dicomToIec().transformPoint(dicomGrid.position(0, shape[1] - 1, 0));
    return UniformGrid3D(first, dicomGrid.spacing(), Shape3D(shape[0], shape[2], shape[1]));
}

UniformGrid3D iecGridToDicomGrid(const UniformGrid3D& iecGrid)
{
    const Shape3D& shape = iecGrid.shape();
    const Point3D first = iecToDicom().transformPoint(iecGrid.position(0, 0, shape[2] - 1));
    return UniformGrid3D(first, iecGrid.spacing(), Shape3D(shape[0], shape[2], shape[1]));
}

shape_int dicomIndexToIecIndex(shape_int dicomLinearIndex, const Shape3D& dicomShape, const Index3D& dicomStrides)
{
    const Index3D dicom = linearToIndex(dicomLinearIndex, dicomStrides);
    const Shape3D iecShape(dicomShape[0], dicomShape[2], dicomShape[1]);
    // Example: DICOM shape (3, 4, 5), voxel (1, 2, 3) becomes IEC (1, 3, 4 - 1 - 2 = 1) in shape
    // (3, 5, 4) with strides (1, 3, 15): 1 + 9 + 15 = 25.
    return Index3D(dicom[0], dicom[2], dicomShape[1] - 1 - dicom[1]).dot(stridesOf(iecShape));
}

shape_int dicomIndexToIecIndexInverse(shape_int iecLinearIndex, const Shape3D& iecShape, const Index3D& iecStrides)
{
    const Index3D iec = linearToIndex(iecLinearIndex, iecStrides);
    const Shape3D dicomShape(iecShape[0], iecShape[2], iecShape[1]);
    // IEC (1, 3, 1) in shape (3, 5, 4) goes back to DICOM (1, 2, 3), linear 43 with strides (1, 3,
    // 12).
    return Index3D(iec[0], iecShape[2] - 1 - iec[2], iec[1]).dot(stridesOf(dicomShape));
}

// A row length of 0 makes the first call's offset test fail, so that call goes through changeRow.
IecToDicomIndexConverter::IecToDicomIndexConverter(const Shape3D& iecShape, const Index3D& iecStrides)
    : m_iecShape(iecShape), m_iecStrides(iecStrides), m_rowLength(0)
{
}

shape_int IecToDicomIndexConverter::changeRow(shape_int iecLinearIndex)
{
    // A row is the run of indices with one quotient by the row stride.
    const shape_int rowStride = m_iecStrides[1];
    const shape_int nextRowStart = m_rowStart + rowStride;
    if (m_j >= 0 && m_j + 1 < m_iecShape[1] && iecLinearIndex >= nextRowStart &&
        iecLinearIndex < nextRowStart + rowStride) {
        // The next row of the slice, where a spot's dose mostly goes on: IEC y is DICOM z, and
        // no division is needed.
        m_rowStart = nextRowStart;
        ++m_j;
        // DICOM z is IEC y, and the DICOM z stride is iecShape[0] * iecShape[2].
        m_dicomRowStart += m_iecShape[0] * m_iecShape[2];
    } else {
        m_rowStart = iecLinearIndex - iecLinearIndex % rowStride;
        m_j = linearToIndex(m_rowStart, m_iecStrides)[1];
        m_dicomRowStart = dicomIndexToIecIndexInverse(m_rowStart, m_iecShape, m_iecStrides);
    }
    m_rowLength = rowStride;
    // x runs the same way in both systems, so the offset within the row carries over unchanged.
    return m_dicomRowStart + (iecLinearIndex - m_rowStart);
}

}  // namespace numerics
