/*
 * Turns the library's callbacks for one data point into lines on standard output; new values also
 * advance a shared atomic count that gates the notification.
 */
#include "AppVimoDpSubscription.h"

#include <iostream>
#include <sstream>
#include <utility>

namespace zorv::vimo::app {

AppVimoDpSubscription::AppVimoDpSubscription(std::shared_ptr<std::atomic<uint8_t>> counter,
                                             std::shared_ptr<std::condition_variable> condition)
    : QevVimoDpSubscription<int>(zorv::common::INT32), m_counter(std::move(counter)), m_condition(std::move(condition)) {}

// Each line is written in one piece: the subscription and timer threads may print at once.
void AppVimoDpSubscription::ValueStale(zorv::kesh::Uri uri) {
    std::cout << ("DP: " + uri.string() + ",   value STALE\n") << std::flush;
}

void AppVimoDpSubscription::NewValue(std::shared_ptr<QevVimoDpValue<int>> value, zorv::kesh::Uri uri) {
    std::ostringstream line;
    line << "DP: " << uri.string() << ",   new value: " << value->GetValue() << "\n";
    std::cout << line.str() << std::flush;
    // fetch_add returns the count before this value, so the ninth arrival gives 8 + 1 = 9 and
    // stays silent, while the tenth gives 10 and is the first to notify.
    if (m_counter->fetch_add(1) + 1 > 9) m_condition->notify_all();
}

}  // namespace zorv::vimo::app
