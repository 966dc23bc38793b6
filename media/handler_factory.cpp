// Handler lookup by file extension. The tables list the formats this build can read and write;
// they are empty until the format handlers are added, so every lookup answers
// E_NO_MEDIA_HANDLER.
#include "media/handler_factory.h"

#include <span>

#include "core/paths.h"
#include "core/text.h"

namespace ostak {
namespace {

template <typename T>
struct HandlerRow {
  std::string_view extension;
  HRESULT (*create)(std::string_view path, std::unique_ptr<T>* out);
};

template <typename T>
HRESULT Lookup(std::span<const HandlerRow<T>> table, std::string_view path, std::string_view extension,
               std::unique_ptr<T>* out) {
  const std::string wanted = extension.empty() ? GetExtension(path) : std::string(extension);
  const std::string lowered = ToLowerAscii(wanted);
  for (const HandlerRow<T>& row : table) {
    if (row.extension.size() == lowered.size() && ToLowerAscii(row.extension) == lowered) return row.create(path, out);
  }
  return E_NO_MEDIA_HANDLER;
}

// Handler tables, in lookup order. Empty in this build.
constexpr std::span<const HandlerRow<ITagReader>> kTagReaderTable{};
constexpr std::span<const HandlerRow<ITagWriter>> kTagWriterTable{};
constexpr std::span<const HandlerRow<IPlaylistReader>> kPlaylistReaderTable{};
constexpr std::span<const HandlerRow<IPlaylistWriter>> kPlaylistWriterTable{};

}  // namespace

HRESULT CreateTagReader(std::string_view path, std::string_view extension, std::unique_ptr<ITagReader>* out) {
  return Lookup(kTagReaderTable, path, extension, out);
}

HRESULT CreateTagWriter(std::string_view path, std::string_view extension, std::unique_ptr<ITagWriter>* out) {
  return Lookup(kTagWriterTable, path, extension, out);
}

HRESULT CreatePlaylistReader(std::string_view path, std::unique_ptr<IPlaylistReader>* out) {
  return Lookup(kPlaylistReaderTable, path, {}, out);
}

HRESULT CreatePlaylistWriter(std::string_view path, std::unique_ptr<IPlaylistWriter>* out) {
  return Lookup(kPlaylistWriterTable, path, {}, out);
}

}  // namespace ostak
