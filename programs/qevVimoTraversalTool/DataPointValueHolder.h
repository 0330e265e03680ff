#pragma once
// One data point as the dump writes it: URI, quality, time stamp text and value text, read from
// the database through the data point's typed read (SUSPECT and BAD values are read, not raised).

#include <cstdint>
#include <memory>
#include <string>

#include "kesh/Uri.h"
#include "qevVimoDpQuality.h"
#include "qevVimoTypedDataBase.h"

namespace zorv::vimo::app {

struct DataPointValueHolder {
    DataPointValueHolder(zorv::kesh::Uri uri, QevVimoDpQuality quality, int64_t timestamp, std::string value);

    zorv::kesh::Uri uri;
    QevVimoDpQuality quality;
    std::string timestamp;  // UTC, whole seconds, "%FT%TZ"
    std::string value;
};

// Reads the data point's current value and renders it by its type code. BOOLEAN, VECTOR_INT16,
// MATRIX2D_INT16 and unknown codes raise QevVimoIllegalOperationException; a matrix whose metadata
// is not the matrix metadata of its element type raises QevVimoException "Not correct meta data".
DataPointValueHolder GetDataPointValue(const std::shared_ptr<QevVimoTypedDataBase>& data_point);

}  // namespace zorv::vimo::app
