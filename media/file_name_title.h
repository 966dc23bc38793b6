// The title a tag reader reports for a file whose tags carry none: the file name without its
// extension, '_' shown as ' '.
#pragma once

#include <string>
#include <string_view>

namespace ostak {

std::string FileNameTitle(std::string_view path);

}  // namespace ostak
