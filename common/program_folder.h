// The folder of the running executable, and files found in a folder without
// regard to letter case (KORU3SRV.INI finds koru3srv.ini).
#pragma once

#include <string>
#include <string_view>

namespace koru {

// Folder of the real executable (links resolved), ending in "/".
std::string ProgramDir();

// The path of the file in the folder whose name equals the given one case-blind;
// when none exists, the path under the name as given (so a new file is created
// under the name the program spells). An exact match wins over others.
std::string FindInFolder(const std::string& folder, std::string_view name);

}  // namespace koru
