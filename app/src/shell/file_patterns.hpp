#pragma once

#include <optional>
#include <string>

namespace pallorin {

// The file dialog's glob for one extension in any letter case: "wav" → "*.[wW][aA][vV]".
// nullopt for an extension that is empty or holds characters a glob would read as syntax.
std::optional<std::string> any_case_pattern(const std::string& extension);

}  // namespace pallorin
