// A loadable module built the way Python extension modules are (hidden visibility), reaching the
// process-wide settings and provider registry through header code.
#include "provider/qevVimoProviderFactory.h"
#include "qevVimoGlobal.h"

extern "C" __attribute__((visibility("default"))) void* SettingsAddress_b() {
    return &zorv::vimo::QevVimoGlobal::GetGlobalFactory();
}

extern "C" __attribute__((visibility("default"))) void SetDataPointsPath_b(const char* path) {
    zorv::vimo::QevVimoGlobal::SetTargetConfigDataPointsPath(path);
}

extern "C" __attribute__((visibility("default"))) void* RegistryAddress_b() {
    return &zorv::vimo::QevVimoProviderFactory::GetFactory();
}
