/*
 * Checks the process-wide settings reached through the static functions of QevVimoGlobal: their
 * starting values, the check of the storage name, the URI prefix built from storage and path, and
 * the write switch that also governs the configuration client. The settings outlive a single test,
 * so each test that changes one sets the default again at its end. The test of the defaults
 * therefore holds only while no earlier code in the process has left a setting changed.
 */
#include <gtest/gtest.h>

#include "config/QevConfigClient.h"
#include "qevVimoGlobal.h"

using namespace zorv::vimo;

// These tests run in one process and restore what they change.

TEST(QevVimoGlobal, FreshProcessDefaults) {
    EXPECT_TRUE(QevVimoGlobal::IsWriteEnabled());
    EXPECT_FALSE(QevVimoGlobal::IsCheckFormulaIfWriteEnabled());
    EXPECT_FALSE(QevVimoGlobal::IsCalcEnabled());
    EXPECT_EQ(QevVimoGlobal::GetTargetConfigStorage(), "remote");
    EXPECT_EQ(QevVimoGlobal::GetTargetConfigDataPointsPath(), "/vimo/datapoints");
    // The prefix is composed on request from the two settings above: the scheme, then the storage
    // "remote", then the path.
    EXPECT_EQ(QevVimoGlobal::GetTargetConfigDataPointsUriPrefix(), "qev.config://remote/vimo/datapoints");
    EXPECT_EQ(QevVimoGlobal::GetValueSizeLimitExternalDb(), 0u);
    EXPECT_EQ(QevVimoGlobal::GetValueSizeLimitRemoteFs(), 0u);
    EXPECT_EQ(QevVimoGlobal::GetExternalDbKeyExpireTime(), 0u);
    auto db = QevVimoGlobal::GetVimoDbConfiguration();
    // ASSERT rather than EXPECT, because the lines below dereference the pointer.
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->db_connection_pool_size, 15u);
    EXPECT_EQ(db->db_subscriber_connection_pool_size, 3u);
    EXPECT_EQ(db->db_connection_pool_conn_lifetime_ms, 30000);
    EXPECT_EQ(db->db_subscriber_connection_pool_conn_lifetime_ms, 30000);
    EXPECT_EQ(db->db_connection_pool_wait_timeout_ms, 10000);
    EXPECT_EQ(db->db_subscriber_connection_pool_wait_timeout_ms, 10000);
    EXPECT_EQ(db->db_subscriber_socket_timeout_ms, 500);
    EXPECT_EQ(db->db_socket_timeout_ms, 15000);
    EXPECT_EQ(db->db_num_of_read_attempts, 12);
    EXPECT_EQ(db->db_read_again_after_timeout_ms.count(), 60);
    EXPECT_EQ(db->db_user, "default");
    EXPECT_EQ(db->db_password, "");
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
    // The host between the scheme and the port is left open.
    EXPECT_EQ(QevVimoGlobal::CONFIG_SERVICE_ENDPOINT.rfind("zuq.rr://", 0), 0u);
    EXPECT_NE(QevVimoGlobal::CONFIG_SERVICE_ENDPOINT.find(":9116/configuration/service/clientApi"), std::string::npos);
}

TEST(QevVimoGlobal, StorageIsChecked) {
    QevVimoGlobal::SetTargetConfigStorage("local");
    EXPECT_EQ(QevVimoGlobal::GetTargetConfigDataPointsUriPrefix(), "qev.config://local/vimo/datapoints");
    // "Remote" differs from the accepted name only in its capital letter, so the comparison is
    // case-sensitive.
    for (const char* bad : {"Remote", ""}) {
        try {
            QevVimoGlobal::SetTargetConfigStorage(bad);
            ADD_FAILURE() << bad;
        } catch (const QevVimoException& e) {
            EXPECT_STREQ(e.what(), "Invalid config storage");
        }
        // A refused name leaves the earlier setting in force; it does not fall back to "remote".
        EXPECT_EQ(QevVimoGlobal::GetTargetConfigStorage(), "local");
    }
    // Unlike the storage, the path is taken as it is. No slash is put before it, hence "localany
    // text" in the prefix.
    QevVimoGlobal::SetTargetConfigDataPointsPath("any text");
    EXPECT_EQ(QevVimoGlobal::GetTargetConfigDataPointsUriPrefix(), "qev.config://localany text");
    QevVimoGlobal::SetTargetConfigDataPointsPath("");
    EXPECT_EQ(QevVimoGlobal::GetTargetConfigDataPointsPath(), "");
    EXPECT_EQ(QevVimoGlobal::GetTargetConfigDataPointsUriPrefix(), "qev.config://local");
    QevVimoGlobal::SetTargetConfigDataPointsPath("/vimo/datapoints");
    QevVimoGlobal::SetTargetConfigStorage("remote");
}

TEST(QevVimoGlobal, WriteSwitchReachesTheConfigurationClient) {
    QevVimoGlobal::SetWriteEnabled(true);
    EXPECT_TRUE(zorv::config::QevConfigClient::IsWriteEnabled());
    QevVimoGlobal::SetWriteEnabled(false);
    EXPECT_FALSE(QevVimoGlobal::IsWriteEnabled());
    EXPECT_FALSE(zorv::config::QevConfigClient::IsWriteEnabled());
    QevVimoGlobal::SetWriteEnabled(true);
}

TEST(QevVimoGlobal, ConnectionSettingsAreSharedNotCopied) {
    auto original = QevVimoGlobal::GetVimoDbConfiguration();
    auto replacement = std::make_shared<VimoDbConfiguration>();
    replacement->db_connection_pool_size = 2;
    QevVimoGlobal::SetVimoDbConfiguration(replacement);
    EXPECT_EQ(QevVimoGlobal::GetVimoDbConfiguration().get(), replacement.get());
    // Setting a configuration swaps the pointer and copies no fields into the old object, so the
    // original still holds 15 and can be put back below.
    EXPECT_EQ(original->db_connection_pool_size, 15u);
    QevVimoGlobal::SetVimoDbConfiguration(original);
}

// Each setter reaches its own field: distinct values, read back through every getter.
TEST(QevVimoGlobal, EachSettingKeepsItsOwnValue) {
    QevVimoGlobal::SetValueSizeLimitExternalDb(11);
    QevVimoGlobal::SetValueSizeLimitRemoteFs(22);
    QevVimoGlobal::SetExternalDbKeyExpireTime(33);
    EXPECT_EQ(QevVimoGlobal::GetValueSizeLimitExternalDb(), 11u);
    EXPECT_EQ(QevVimoGlobal::GetValueSizeLimitRemoteFs(), 22u);
    EXPECT_EQ(QevVimoGlobal::GetExternalDbKeyExpireTime(), 33u);

    // The switches are turned on one at a time, so a setter that reached its neighbour's flag
    // would show up in the other getter.
    QevVimoGlobal::SetCheckFormulaIfWriteEnabled(true);
    EXPECT_TRUE(QevVimoGlobal::IsCheckFormulaIfWriteEnabled());
    EXPECT_FALSE(QevVimoGlobal::IsCalcEnabled());
    QevVimoGlobal::SetCheckFormulaIfWriteEnabled(false);
    QevVimoGlobal::SetCalcEnabled(true);
    EXPECT_TRUE(QevVimoGlobal::IsCalcEnabled());
    EXPECT_FALSE(QevVimoGlobal::IsCheckFormulaIfWriteEnabled());
    EXPECT_TRUE(QevVimoGlobal::IsWriteEnabled());

    QevVimoGlobal::SetCalcEnabled(false);
    QevVimoGlobal::SetValueSizeLimitExternalDb(0);
    QevVimoGlobal::SetValueSizeLimitRemoteFs(0);
    QevVimoGlobal::SetExternalDbKeyExpireTime(0);
}
