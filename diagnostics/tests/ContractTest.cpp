#include "diagnostics/Contract.h"

#include "platform/Library.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct Range {
    double min, max;
};
std::ostream& operator<<(std::ostream& out, const Range& range)
{
    return out << "[" << range.min << ", " << range.max << "]";
}

// A violation without a file is not armed: it collects notes and reports nothing.
ContractViolation unarmed() { return ContractViolation(ContractKind("Check", CONTRACT_FLAGS_IN_USE), nullptr, 0, "", ""); }

int g_evaluations = 0;
int counted(int value)
{
    ++g_evaluations;
    return value;
}

}  // namespace

TEST(ContractNotes, NameEqualsValueOrNoteForTexts)
{
    const int i = 2;
    const double small = 0.1;
    const double large = 1234567.0;
    const bool flag = true;
    const bool cleared = false;
    const std::string text = "plain";
    const Range range{1, 2.5};
    const long long count = 9000000000LL;
    auto violation = unarmed();
    violation << Note(i) << Note(small) << Note(large) << Note(flag) << Note(cleared) << Note(text)
              << Note("Measured IDD data input contains less than 3 depths.") << Note(range) << Note(count);
    violation.addNote(nullptr, 5);
    EXPECT_EQ(violation.notes(), (std::vector<std::string>{
                                     "i = 2", "small = 0.1", "large = 1.23457e+06", "flag = 1", "cleared = 0",
                                     "text = plain", "Note: Measured IDD data input contains less than 3 depths.",
                                     "range = [1, 2.5]", "count = 9000000000", " = 5"}));
}

TEST(ContractChecks, APassingCheckEvaluatesNoNote)
{
    g_evaluations = 0;
    const int x = 1;
    Require(x > 0) << Note(counted(x));
    Ensure(x == 1) << Note(counted(x)) << Note("never built");
    if (x > 0)
        Check(x < 2) << Note(counted(x));
    else
        FAIL() << "the check's else must not capture this branch";
    EXPECT_EQ(g_evaluations, 0);
}

TEST(ContractReportText, LayoutFollowsTheFlags)
{
    const std::vector<std::string> notes{"i = 2", "Note: why"};
    const struct {
        std::uint32_t flags;
        std::vector<std::string> notes;
        const char* text;
    } cases[] = {
        {WithLocation, {"i = 2"},
         "Require:  m_min < m_max\n  table.cpp:28   physics::material::MaterialPropertiesTable::MaterialPropertiesTable\n"
         "   i = 2\n"},
        {WithLocation, notes,
         "Require:  m_min < m_max\n  table.cpp:28   physics::material::MaterialPropertiesTable::MaterialPropertiesTable\n"
         "   i = 2\n   Note: why\n"},
        {0, {}, "Require:  m_min < m_max\n"},
        {NoExpression, notes, "Require:\n   i = 2\n   Note: why\n"},
        {WithLocation | NoNotes, notes,
         "Require:  m_min < m_max\n  table.cpp:28   physics::material::MaterialPropertiesTable::MaterialPropertiesTable\n"},
        {SingleLine | WithLocation, notes,
         "Require:  table.cpp:28   physics::material::MaterialPropertiesTable::MaterialPropertiesTable  m_min < m_max"
         " [i = 2] [Note: why]\n"},
        {SingleLine | WithCallStack, {}, "Require:  m_min < m_max\n"},
        {SingleLine | NoExpression | NoNotes, notes, "Require:\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ContractKind::format("Require", c.flags, "table.cpp", 28,
                                       "physics::material::MaterialPropertiesTable::MaterialPropertiesTable", c.notes,
                                       "m_min < m_max"),
                  c.text)
            << c.flags;
}

TEST(ContractReportText, CallStackStartsAtTheFormattersCallerAndEndsWithAnEmptyLine)
{
    const std::string text = ContractKind::format("Check", CONTRACT_FLAGS_IN_USE, "f.cpp", 7, "fn", {}, "x");
    const std::string head = "Check:  x\n  f.cpp:7   fn\n";
    ASSERT_EQ(text.compare(0, head.size(), head), 0) << text;
    const std::string frames = text.substr(head.size());
    EXPECT_NE(frames.substr(0, frames.find('\n')).find(
                  "ContractReportText_CallStackStartsAtTheFormattersCallerAndEndsWithAnEmptyLine_Test::TestBody()"),
              std::string::npos)
        << frames;
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames.substr(frames.size() - 2), "\n\n");
}

TEST(ContractReportText, WithoutTheDebuggingLibraryTheReportHasNoFrames)
{
    struct NoLibraries : platform::LibraryLoader {
        std::unique_ptr<platform::Library> load(const std::string&) const override { return nullptr; }
    } none;
    platform::ScopedLibraryLoader scope(none);
    ::testing::internal::CaptureStderr();
    const std::string text = ContractKind::format("Ensure", CONTRACT_FLAGS_IN_USE, "f.cpp", 7, "fn", {"n = 1"}, "x");
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, "Ensure:  x\n  f.cpp:7   fn\n   n = 1\n\n");
    EXPECT_NE(errors.find("DbgHelp: Failed to load dbgHelp.dll"), std::string::npos) << errors;
}

TEST(QualifiedFunctionName, DropsReturnTypeAndParameters)
{
    const struct {
        const char* pretty;
        const char* name;
    } cases[] = {
        {"void numerics::Interval1D::Interval1D(double, double)", "numerics::Interval1D::Interval1D"},
        {"numerics::Interval1D::Interval1D(double, double)", "numerics::Interval1D::Interval1D"},
        {"double physics::ICRU_Data::range(double) const", "physics::ICRU_Data::range"},
        {"std::vector<int> a::b(std::map<int, int>)", "a::b"},
        {"void {anonymous}::helper(int)", "{anonymous}::helper"},
        {"T numerics::lerp(T, T, double) [with T = double]", "numerics::lerp"},
        {"int main()", "main"},
        {"double numerics::Spline1D::operator()(double) const", "numerics::Spline1D::operator()"},
        {"bool numerics::operator<(const Point&, const Point&)", "numerics::operator<"},
        {"std::ostream& numerics::operator<<(std::ostream&, const Interval1D&)", "numerics::operator<<"},
        {"const Cell* numerics::Ray::operator->() const", "numerics::Ray::operator->"},
        {"numerics::Grid::operator bool() const", "numerics::Grid::operator bool"},
        {"void (anonymous namespace)::helper(int)", "(anonymous namespace)::helper"},
        {"int numerics::operatorCount(int)", "numerics::operatorCount"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qualifiedFunctionName(c.pretty), c.name) << c.pretty;
    EXPECT_EQ(qualifiedFunctionName(nullptr), "");
}
