/*
 * Gives each Redis provider test its connections, a key prefix and a configuration directory, and
 * takes them down again. SetUp turns the service address into m_node, then builds m_provider to
 * act through and m_check to look at the store past the provider. Provider settings travel through
 * the process-wide QevVimoGlobal, so building a provider also replaces the configuration installed
 * by the previous one. The seeding helpers rely on the directory SetUp exported, and TearDown
 * switches off the configuration writes they turned on.
 */
#include "RedisProviderTestSupport.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <thread>

#include "TestServers.h"
#include "config/QevConfigClient.h"
#include "log/QevLogManager.h"
#include "meta/MdVimoNumber.h"
#include "meta/MdVimoString.h"
#include "provider/qevVimoRedisClusterDataPointProvider.h"
#include "provider/qevVimoRedisDataPointProvider.h"
#include "qevVimoGlobal.h"
#include "qevVimoSerializationUtil.h"
#include "qevVimoUtil.h"
#include "redis/Redis.h"
#include "redis/RedisCluster.h"

namespace zorv::vimo::testing {

std::string KindName(const ::testing::TestParamInfo<RedisKind>& info) {
    return info.param == RedisKind::Single ? "Single" : "Cluster";
}

const char* ServiceVariable(RedisKind kind) { return kind == RedisKind::Single ? "VIMO_TEST_REDIS" : "VIMO_TEST_CLUSTER"; }

std::string ServiceAddress(RedisKind kind) {
    const std::string value = zorv::redis::testing::env(ServiceVariable(kind));
    // Without a comma, find gives npos and substr keeps the whole text, so a single address and an
    // unset (empty) value pass through unchanged; "h:1,h:2" becomes "h:1".
    return value.substr(0, value.find(','));  // a cluster is reached through its first node
}

// The constructors receive no settings, so the configuration is installed globally before the
// provider is built. Each call starts from a fresh object, so an adjustment made for one provider
// does not carry over to the next.
std::shared_ptr<impl::QevVimoDataPointProviderImplBase> MakeProvider(
    RedisKind kind, const std::string& host, uint16_t port, const std::function<void(VimoDbConfiguration&)>& adjust) {
    auto settings = std::make_shared<VimoDbConfiguration>();
    settings->db_subscriber_socket_timeout_ms = kSubscriberSocketTimeout.count();
    settings->db_socket_timeout_ms = 5000;
    // Runs after the defaults, so it can override them; an empty function is skipped, because
    // calling it would throw.
    if (adjust) adjust(*settings);
    QevVimoGlobal::SetVimoDbConfiguration(settings);
    if (kind == RedisKind::Single) return std::make_shared<impl::QevVimoRedisDataPointProvider>(nullptr, host, port);
    return std::make_shared<impl::QevVimoRedisClusterDataPointProvider>(nullptr, host, port);
}

std::shared_ptr<zorv::redis::CommandClient> MakeCheckClient(RedisKind kind, const zorv::redis::ConnectionOptions& node) {
    zorv::redis::ConnectionPoolOptions pool;
    pool.size = 2;
    pool.wait_timeout = std::chrono::seconds(5);
    if (kind == RedisKind::Single) return std::make_shared<zorv::redis::Redis>(node, pool);
    return std::make_shared<zorv::redis::RedisCluster>(node, pool);
}

bool WaitUntil(std::chrono::milliseconds timeout, const std::function<bool()>& condition) {
    return zorv::redis::testing::wait_until(timeout, condition);
}

// The message may be published, and so recorded, several times before this returns; a caller that
// needs an exact count must publish once by itself. The listener's whole record is searched, so a
// text it already holds from earlier proves nothing new.
bool PublishUntilReceived(QevVimoDataPointProvider& publisher, RecordingListener& listener, const std::string& channel,
                          const std::string& message, const std::string& expected) {
    const std::string entry = expected.empty() ? channel + "|" + message : expected;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            publisher.Publish(channel, message);
        } catch (const QevVimoStorageError&) {
            // a pooled connection broken by a restart; the next publication takes a new one
        }
        // Also paces the loop: after a failed publication it is the pause before the next attempt,
        // and a late arrival of an earlier one still counts.
        if (listener.WaitFor(entry, std::chrono::milliseconds(100))) return true;
    }
    return false;
}

void RedisProviderTest::SetUp() {
    const std::string address = ServiceAddress(GetParam());
    ASSERT_FALSE(address.empty()) << ServiceVariable(GetParam())
                                  << " is not set: start the services with scripts/services.sh start and export "
                                     "their addresses (eval \"$(scripts/services.sh env)\")";
    m_node = zorv::redis::testing::parse_address(address);
    // Applies to m_check and other users of m_node; providers take only host and port from it and
    // get their time-outs in MakeProvider.
    m_node.socket_timeout = std::chrono::seconds(5);

    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    // The slashes of parameterized names become dashes, so the prefix stays one path segment, and
    // lower case keeps a URI's path equal to its lower-case channel name. The cast matters because
    // isalnum is undefined for negative values.
    for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? std::tolower(c) : '-';
    m_prefix = "provtest-" + std::to_string(::getpid()) + "-" + name;

    std::string pattern = (std::filesystem::temp_directory_path() / "qev-provider-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, hence the writable buffer. The member is assigned only
    // after success, so a failure here leaves it empty and TearDown removes nothing.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_config_dir = pattern;
    ::setenv("QEV_CONFIG_DIR", m_config_dir.c_str(), 1);

    m_provider = NewProvider();
    m_check = MakeCheckClient(GetParam(), m_node);
}

// GoogleTest runs this even after a fatal failure in SetUp, so it must cope with a null provider
// and an empty directory path. The provider is released first, while its configuration directory
// still exists.
void RedisProviderTest::TearDown() {
    m_provider.reset();
    zorv::config::QevConfigClient::SetWriteEnabled(false);
    ::unsetenv("QEV_CONFIG_DIR");
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ignored;
    if (!m_config_dir.empty()) std::filesystem::remove_all(m_config_dir, ignored);
}

std::shared_ptr<impl::QevVimoDataPointProviderImplBase> RedisProviderTest::NewProvider() const {
    return MakeProvider(GetParam(), m_node.host, static_cast<uint16_t>(m_node.port));
}

zorv::kesh::Uri RedisProviderTest::MakeUri(const std::string& name) const {
    // The three slashes leave the authority empty, so the path, which Key returns, starts with "/"
    // followed by the prefix.
    return zorv::kesh::Uri("qev.vimo:///" + m_prefix + "/" + name);
}

long long RedisProviderTest::PttlMs(const std::string& key) const {
    // The key is passed through KEYS rather than written into the script, which is how a cluster
    // finds the node that holds it.
    return m_check->eval_integer("return redis.call('PTTL', KEYS[1])", {key}, {});
}

void RedisProviderTest::ExpectExpiresAfter(const std::string& key, long long expire_ms,
                                           const std::function<void()>& operation) const {
    const auto start = std::chrono::steady_clock::now();
    operation();
    const long long ttl = PttlMs(key);
    // Measured after the PTTL reply, so it covers both the operation and the look. With expire_ms
    // 1000 and 30 ms taken, a time to live from 969 to 1000 passes.
    const long long took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // However long the operation took, a key that never expires is no key that expires late.
    if (ttl == -1) {
        ADD_FAILURE() << key << " never expires (" << took << " ms taken)";
        return;
    }
    // An absent key (-2) passes this bound; the lower bound catches it, unless the operation took
    // so long that the key may rightly have expired.
    EXPECT_LE(ttl, expire_ms) << key;
    // The server counts in whole milliseconds: one more of rounding.
    if (took < expire_ms) {
        EXPECT_GE(ttl, expire_ms - took - 1) << key << " (" << took << " ms taken)";
    }
}

void RedisProviderTest::SeedConfiguration(const zorv::kesh::Uri& uri, QevBasicDataType type) {
    zorv::config::QevConfigClient::SetWriteEnabled(true);  // the store refuses writes until then
    zorv::config::classes::meta::MdVimoNumber<double> number;
    number.setInstanceName("ProviderTestDouble");
    zorv::config::classes::meta::MdVimoString text;
    text.setInstanceName("ProviderTestString");
    // A failed assertion returns only from this function, so MakeDataPointUri still hands out its
    // URI and the test body goes on with the failure recorded.
    ASSERT_TRUE(type == QevBasicDataType::DOUBLE || type == QevBasicDataType::STRING);
    // The cast gives both branches the common base type, so the reference binds to one of the
    // locals above and nothing is sliced.
    zorv::config::QevDataPointMetadataBase& metadata =
        type == QevBasicDataType::DOUBLE ? static_cast<zorv::config::QevDataPointMetadataBase&>(number) : text;
    // Saved first, because the configuration created next refers to this metadata.
    QevVimoUtil::SaveOrUpdateMetadata(metadata);
    auto logger = zorv::log::QevLogManager::GetLogger("RedisProviderTest");
    ASSERT_NE(QevVimoUtil::CreateDataPointConfiguration(uri, metadata, logger, ""), nullptr);
}

zorv::kesh::Uri RedisProviderTest::MakeDataPointUri(const std::string& name, QevBasicDataType type) {
    const zorv::kesh::Uri uri = MakeUri(name);
    SeedConfiguration(uri, type);
    return uri;
}

void RedisProviderTest::PutRecord(const zorv::kesh::Uri& uri, QevBasicDataType type, const void* value,
                                  size_t size) const {
    const auto record = QevVimoSerializationUtil::SerializeDp(type, value, size, 1, QevVimoDpQuality::OK,
                                                              QevVimoDataLocation::VALUE, "");
    // The view covers only the unread part of the buffer and does not own it; record stays alive
    // until mset returns.
    m_check->mset({{Key(uri), std::string_view(record->getBuffer() + record->getPosition(), record->getRemaining())}});
}

}  // namespace zorv::vimo::testing
