#pragma once
// What tells one write of a data point from another: taken from the stored record that the write
// made, or from the announcement it published, so that a reader can find its value's own
// announcement among the messages. Time stamps alone cannot: writers may repeat them.
//
// A record and its announcement agree on the time stamp, the quality, the data location and the
// trace; both carry the value too (inline, or the key of an outside store, with the slice count),
// except a NOTIFICATION, which carries a placeholder instead. The type code is left out: a value
// kept outside its record is announced with the code STRING. Values are compared by a 64-bit
// digest, not byte for byte, so that noting what a listener was handed costs no copy of it.

#include <cstdint>
#include <string_view>

#include "qevVimoDpQuality.h"
#include "qevVimoExport.h"

namespace zorv::vimo {

struct QEV_VIMO_VISIBLE QevVimoWriteId {
    int64_t timestamp = 0;
    QevVimoDpQuality quality = QevVimoDpQuality::OK;
    uint64_t place = 0;    // the data location, with a digest of the trace when there is one
    uint64_t value = 0;    // digest of the value (or outside key) and the slice count
    bool carries_value = false;  // false: a notification, which tells nothing of the value

    // The same write, as far as both sides tell: a notification matches every write of its time
    // stamp, quality, location and trace.
    bool operator==(const QevVimoWriteId& other) const {
        return timestamp == other.timestamp && quality == other.quality && place == other.place &&
               (!carries_value || !other.carries_value || value == other.value);
    }
    bool operator!=(const QevVimoWriteId& other) const { return !(*this == other); }

    // Of a stored record (the layout of qevVimoSerializationUtil.h). Bytes too short for the
    // lengths they state are digested as far as they go: never read beyond `record`.
    static QevVimoWriteId OfRecord(std::string_view record);
    // Of a VALUE, CALC or NOTIFICATION message (its message type byte, then a record).
    static QevVimoWriteId OfMessage(std::string_view message);
};

}  // namespace zorv::vimo
