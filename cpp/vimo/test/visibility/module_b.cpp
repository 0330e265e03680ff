// A loadable module built the way Python extension modules are (hidden visibility), reaching the
// process-wide settings through header code.
#include "qevVimoGlobal.h"

extern "C" __attribute__((visibility("default"))) void* SettingsAddress_b() {
    return &zorv::vimo::QevVimoGlobal::GetGlobalFactory();
}

extern "C" __attribute__((visibility("default"))) void SetDataPointsPath_b(const char* path) {
    zorv::vimo::QevVimoGlobal::SetTargetConfigDataPointsPath(path);
}
