/*
 * Reads a JSON file of threshold mass densities paired with material names, resolves the names to
 * indices of a material properties table, and answers which material a density falls in. readLUT
 * parses the file, checking the header as it meets it and collecting each complete entry.
 * createFromFileAndMaterialPropertiesTable maps the entries to MaterialType values in file order,
 * then checks the thresholds. Lookups binary-search the ascending hinge points, so the two member
 * vectors must stay the same length and in step.
 */
#include "physics/material/MaterialsLUT.h"

#include "physics/JsonText.h"
#include "physics/TextFile.h"

#include "diagnostics/Contract.h"

#include <boost/range/algorithm_ext/is_sorted.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

namespace physics {
namespace material {

namespace {

const std::string FILE_TYPE = "Tavmir Mass Density To Material";

// Empty, or "1" before the first "." (the whole text when there is none).
bool isAcceptedFormatVersion(const std::string& version)
{
    // Takes the text before the first dot: "1.2" and "1" both give "1" and pass, while "10.0"
    // gives "10" and fails.
    return version.empty() || version.substr(0, version.find('.')) == "1";
}

void checkHeader(const JsonNode& header, const std::string& fileName)
{
    // Unknown header keys are skipped, and a header without FileType or FormatVersion passes; a
    // repeated key is checked each time it appears.
    for (const auto& member : header) {
        if (member.first == "FileType" && member.second.data() != FILE_TYPE)
            throw std::runtime_error("Mass density to material has wrong file type. File: " + fileName);
        if (member.first == "FormatVersion" && !isAcceptedFormatVersion(member.second.data()))
            throw std::runtime_error("Mass density to material has wrong format version. File: " + fileName);
    }
}

void appendEntries(const JsonNode& materialProperties, MaterialsLUT::RawTable& table)
{
    for (const auto& entry : materialProperties) {
        std::string name;
        double threshold = 0.;
        bool hasName = false;
        bool hasThreshold = false;
        for (const auto& member : entry.second) {
            if (member.first == "MaterialName") {
                name = member.second.data();
                hasName = true;
            } else if (member.first == "ThresholdMassDensity") {
                threshold = toDouble(member.second.data());
                hasThreshold = true;
            }
        }
        // An entry lacking either key is dropped without error, so the table may hold fewer
        // entries than the file lists.
        if (hasName && hasThreshold)
            table.emplace_back(threshold, name);
    }
}

// The file's thresholds must form a valid lookup; a bad file is the caller's data error, not a
// broken program, so it throws before the constructor's contract checks could fail.
void checkThresholds(const std::vector<double>& thresholds, const std::string& fileName)
{
    if (thresholds.size() < 2)
        throw std::runtime_error("Mass density to material file needs at least two materials. File: " + fileName);
    // Finiteness is tested first because NaN compares false both ways and could slip past the
    // order check. is_sorted allows equal neighbours, so {0, 0.5, 0.5} passes, and once the order
    // holds, checking front() covers every threshold.
    const bool finite = std::all_of(thresholds.begin(), thresholds.end(), [](double t) { return std::isfinite(t); });
    if (!finite || !boost::range::is_sorted(thresholds))
        throw std::runtime_error("Mass density to material file has thresholds that are not ascending. File: " +
                                 fileName);
    if (thresholds.front() < 0.)
        throw std::runtime_error("Mass density to material file has a negative threshold. File: " + fileName);
}

}  // namespace

MaterialsLUT::MaterialsLUT(const std::vector<double>& hingePoints, const std::vector<MaterialType>& matTypes)
    : m_hingePoints(hingePoints), m_matTypes(matTypes)
{
    Require(hingePoints.size() > 1) << Note(hingePoints.size());
    Require(hingePoints.size() == matTypes.size()) << Note(hingePoints.size()) << Note(matTypes.size());
    Require(boost::range::is_sorted(hingePoints));
    Require(hingePoints.front() >= 0.) << Note(hingePoints.front());
}

// A single hinge point, fewer than the two the other constructor requires; every density maps to
// material 0 whichever branch the lookup takes.
MaterialsLUT::MaterialsLUT() : m_hingePoints{1e-05}, m_matTypes{MaterialType(0)} {}

const MaterialType& MaterialsLUT::getMaterialTypeReference(double massDensity) const
{
    Require(massDensity >= 0.) << Note(massDensity);
    // upper_bound finds the first hinge point above the density, so the entry before it is the
    // last at or below. With hinges {0, 0.5, 1.2}, densities 0.5 and 0.7 both give index 1, and
    // 5.0 reaches end() and gives the last type; among equal hinge points the later one wins.
    const auto above = std::upper_bound(m_hingePoints.begin(), m_hingePoints.end(), massDensity);
    if (above == m_hingePoints.begin())
        return m_matTypes.front();
    if (above == m_hingePoints.end())
        return m_matTypes.back();
    return m_matTypes[static_cast<std::size_t>(std::distance(m_hingePoints.begin(), above) - 1)];
}

std::pair<double, MaterialType> MaterialsLUT::getEntry(int index) const
{
    // The index must lie in [0, size()).
    const auto i = static_cast<std::size_t>(index);
    return {m_hingePoints[i], m_matTypes[i]};
}

MaterialsLUT MaterialsLUT::createFromFileAndMaterialPropertiesTable(const std::string& fileName,
                                                                    const MaterialPropertiesTable& table)
{
    std::vector<double> hingePoints;
    std::vector<MaterialType> matTypes;
    for (const auto& entry : readLUT(fileName)) {
        // The first name the table cannot resolve throws before any threshold is checked.
        const boost::optional<int> index = table.findMaterialIndex(entry.second);
        if (!index)
            throw std::invalid_argument("MaterialsLUT::createFromFileAndMaterialPropertiesTable(): Material in density "
                                        "lookup table is missing material definition.");
        const MaterialProperties& material = table.material(*index);
        matTypes.emplace_back(*index, material.getName(), material.getMaterialName());
        hingePoints.push_back(entry.first);
    }
    // Runs after resolution, so a file with an unknown name reports that rather than its
    // thresholds.
    checkThresholds(hingePoints, fileName);
    return MaterialsLUT(hingePoints, matTypes);
}

MaterialsLUT::RawTable MaterialsLUT::readLUT(const std::string& fileName)
{
    std::ifstream file;
    openTextFile(fileName, file,
                 "Mass density to material file is missing. (MaterialsLUT::readLUT cannot open file: " + fileName + ")");
    const JsonNode tree = readJsonFile(file, fileName);

    RawTable table;
    // Top-level keys are counted rather than looked up so that a repeated "Header" or
    // "MaterialProperties" is caught; checkHeader throws inside the loop, before either count is
    // tested.
    int headers = 0;
    int materialProperties = 0;
    for (const auto& member : tree) {
        if (member.first == "Header") {
            ++headers;
            checkHeader(member.second, fileName);
        } else if (member.first == "MaterialProperties") {
            ++materialProperties;
            appendEntries(member.second, table);
        }
    }
    // MaterialProperties is tested first, so a file missing both tags reports that one.
    if (materialProperties != 1)
        throw JsonParseError("Mass density to material file error with MaterialProperties tag.");
    if (headers != 1)
        throw JsonParseError("Mass density to material file error with Header tag.");
    return table;
}

}  // namespace material
}  // namespace physics
