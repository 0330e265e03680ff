/*
 * Unit tests of the value holders, run in memory without any provider. Each test builds a holder
 * directly, changes it and reads it back. Scalar fields such as quality and timestamp are changed
 * through setters of the Impl class, while an owned vector is changed through Move, Clear and
 * InsertValue on the plain holder. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "qevVimoDpValue.h"

using namespace zorv::vimo;
using zorv::common::QevBasicDataType;

TEST(QevVimoDpValue, StringSetValueKeepsEmbeddedZeroBytes) {
    auto value = std::make_shared<QevVimoDpValueImpl<std::string>>("", QevVimoDpQuality::OK, 0,
                                                                     QevBasicDataType::STRING,
                                                                     QevVimoDataLocation::VALUE, 0);
    // The length has to travel with the pointer: read as a C string, these bytes would stop at the
    // zero and give size 1 instead of 3.
    const char bytes[] = {'a', '\0', 'b'};
    value->SetValue(bytes, 3);
    // Fatal on a mismatch, because index 1 is read next and needs a string of at least two bytes.
    ASSERT_EQ(value->GetValue().size(), 3u);
    EXPECT_EQ(value->GetValue()[1], '\0');
    EXPECT_EQ(value->GetDataLocationKey(), "");
}

TEST(QevVimoDpValue, VectorIsOwnedAndNeverNull) {
    QevVimoDpValue<std::vector<double>> value({}, QevVimoDpQuality::OK, 0, QevBasicDataType::MATRIX2D_DOUBLE,
                                              QevVimoDataLocation::VALUE, 0);
    // Even a holder built from {} must own a vector, since the calls that follow read and fill it.
    ASSERT_NE(value.m_value, nullptr);
    EXPECT_TRUE(value.GetValue().empty());
    value.InsertValue(4.5);
    EXPECT_EQ(value.GetValue(), std::vector<double>{4.5});
    EXPECT_EQ(value.GetType(), QevBasicDataType::MATRIX2D_DOUBLE);
    std::vector<double> replacement{1, 2, 3};
    // Taken before the move: equal addresses afterwards prove that the buffer itself was handed
    // over, whereas a copy would hold the same 1, 2, 3 elsewhere.
    const double* storage = replacement.data();
    value.Move(std::move(replacement));
    EXPECT_EQ(value.GetValue().data(), storage);
    value.Clear();
    EXPECT_TRUE(value.GetValue().empty());
}

TEST(QevVimoDpValue, ImplSettersFillEveryField) {
    auto value = std::make_shared<QevVimoDpValueImpl<BinaryData>>(BinaryData{}, QevVimoDpQuality::OK, 0,
                                                                  QevBasicDataType::BINARY,
                                                                  QevVimoDataLocation::VALUE, 0);
    // Where char is signed, '\xff' is -1; it must still come back as the byte 0xff.
    const char bytes[] = {'\x01', '\xff'};
    value->SetValue(bytes, 2);
    value->SetQuality(QevVimoDpQuality::BAD);
    value->SetTimestamp(7);
    value->SetDataLocation(QevVimoDataLocation::EXTERNALDB);
    value->SetDataLocationKey("alias/key");
    value->SetNumberOfSlices(3);
    value->SetTrace("00-trace");
    EXPECT_EQ(value->GetValue(), (BinaryData{0x01, 0xff}));
    EXPECT_EQ(value->GetQuality(), QevVimoDpQuality::BAD);
    EXPECT_EQ(value->GetTimestamp(), 7);
    EXPECT_EQ(value->GetDataLocation(), QevVimoDataLocation::EXTERNALDB);
    EXPECT_EQ(value->GetDataLocationKey(), "alias/key");
    EXPECT_EQ(value->GetNumberOfSlices(), 3);
    EXPECT_EQ(value->GetTrace(), "00-trace");
    // Through the base pointer only a cast to the holder of the stored type succeeds; another
    // value type gives null.
    std::shared_ptr<QevVimoDpValueBase> base = value;
    EXPECT_NE(std::dynamic_pointer_cast<QevVimoDpValue<BinaryData>>(base), nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<QevVimoDpValue<std::string>>(base), nullptr);
    // Works because make_shared created the holder; without an owning shared_ptr this call would
    // throw std::bad_weak_ptr.
    EXPECT_EQ(base->shared_from_this(), base);
}

// Clear and InsertValue change the owned vector, not the holder: a const holder can be refilled,
// and refilling keeps the storage already allocated.
TEST(QevVimoDpValue, ClearAndInsertValueRefillAConstHolder) {
    auto doubles = std::make_shared<const QevVimoDpValue<std::vector<double>>>(
        std::vector<double>{7, 8, 9}, QevVimoDpQuality::OK, 0, QevBasicDataType::VECTOR_DOUBLE,
        QevVimoDataLocation::VALUE, 0);
    const double* storage = doubles->GetValue().data();
    doubles->Clear();
    doubles->InsertValue(1.5);
    EXPECT_EQ(doubles->GetValue(), std::vector<double>{1.5});
    // Clearing a vector keeps its capacity, at least 3 here, so one insertion cannot reallocate.
    EXPECT_EQ(doubles->GetValue().data(), storage);

    const QevVimoDpValue<std::vector<std::string>> texts({"x"}, QevVimoDpQuality::OK, 0,
                                                         QevBasicDataType::VECTOR_STRING,
                                                         QevVimoDataLocation::VALUE, 0);
    const std::string text = "a longer text than any small-string buffer holds";
    texts.Clear();
    texts.InsertValue(text);
    // An empty string counts as an element: the result has two entries, not one.
    texts.InsertValue("");
    EXPECT_EQ(texts.GetValue(), (std::vector<std::string>{text, ""}));

    const QevVimoDpValue<BinaryData> bytes({}, QevVimoDpQuality::OK, 0, QevBasicDataType::BINARY,
                                           QevVimoDataLocation::VALUE, 0);
    bytes.InsertValue(0x00);
    bytes.InsertValue(0xff);
    EXPECT_EQ(bytes.GetValue(), (BinaryData{0x00, 0xff}));
}
