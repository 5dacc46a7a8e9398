#pragma once
// Random numbers for tests that draw their cases, from a fixed seed so that a run repeats.
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <random>

namespace numerics_test {

class RandomDraw {
public:
    explicit RandomDraw(std::uint64_t seed) : m_engine(seed) {}
    double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(m_engine); }
    // Evenly in the logarithm: as often between 1 and 10 as between 1000 and 10000.
    double logUniform(double low, double high) { return std::exp(uniform(std::log(low), std::log(high))); }
    int integer(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_engine); }
    bool chance(double p) { return uniform(0.0, 1.0) < p; }
    double pick(std::initializer_list<double> values)
    {
        return *(values.begin() + integer(0, static_cast<int>(values.size()) - 1));
    }

private:
    std::mt19937_64 m_engine;
};

}  // namespace numerics_test
