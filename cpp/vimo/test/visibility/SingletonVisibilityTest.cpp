// The settings object and the provider registry are header code compiled into every
// deliverable; each must still be one object per process. Two modules built with hidden
// visibility are loaded privately (as the Python interpreter loads extension modules) and must
// see the same objects as this program and the client library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "provider/qevVimoProviderFactory.h"
#include "qevVimoGlobal.h"
#include "qevVimoUtil.h"

namespace {

void* Load(const std::string& name) {
    void* handle = dlopen((std::string(VISIBILITY_MODULE_DIR) + "/" + name).c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    return handle;
}

template <class F>
F Symbol(void* handle, const char* name) {
    void* symbol = dlsym(handle, name);
    EXPECT_NE(symbol, nullptr) << name;
    return reinterpret_cast<F>(symbol);
}

TEST(SettingsSingleton, OneObjectAcrossPrivatelyLoadedModules) {
    void* a = Load("libvisibility_module_a.so");
    void* b = Load("libvisibility_module_b.so");
    ASSERT_TRUE(a && b);
    auto address_a = Symbol<void* (*)()>(a, "SettingsAddress_a");
    auto address_b = Symbol<void* (*)()>(b, "SettingsAddress_b");
    void* own = &zorv::vimo::QevVimoGlobal::GetGlobalFactory();
    EXPECT_EQ(address_a(), own);
    EXPECT_EQ(address_b(), own);

    // A setting made through a module is read by code inside the client library.
    auto set_path = Symbol<void (*)(const char*)>(b, "SetDataPointsPath_b");
    set_path("/moved/points");
    EXPECT_EQ(zorv::vimo::QevVimoUtil::EraseTargetConfigDataPointsPath("qev.config://remote/moved/points/x"),
              "qev.config://remote/x");
    set_path("/vimo/datapoints");

    // So is the provider registry.
    void* own_registry = &zorv::vimo::QevVimoProviderFactory::GetFactory();
    EXPECT_EQ(Symbol<void* (*)()>(a, "RegistryAddress_a")(), own_registry);
    EXPECT_EQ(Symbol<void* (*)()>(b, "RegistryAddress_b")(), own_registry);
    dlclose(a);
    dlclose(b);
}

}  // namespace
