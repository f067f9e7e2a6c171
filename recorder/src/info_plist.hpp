#pragma once
// The property list that both programs carry in their ELF section ".info_plist". No code reads
// it; the declaration is here for tests and tools.

#include <array>
#include <string_view>

namespace pallorin {

inline constexpr char kInfoPlistSection[] = ".info_plist";
// The symbol that pulls the list's object file out of the static library into a program.
inline constexpr char kInfoPlistSymbol[] = "INFO_PLIST";

// The exact bytes of the list (ending in "\n", no terminating zero).
std::string_view info_plist_text();

}  // namespace pallorin
