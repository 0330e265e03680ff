#pragma once
// Where the record of a data point says its value lies in an external database.

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "provider/qevVimoDataPointProvider.h"
#include "qevVimoUtil.h"

namespace zorv::vimo::testing {

// The data key and slice count (at least 1) of the external value that the record of `uri`,
// read through `regular`, names; none (an empty key and no slices) for a value kept elsewhere.
inline std::pair<std::string, int32_t> NamedExternalValue(QevVimoDataPointProvider& regular,
                                                          const zorv::kesh::Uri& uri) {
    auto record = regular.ReadValue(uri, ReadPolicy{1});
    if (record->GetDataLocation() != QevVimoDataLocation::EXTERNALDB) return {"", 0};
    return {QevVimoUtil::GetDataKeyFromDataLocationKey(record->GetDataLocationKey()),
            std::max<int32_t>(record->GetNumberOfSlices(), 1)};
}

}  // namespace zorv::vimo::testing
