#pragma once
// What the build knew of itself, written by cmake/BuildInfo.cmake at every build.

// The project's version, as the top CMakeLists.txt's project() gives it: "1.0.0".
const char* projectVersion();
// The commit the source was built from, 12 hexadecimal digits and "-dirty" when tracked files had
// local changes; "unknown" where the source was no git checkout.
const char* buildCommit();
// The build type: "Release", "Debug", "RelWithDebInfo", ...
const char* buildType();
