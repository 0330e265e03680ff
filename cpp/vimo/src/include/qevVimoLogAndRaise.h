#pragma once
// The library's error path: the text of a failure is written at DEBUG on the operation's logger
// just before the exception is raised through the creation helper (so the exception names the
// raising function).

#include <log4cplus/loggingmacros.h>

#include "qevVimoExceptions.h"

#define QEV_VIMO_LOG_AND_RAISE(logger, ExceptionType, text)           \
    do {                                                              \
        const std::string qev_vimo_text_ = (text);                    \
        LOG4CPLUS_DEBUG(logger, qev_vimo_text_);                      \
        throw QEV_CREATE_EXCEPTION(ExceptionType, qev_vimo_text_);   \
    } while (false)
