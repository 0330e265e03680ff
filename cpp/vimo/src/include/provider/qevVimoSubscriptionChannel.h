#pragma once
// Names of the fixed publish/subscribe channels. A data point's own channel is its URI path in
// lower case (QevVimoUtil::UriToLowerCasePathAsString), which always begins with "/" and so never
// collides with a fixed name. The table is filled when the client library loads and never
// changes afterwards, so it is read without a lock.

#include <map>
#include <string>

#include "qevVimoExport.h"

namespace zorv::vimo {

class QEV_VIMO_VISIBLE QevVimoSubscriptionChannel {
public:
    enum ChannelType : int { DELETED_DPS = 0, CREATED_DPS = 1, METADATA_UPDATE = 2, CONFIGURATION = 3 };

    // Name of a channel type; a value outside the table raises std::out_of_range.
    static const std::string& GetChannelName(ChannelType channel_type) { return m_type_to_name_map.at(channel_type); }

    static std::map<ChannelType, std::string> m_type_to_name_map;
};

}  // namespace zorv::vimo
