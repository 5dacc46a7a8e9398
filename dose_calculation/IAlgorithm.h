#pragma once
#include <boost/noncopyable.hpp>

namespace radio_therapy {

// Root of the algorithm interfaces; an algorithm is owned through this base and never copied.
class IAlgorithm : private boost::noncopyable {
public:
    virtual ~IAlgorithm() = default;
};

// Root of the settings an algorithm accepts.
class IAlgorithmSettings : private boost::noncopyable {
public:
    virtual ~IAlgorithmSettings() = default;
};

}  // namespace radio_therapy
