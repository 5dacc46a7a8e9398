/*
 * Finds which loaded module, and which exported dynamic symbol, holds a code address in this
 * process, using dladdr and dladdr1. It also turns a mangled C++ name into readable text through
 * the C++ ABI demangler.
 */
#include "platform/Symbols.h"

#include <cstdlib>
#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <memory>

namespace platform {

std::optional<ModuleOfAddress> moduleOfAddress(std::uint64_t address)
{
    Dl_info info{};
    // dladdr returns 0 for an address in no loaded object; a null load base is treated the same
    // way.
    if (::dladdr(reinterpret_cast<void*>(address), &info) == 0 || !info.dli_fbase)
        return std::nullopt;
    return ModuleOfAddress{reinterpret_cast<std::uint64_t>(info.dli_fbase), info.dli_fname ? info.dli_fname : ""};
}

std::optional<SymbolOfAddress> symbolOfAddress(std::uint64_t address)
{
    Dl_info info{};
    void* entry = nullptr;
    const int found = ::dladdr1(reinterpret_cast<void*>(address), &info, &entry, RTLD_DL_SYMENT);
    const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
    if (found == 0 ||
        !info.dli_sname || !info.dli_saddr || !symbol)
        return std::nullopt;
    const auto start = reinterpret_cast<std::uint64_t>(info.dli_saddr);
    // A symbol of size 0 covers only its first address. Otherwise the address must lie below start
    // plus size: with start 0x1000 and size 0x20, 0x101f is covered and 0x1020 is not.
    const bool covered = symbol->st_size == 0 ? address == start : address - start < symbol->st_size;
    if (address < start || !covered)
        return std::nullopt;
    return SymbolOfAddress{info.dli_sname, start};
}

std::optional<std::string> demangle(const std::string& name)
{
    int status = 0;
    // The demangler allocates the text with malloc, so std::free releases it; a name that is not
    // mangled leaves a nonzero status.
    std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                &std::free);
    if (status != 0 || !text)
        return std::nullopt;
    return std::string(text.get());
}

}  // namespace platform
