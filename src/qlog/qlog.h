// The logging library: loggers, Assert/Catch and the rotating file handler.
#pragma once

#include "qlog/failure.h"
#include "qlog/item.h"
#include "qlog/logger.h"
#include "qlog/rotate.h"
#include "qlog/value.h"
