/*
 * Writes a minidump when the process hits a fault that nothing handles.
 * installUnhandledExceptionFilter registers unhandledExceptionFilter, which passes the fault to
 * generateDumpFile. That function loads the debug-help library, names the file from buildStamp and
 * the local time through dumpFileName, writes the dump and logs the outcome. buildStampOf turns
 * the compiler's date and time into a stamp that starts with the weekday, which dayOfWeek
 * supplies.
 */
#include "diagnostics/CrashDump.h"

#include "logging/Logger.h"
#include "platform/DebugHelp.h"
#include "platform/Files.h"
#include "platform/Library.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr std::size_t MAX_PATH_LENGTH = 260;  // terminating zero included
constexpr const char* APPLICATION_NAME = "ProtonPencilBeam";

// 0 is Sunday.
int dayOfWeek(int year, int month, int day)
{
    static const int OFFSETS[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count as months of the previous year, so a year's leap day is only
    // counted from March on.
    if (month < 3)
        --year;
    // For the header's example stamp, month 11 keeps the year, and 2017 + 504 - 20 + 5 +
    // OFFSETS[10] (2) + 16 = 2524, which is 4 mod 7, so the weekday is Thu.
    return (year + year / 4 - year / 100 + year / 400 + OFFSETS[month - 1] + day) % 7;
}

}  // namespace

std::string buildStampOf(const std::string& date, const std::string& time)
{
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static const char* const DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    char monthName[4] = {};
    int day = 0;
    int year = 0;
    // %d skips leading blanks, so a day padded to two columns still parses. If fewer than three
    // fields are read, the date and time come back joined by a blank and otherwise unchanged.
    if (std::sscanf(date.c_str(), "%3s %d %d", monthName, &day, &year) != 3)
        return date + " " + time;
    const auto month = std::find_if(std::begin(MONTHS), std::end(MONTHS),
                                    [&](const char* name) { return std::string(name) == monthName; });
    if (month == std::end(MONTHS))
        return date + " " + time;
    char stamp[64];
    // month - MONTHS is the zero-based index, hence the + 1 that dayOfWeek needs. %2d pads a
    // one-digit day back to two columns, and snprintf cuts rather than overruns if time is long.
    std::snprintf(stamp, sizeof stamp, "%s %s %2d %s %d", DAYS[dayOfWeek(year, int(month - MONTHS) + 1, day)],
                  monthName, day, time.c_str(), year);
    return stamp;
}

// Both macros are fixed when this file is compiled, so the stamp is the build time of this
// translation unit.
std::string buildStamp() { return buildStampOf(__DATE__, __TIME__); }

std::optional<std::string> dumpFileName(const std::string& buildStamp, const platform::LocalTime& time)
{
    std::string stamp;
    // Blanks become '-' and colons vanish, so "16:52:36" turns into "165236" and the two blanks
    // before a padded one-digit day become "--".
    for (const char c : buildStamp)
        if (c == ' ')
            stamp += '-';
        else if (c != ':')
            stamp += c;
    char name[MAX_PATH_LENGTH];
    const int length = std::snprintf(name, sizeof name, "%s-%s-%04d%02d%02d-%02d%02d%02d.dmp", APPLICATION_NAME,
                                     stamp.c_str(), time.year, time.month, time.day, time.hour, time.minute,
                                     time.second);
    // snprintf returns the length it would have written, so 260 or more means the name was cut,
    // with no room left for the terminating zero. A negative value is an output error.
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof name)
        return std::nullopt;
    return std::string(name);
}

long generateDumpFile(platform::ExceptionPointers* exception)
{
    using namespace platform::dbghelp;
    const auto logger = Tracelet::Logger::getLogger("ExecutableLibrary");
    logger->info("Generate dump file.");

    std::unique_ptr<platform::Library> library;
    // The copy beside the executable is tried first. The default search only runs when that copy
    // is missing or the folder is unknown.
    if (const auto folder = platform::executableFolder())
        library = platform::loadLibrary(*folder + "/" + platform::DEBUG_HELP_LIBRARY);
    if (!library)
        library = platform::loadLibrary(platform::DEBUG_HELP_LIBRARY);
    if (!library) {
        logger->error("dbghelp.dll not found.");
        return platform::EXCEPTION_EXECUTE_HANDLER;
    }
    // A null entry point means the loaded library lacks MiniDumpWriteDump.
    const auto writeDump = reinterpret_cast<MiniDumpWriteDumpFn>(library->entryPoint("MiniDumpWriteDump"));
    if (!writeDump) {
        logger->error("dbghelp.dll too old.");
        return platform::EXCEPTION_EXECUTE_HANDLER;
    }
    // The name has no folder part, so the dump lands in the current directory.
    const auto name = dumpFileName(buildStamp(), platform::localTime());
    if (!name) {
        logger->error("Failed to create dumpfile, path + name > MAX_PATH.");
        return platform::EXCEPTION_EXECUTE_HANDLER;
    }
    bool written = false;
    // A file that could not be created is a failed dump; nothing is written through its handle.
    const int file = platform::createFile(*name);
    if (file != platform::INVALID_FILE) {
        const MinidumpExceptionInformation information{platform::threadId(), exception, true};
        written = writeDump(currentProcess(), platform::processId(), file, MINIDUMP_WITH_DATA_SEGS, &information,
                            nullptr, nullptr);
        // The file is closed before the outcome is logged. The library stays loaded until library
        // leaves scope at the return, after the write.
        platform::closeFile(file);
    }
    if (written)
        logger->info("The file has been successfully created [" + *name + "].");
    else
        logger->error("Failed to generated dump file.");
    return platform::EXCEPTION_EXECUTE_HANDLER;
}

long unhandledExceptionFilter(platform::ExceptionPointers* exception) { return generateDumpFile(exception); }

void installUnhandledExceptionFilter() { platform::setUnhandledExceptionFilter(&unhandledExceptionFilter); }
