#pragma once
// Modules and symbols of code addresses in this process, from the dynamic symbol tables.
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

struct ModuleOfAddress {
    std::uint64_t base;    // load address of the module
    std::string fileName;  // the module's file as loaded
};

// The loaded module that holds the address, if any.
std::optional<ModuleOfAddress> moduleOfAddress(std::uint64_t address);

struct SymbolOfAddress {
    std::string name;     // as the object file spells it (mangled)
    std::uint64_t start;  // the symbol's first address
};

// The function whose extent holds the address; none for addresses outside every exported symbol
// (a nearest preceding symbol is never taken for one that does not cover the address).
std::optional<SymbolOfAddress> symbolOfAddress(std::uint64_t address);

// The readable form of a mangled C++ name; none for a name that is not mangled.
std::optional<std::string> demangle(const std::string& name);

}  // namespace platform
