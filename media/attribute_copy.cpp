// Copying fields between attribute sets.
#include "media/attribute_copy.h"

#include <functional>

namespace ostak {
namespace {

// Walks the source by index from 0 and writes each field `take` accepts to the target by name, so
// the two sets need not number their fields alike. Nothing is rolled back: after a failure, fields
// already written stay in the target.
HRESULT CopyFiltered(IAttributeSet* target, IAttributeSet* source,
                     const std::function<bool(const std::string&)>& take) {
  if (!target || !source) return E_INVALIDARG;
  for (int32_t i = 0;; ++i) {
    const std::string name = source->GetFieldName(i);
    if (name.empty()) return S_OK;
    int32_t type = 0;
    const HRESULT th = source->GetFieldType(i, &type);
    // An index past the end finishes the copy with success, as an empty name does.
    if (th == E_OUT_OF_RANGE) return S_OK;
    if (Failed(th)) return th;
    // Filtering comes before the switch, so a field of an unhandled type fails the copy only when
    // it is taken.
    if (!take(name)) continue;
    HRESULT hr;
    switch (type) {
      case kFieldInt32: hr = target->SetInt(name, source->GetInt(i)); break;
      case kFieldInt64: hr = target->SetInt64(name, source->GetInt64(i)); break;
      case kFieldString: hr = target->SetString(name, source->GetString(i)); break;
      case kFieldBinary: {
        int32_t length = 0;
        const uint8_t* data = source->GetBinary(i, &length);
        // Null data becomes a zero-length value behind a non-null pointer.
        hr = target->SetBinary(name, data ? data : reinterpret_cast<const uint8_t*>(""), data ? length : 0);
        break;
      }
      default: return E_OUT_OF_RANGE;
    }
    if (hr == E_NOT_FOUND) continue;
    if (Failed(hr)) return hr;
  }
}

}  // namespace

HRESULT CopyAttributes(RefPtr<IAttributeSet> target, RefPtr<IAttributeSet> source) {
  return CopyFiltered(target.get(), source.get(), [](const std::string&) { return true; });
}

HRESULT CopyAttributesExcept(RefPtr<IAttributeSet> target, RefPtr<IAttributeSet> source,
                             const std::set<std::string>& names) {
  // An empty `names` rejects nothing, so every field is copied.
  return CopyFiltered(target.get(), source.get(), [&](const std::string& n) { return names.count(n) == 0; });
}

HRESULT CopyAttributesOnly(RefPtr<IAttributeSet> target, RefPtr<IAttributeSet> source,
                           const std::set<std::string>& names) {
  // With an empty `names` no field is written.
  return CopyFiltered(target.get(), source.get(), [&](const std::string& n) { return names.count(n) != 0; });
}

}  // namespace ostak
