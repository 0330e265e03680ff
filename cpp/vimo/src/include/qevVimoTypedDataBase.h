#pragma once
// The type-erased data point: what providers and the facade hand around before the caller casts
// it to its QevVimoDataPoint<T>.

#include "kesh/Uri.h"
#include "qevVimoDpQuality.h"
#include "qevVimoExport.h"
#include "qevVimoValueTypes.h"

namespace zorv::vimo {

class QEV_VIMO_VISIBLE QevVimoTypedDataBase {
public:
    using Uri = zorv::kesh::Uri;

    explicit QevVimoTypedDataBase(const Uri& uri) : m_uri(uri) {}
    QevVimoTypedDataBase(const QevVimoTypedDataBase&) = delete;
    QevVimoTypedDataBase& operator=(const QevVimoTypedDataBase&) = delete;

    // Type code of the data point's metadata.
    virtual QevBasicDataType GetType() const = 0;
    // Writes the current value again with a new quality.
    virtual void SetQuality(QevVimoDpQuality quality) = 0;
    virtual ~QevVimoTypedDataBase() = default;

    Uri GetUri() const { return m_uri; }

protected:
    const Uri m_uri;  // the URI the object was made for
};

}  // namespace zorv::vimo
