#include "qevVimoGlobal.h"

namespace zorv::vimo {

// Request/reply endpoint of the configuration service; nothing in the library reads it.
const std::string QevVimoGlobal::CONFIG_SERVICE_ENDPOINT = "zuq.rr://localhost:9116/configuration/service/clientApi";

QevVimoGlobal& QevVimoGlobal::GetGlobalFactory() {
    static QevVimoGlobal global;
    return global;
}

}  // namespace zorv::vimo
