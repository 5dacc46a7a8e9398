#pragma once
// The command line of request_builder: its modes (requests of each kind, launch, summary), their
// options, and what each prints. main() only hands the words over.
#include <iosfwd>
#include <string>
#include <vector>

namespace request_builder {

// Runs one command: arguments are the words after the program name. Normal output goes to out,
// usage and error messages to err. Returns the process's exit status: 0 done (also for --help
// and -h, which print the usage to out), 1 the work failed, 2 the command line was refused.
// dataFolder is the sample data that requests name unless --data says otherwise.
int run(const std::vector<std::string>& arguments, const std::string& dataFolder, std::ostream& out,
        std::ostream& err);

}  // namespace request_builder
