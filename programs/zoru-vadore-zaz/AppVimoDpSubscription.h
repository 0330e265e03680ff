#pragma once
// The example subscriber's listener on an INT32 data point: prints every new value and every stale
// notice to standard output and counts the values; the condition variable is notified once more
// than nine have arrived.
//
// Called on the library's subscription and timer threads, possibly after main() has returned its
// locals: the listener therefore shares ownership of the counter and the condition variable.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>

#include "qevVimoSubscription.h"

namespace zorv::vimo::app {

class AppVimoDpSubscription : public QevVimoDpSubscription<int> {
public:
    AppVimoDpSubscription(std::shared_ptr<std::atomic<uint8_t>> counter,
                          std::shared_ptr<std::condition_variable> condition);

    void DpRemoved(zorv::kesh::Uri uri) override {}
    void ValueStale(zorv::kesh::Uri uri) override;
    void NewValue(std::shared_ptr<QevVimoDpValue<int>> value, zorv::kesh::Uri uri) override;

private:
    std::shared_ptr<std::atomic<uint8_t>> m_counter;
    std::shared_ptr<std::condition_variable> m_condition;
};

}  // namespace zorv::vimo::app
