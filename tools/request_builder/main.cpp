// request_builder: writes example requests over the sample data, runs a program as the calling
// service does (wall time and peak memory), and summarises a run's result for a person.
#include "tools/request_builder/BuilderCommands.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char* argv[])
{
    return request_builder::run(std::vector<std::string>(argv + 1, argv + argc), PPB_SAMPLE_DATA_DIR, std::cout,
                                std::cerr);
}
