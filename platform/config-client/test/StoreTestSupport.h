#pragma once
// Fixture of the store tests: every test gets its own store root (QEV_CONFIG_DIR), writing
// enabled and no armed failures; everything is undone afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "config/MdBase.h"
#include "config/QevConfigClient.h"
#include "config/QevConfigClientTestHook.h"
#include "config/QevConfigExceptions.h"
#include "config/QevNodeContainer.h"
#include "config/QevNodeFactory.h"

namespace zorv::config::test {

inline std::filesystem::path makeTemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qev-config-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// A node of the data point class as the store sees it: only the class name matters to it.
class DataPointNode : public QevNodeContainer {
public:
    std::string getClassName() const override { return "QevVimoDataPointInfo"; }
};

inline std::shared_ptr<QevNodeContainer> textNode(const std::string& value,
                                                  std::shared_ptr<QevNodeContainer> node = std::make_shared<QevNodeContainer>()) {
    node->setValue<std::string>("value", value, std::make_shared<MdBase<std::string>>());
    return node;
}

inline std::shared_ptr<QevNodeContainer> dataPointNode(const std::string& value) {
    return textNode(value, std::make_shared<DataPointNode>());
}

inline std::string valueOf(const std::shared_ptr<QevNodeContainer>& node) {
    return node->getValueInternal<std::string>("value");
}

inline zorv::kesh::Uri remoteNode(const std::string& path) { return zorv::kesh::Uri("qev.config://remote" + path); }

// The failure must be a plain configuration error: callers treat QevPathNotFound and
// QevConfigDeleteException differently.
template <class F>
std::string expectPlainConfigError(F&& call) {
    try {
        call();
    } catch (const QevPathNotFound& e) {
        ADD_FAILURE() << "QevPathNotFound: " << e.what();
    } catch (const QevConfigDeleteException& e) {
        ADD_FAILURE() << "QevConfigDeleteException: " << e.what();
    } catch (const QevConfigException& e) {
        return e.what();
    }
    ADD_FAILURE() << "no QevConfigException";
    return "";
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = makeTemporaryDirectory();
        ::setenv("QEV_CONFIG_DIR", root_.c_str(), 1);
        QevNodeFactory::registerNodeClass("QevVimoDataPointInfo", [] { return std::make_shared<DataPointNode>(); });
        QevConfigClient::SetWriteEnabled(true);
        zorv::config::testing::ResetInjectedFailures();
    }

    void TearDown() override {
        zorv::config::testing::ResetInjectedFailures();
        QevConfigClient::SetWriteEnabled(false);
        ::unsetenv("QEV_CONFIG_DIR");
        std::filesystem::remove_all(root_);
    }

    std::filesystem::path root_;
};

}  // namespace zorv::config::test
