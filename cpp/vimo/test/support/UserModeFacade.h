#pragma once
// The facade started in the user mode over the providers the test registered (an empty client
// configuration, no configuration store read); the factory goes back to the automatic mode, its
// cache emptied, when this goes.

#include <memory>

#include "QevVimoConfigClass.h"
#include "qevVimoFactory.h"

namespace zorv::vimo::testing {

class UserModeFacade {
public:
    UserModeFacade() {
        QevVimoFactory::ResetCache();
        QevVimoFactory::SetConfigurableMode(QevVimoFactory::USER_CONFIGURABLE_MODE);
        auto configuration = std::make_shared<zorv::config::classes::QevVimoConfigClass>();
        vimo = QevVimoFactory::GetInstanceWithConfig(configuration);
    }
    ~UserModeFacade() {
        QevVimoFactory::ResetCache();
        QevVimoFactory::SetConfigurableMode(QevVimoFactory::AUTOMATIC_CONFIGURABLE_MODE);
    }
    UserModeFacade(const UserModeFacade&) = delete;
    UserModeFacade& operator=(const UserModeFacade&) = delete;

    std::shared_ptr<QevVimo> vimo;
};

}  // namespace zorv::vimo::testing
