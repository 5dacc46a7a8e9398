#pragma once

namespace dose_calculation {

// The residual-dose correction of the three dose components at one depth: the part of each
// component's Gaussian that falls outside the deposition cone, per area of the cone (1/mm2).
// Component-wise sum, difference and scaling let splines and lerp interpolate it; the default
// record is the zero record, the value of a spline outside its grid.
struct ResidualDoseCorrection {
    ResidualDoseCorrection() = default;
    ResidualDoseCorrection(double msCorrection, double nucCorrection, double rsNucCorrection)
        : ms(msCorrection), nuc(nucCorrection), rsNuc(rsNucCorrection)
    {
    }

    double ms = 0.0;     // multiple-scattering (primary) component
    double nuc = 0.0;    // nuclear halo
    double rsNuc = 0.0;  // nuclear halo arising in the range shifter
};

inline ResidualDoseCorrection operator+(const ResidualDoseCorrection& a, const ResidualDoseCorrection& b)
{
    return {a.ms + b.ms, a.nuc + b.nuc, a.rsNuc + b.rsNuc};
}

inline ResidualDoseCorrection operator-(const ResidualDoseCorrection& a, const ResidualDoseCorrection& b)
{
    return {a.ms - b.ms, a.nuc - b.nuc, a.rsNuc - b.rsNuc};
}

inline ResidualDoseCorrection operator*(double factor, const ResidualDoseCorrection& r)
{
    return {factor * r.ms, factor * r.nuc, factor * r.rsNuc};
}

inline ResidualDoseCorrection operator*(const ResidualDoseCorrection& r, double factor) { return factor * r; }

}  // namespace dose_calculation
