#include "SeedDocuments.h"

#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "QevVimoConfigClass.h"
#include "config/MdBase.h"
#include "config/Serialization.h"
#include "meta/MdVimoArray.h"
#include "meta/MdVimoBinary.h"
#include "meta/MdVimoBoolean.h"
#include "meta/MdVimoMatrix.h"
#include "meta/MdVimoNumber.h"
#include "meta/MdVimoString.h"

namespace zorv::config::seeds {
namespace {

using namespace zorv::config::classes::meta;
using zorv::config::classes::QevVimoConfigClass;

// Points at a Redis on this machine; programs and tests overwrite servers and ports with theirs.
constexpr const char* LOCAL_REDIS = "0:127.0.0.1:6379:SINGLE";
constexpr int32_t SLICE_SIZE_BYTES = 1048576;
constexpr int32_t NO_OBJECT_STORE_LIMIT = 0;
constexpr int32_t OLD_SLICES_EXPIRE_MS = 1000;

std::string nodeFile(const std::string& node_name) { return "nodes/" + node_name + ".json"; }
std::string metadataFile(const std::string& instance_name) { return "metadata/" + instance_name + ".json"; }

std::shared_ptr<QevVimoConfigClass> clientConfiguration() {
    auto node = std::make_shared<QevVimoConfigClass>();
    node->set_redisServers({LOCAL_REDIS});
    node->set_redisServersExternal({});
    node->set_pubSubServerInfo(LOCAL_REDIS);
    node->set_valueSizeLimitRedisExt(SLICE_SIZE_BYTES);
    node->set_valueSizeLimitHDFS(NO_OBJECT_STORE_LIMIT);
    node->set_extRedisKeyExpireTime(OLD_SLICES_EXPIRE_MS);
    node->set_largeStorageLocation("");
    node->set_largeStorageEndpoint("");
    node->set_largeStorageAccessKey("");
    node->set_largeStorageSecretKey("");
    node->set_largeStorageBucketName("");
    // Empty: the library's process-wide login (user "default", no password) applies.
    node->set_redisUser("");
    node->set_redisPassword("");
    node->set_redisUserExternal("");
    node->set_redisPasswordExternal("");
    return node;
}

template <class M>
std::shared_ptr<M> named(const std::string& instance_name) {
    auto metadata = std::make_shared<M>();
    metadata->setInstanceName(instance_name);
    metadata->setInstanceVersion(1);
    return metadata;
}

// The library checks the limits of every data point's metadata, so number instances carry
// limits that keep out nothing: the ends of the type's range, [lowest, max] for integers and
// [-inf, inf] for floating point (a maximum is exclusive, save one at the top of the type's range).
template <class T>
std::shared_ptr<MdVimoNumber<T>> number(const std::string& instance_name) {
    auto metadata = named<MdVimoNumber<T>>(instance_name);
    metadata->setChecked(true);
    if constexpr (std::is_floating_point_v<T>) {
        metadata->min_limit_ = -std::numeric_limits<T>::infinity();
        metadata->max_limit_ = std::numeric_limits<T>::infinity();
    } else {
        metadata->min_limit_ = std::numeric_limits<T>::lowest();
        metadata->max_limit_ = std::numeric_limits<T>::max();
    }
    return metadata;
}

}  // namespace

std::map<std::string, std::string> seedDocuments() {
    std::map<std::string, std::string> documents;
    documents[nodeFile("vimo___configurations___vimoClientConfig")] = serialization::nodeToJson(*clientConfiguration());

    // Texts and lists keep the default maximum size, which is no practical limit.
    const std::vector<std::shared_ptr<QevDataPointMetadataBase>> instances{
        number<int8_t>("VimoInt8Std"),
        number<int16_t>("VimoInt16Std"),
        number<int32_t>("VimoInt32Std"),
        number<int64_t>("VimoInt64Std"),
        number<uint8_t>("VimoUInt8Std"),
        number<uint16_t>("VimoUInt16Std"),
        number<uint32_t>("VimoUInt32Std"),
        number<uint64_t>("VimoUInt64Std"),
        number<float>("VimoSingleStd"),
        number<double>("VimoDoubleStd"),
        named<MdVimoBoolean>("VimoBoolStd"),
        named<MdVimoString>("VimoStringStd"),
        named<MdVimoArray<int16_t>>("VimoInt16ArrayStd"),
        named<MdVimoArray<int32_t>>("VimoInt32ArrayStd"),
        named<MdVimoArray<int64_t>>("VimoInt64ArrayStd"),
        named<MdVimoArray<float>>("VimoFloatArrayStd"),
        named<MdVimoArray<double>>("VimoDoubleArrayStd"),
        named<MdVimoArray<std::string>>("VimoStringArrayStd"),
        named<MdVimoMatrix<int16_t>>("VimoInt16MatrixStd"),
        named<MdVimoMatrix<int32_t>>("VimoInt32MatrixStd"),
        named<MdVimoMatrix<int64_t>>("VimoInt64MatrixStd"),
        named<MdVimoMatrix<float>>("VimoFloatMatrixStd"),
        named<MdVimoMatrix<double>>("VimoDoubleMatrixStd"),
        named<MdVimoBinary>("VimoBinaryStd"),
        // Types the "uri" of a data point node that SetMetadata creates afresh.
        named<MdBase<std::string>>("ConfStringStd"),
    };
    for (const auto& metadata : instances)
        documents[metadataFile(metadata->getInstanceName())] = serialization::metadataToJson(*metadata);
    return documents;
}

}  // namespace zorv::config::seeds
