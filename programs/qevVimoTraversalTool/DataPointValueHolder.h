#pragma once
// One data point as the dump writes it: URI, quality, time stamp text and value text, read from
// the database through the data point's typed read (SUSPECT and BAD values are read, not raised).

#include <cstdint>
#include <memory>
#include <string>

#include "common/QevBasicDataType.h"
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

// The types the dump does not write by design: BOOLEAN, VECTOR_INT16, MATRIX2D_INT16. A data
// point of one of them is named, not counted as one that could not be read.
bool IsLeftOutOfDump(zorv::common::QevBasicDataType type);

// Reads the data point's current value and renders it by its type code. The types left out of the
// dump and unknown codes raise QevVimoIllegalOperationException; a matrix whose metadata is not the
// matrix metadata of its element type raises QevVimoException "Not correct meta data".
DataPointValueHolder GetDataPointValue(const std::shared_ptr<QevVimoTypedDataBase>& data_point);

}  // namespace zorv::vimo::app
