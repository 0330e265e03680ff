/*
 * Defines the table giving each listed channel type its text name; CONFIGURATION becomes "CONFIG",
 * the one name that differs from its enumerator.
 */
#include "provider/qevVimoSubscriptionChannel.h"

namespace zorv::vimo {

std::map<QevVimoSubscriptionChannel::ChannelType, std::string> QevVimoSubscriptionChannel::m_type_to_name_map = {
    {QevVimoSubscriptionChannel::DELETED_DPS, "DELETED_DPS"},
    {QevVimoSubscriptionChannel::CREATED_DPS, "CREATED_DPS"},
    {QevVimoSubscriptionChannel::METADATA_UPDATE, "METADATA_UPDATE"},
    {QevVimoSubscriptionChannel::CONFIGURATION, "CONFIG"},
};

}  // namespace zorv::vimo
