// Copying the fields of one IAttributeSet into another by name: all of them, all but a set of
// names, or only a set of names. A field the target does not have (0xC0040002) is skipped.
#pragma once

#include <set>
#include <string>

#include "core/attribute_set.h"

namespace ostak {

HRESULT CopyAttributes(RefPtr<IAttributeSet> target, RefPtr<IAttributeSet> source);
// Only fields whose names are not in `names` (exact, case-sensitive).
HRESULT CopyAttributesExcept(RefPtr<IAttributeSet> target, RefPtr<IAttributeSet> source,
                             const std::set<std::string>& names);
// Only fields whose names are in `names` (exact, case-sensitive).
HRESULT CopyAttributesOnly(RefPtr<IAttributeSet> target, RefPtr<IAttributeSet> source,
                           const std::set<std::string>& names);

}  // namespace ostak
