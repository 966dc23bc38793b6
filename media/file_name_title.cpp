// The file-name title of the tag readers.
#include "media/file_name_title.h"

#include "core/paths.h"
#include "core/text.h"

namespace ostak {

std::string FileNameTitle(std::string_view path) {
  std::string name = GetBaseName(path);
  for (char& c : name) {
    if (c == '_') c = ' ';
  }
  return AnsiToUtf8(name);
}

}  // namespace ostak
