// A write is recognised in its announcement by what its record holds, whatever the time stamps.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "qevVimoSerializationUtil.h"
#include "qevVimoWriteId.h"

namespace zorv::vimo {
namespace {

// Shared by every record and message here, so that ids which differ do so because of the contents,
// and so that a notification can match at all.
constexpr int64_t kStamp = 1700000000000000000;

// A record as the store keeps it, and its announcement, as the write path makes them.
struct Written {
    std::string record;
    std::string message;
};

Written Inline(int64_t value, QevVimoDpQuality quality = QevVimoDpQuality::OK, const std::string& trace = "") {
    auto block = QevVimoSerializationUtil::SerializeDp(QevBasicDataType::INT64, &value, sizeof(value), kStamp, quality,
                                                       QevVimoDataLocation::VALUE, trace);
    Written written;
    // The record is the block without its first byte. It is copied out before the next call, which
    // turns this same block into the message.
    written.record.assign(block->getBuffer() + 1, block->getSize() - 1);
    QevVimoSerializationUtil::SerializePublishMessage(QevVimoPublishMessageType::VALUE, *block);
    written.message.assign(block->getBuffer(), block->getSize());
    return written;
}

// Record and announcement are built separately here, because they differ in type: the record keeps
// VECTOR_DOUBLE, while the message is a STRING holding the key. The id has to bridge that
// difference, yet still tell keys and slice counts apart.
Written External(const std::string& key, int32_t slices) {
    auto record = QevVimoSerializationUtil::SerializeDpExternal(QevBasicDataType::VECTOR_DOUBLE, key.data(),
                                                                key.size(), kStamp, QevVimoDpQuality::OK,
                                                                QevVimoDataLocation::EXTERNALDB, "", slices);
    auto message = QevVimoSerializationUtil::SerializePublishMessageWithNumOfSlices(
        QevVimoPublishMessageType::VALUE, QevBasicDataType::STRING, key.data(), key.size(), kStamp,
        QevVimoDpQuality::OK, QevVimoDataLocation::EXTERNALDB, "", slices);
    return {std::string(record->getBuffer() + 1, record->getSize() - 1),
            std::string(message->getBuffer(), message->getSize())};
}

std::string Notification(QevVimoDataLocation location) {
    // Serializing needs some payload, so one byte stands in for it; it isn't a full INT64, and the
    // NOTIFICATION type set below says that no value is carried.
    const char placeholder = 0;
    auto block = QevVimoSerializationUtil::SerializeDp(QevBasicDataType::INT64, &placeholder, 1, kStamp,
                                                       QevVimoDpQuality::OK, location, "");
    QevVimoSerializationUtil::SerializePublishMessage(QevVimoPublishMessageType::NOTIFICATION, *block);
    return std::string(block->getBuffer(), block->getSize());
}

// Each variant changes one thing against `seven` or `external`, so a case that fails points at the
// property the id misses or wrongly counts.
TEST(WriteIdTest, ARecordIsRecognisedInItsOwnAnnouncementOnly) {
    const Written seven = Inline(7);
    const Written eight = Inline(8);
    const Written suspect = Inline(7, QevVimoDpQuality::SUSPECT);
    const Written traced = Inline(7, QevVimoDpQuality::OK, "trace-a");
    const Written external = External("ext/key-1", 3);
    const Written other_key = External("ext/key-2", 3);
    const Written other_slices = External("ext/key-1", 4);
    // Holds references, so the records and messages above must stay alive as named locals while
    // the table is used.
    struct Case {
        const char* what;
        const std::string& record;
        const std::string& message;
        bool same;
    } cases[] = {
        {"inline value", seven.record, seven.message, true},
        {"another value, the same time stamp", seven.record, eight.message, false},
        {"another quality", seven.record, suspect.message, false},
        {"another trace", seven.record, traced.message, false},
        {"external value (announced as STRING)", external.record, external.message, true},
        {"another external key", external.record, other_key.message, false},
        {"another slice count", external.record, other_slices.message, false},
        {"an inline value and an external one", seven.record, external.message, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QevVimoWriteId::OfRecord(c.record) == QevVimoWriteId::OfMessage(c.message), c.same) << c.what;
}

// A notification carries no value: it matches every write of its time stamp, quality, location
// and trace, and no write placed elsewhere.
TEST(WriteIdTest, ANotificationMatchesByEverythingButTheValue) {
    const QevVimoWriteId inline_notice = QevVimoWriteId::OfMessage(Notification(QevVimoDataLocation::VALUE));
    EXPECT_EQ(QevVimoWriteId::OfRecord(Inline(7).record), inline_notice);
    // The same notice equals the writes of 7 and of 8, although the test above shows those two as
    // different. Equality of ids is therefore not transitive, and ids can't serve as keys of a set
    // or map that relies on it.
    EXPECT_EQ(QevVimoWriteId::OfRecord(Inline(8).record), inline_notice);
    EXPECT_NE(QevVimoWriteId::OfRecord(External("ext/key-1", 3).record), inline_notice);
    // The notice is built as INT64 without a slice count, the record as VECTOR_DOUBLE with 3
    // slices: with a notification, neither type nor slices are compared.
    EXPECT_EQ(QevVimoWriteId::OfRecord(External("ext/key-1", 3).record),
              QevVimoWriteId::OfMessage(Notification(QevVimoDataLocation::EXTERNALDB)));
}

// Bytes that state more than they hold are digested as far as they go.
TEST(WriteIdTest, ShortOrInconsistentBytesAreReadNoFurtherThanTheyGo) {
    const std::string record = Inline(7).record;
    // Tries every prefix, from no bytes to the whole record. Only the full length may give the
    // full record's id, so a truncated record is never mistaken for the complete one.
    for (size_t size = 0; size <= record.size(); ++size) {
        const QevVimoWriteId id = QevVimoWriteId::OfRecord(std::string_view(record.data(), size));
        EXPECT_EQ(id == QevVimoWriteId::OfRecord(record), size == record.size()) << size;
    }
    // Only this one byte changes and the size stays the same, so the stated length by itself must
    // alter the id without causing a read past the end.
    std::string lying = record;
    lying[14] = '\x7f';  // a trace length far beyond the bytes
    EXPECT_NE(QevVimoWriteId::OfRecord(lying), QevVimoWriteId::OfRecord(record));
    // A default string_view has a null pointer and size 0, so not even the leading byte of a
    // message can be read.
    EXPECT_NO_THROW(QevVimoWriteId::OfMessage(std::string_view()));
}

}  // namespace
}  // namespace zorv::vimo
