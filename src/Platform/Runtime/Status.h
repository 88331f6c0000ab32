#pragma once

#include <cstdint>

// The result of nearly every operation. The numbers appear in log lines and exit statuses, so they never change.
enum LV_STATUSCODE : int32_t {
    LV_SUCCESS = 0,
    LV_FAILURE = -9999,
    LV_NOT_IMPLEMENTED = -9998,
    LV_NOT_FOUND = -9995,
    LV_INVALID_ARGUMENT = -9994,
    LV_ALREADY_RUNNING = -9993,
    LV_BUFFER_TOO_SMALL = -9992,
    LV_QUEUE_FULL = LV_BUFFER_TOO_SMALL,
    LV_EMPTY = -9991,
    LV_NO_ROOM = -9990,
    LV_UNEXPECTED = -9989,
    LV_NOT_INITIALIZED = -9987,
    LV_PARTIAL_SUCCESS = -9986,
    LV_OVERFLOW = -9985,
    LV_TOO_LONG = -9984,
    LV_DEFERRED = -9983,
    LV_BUSY = -9980, // Another process holds what was asked for; it is neither missing nor damaged.
    LV_NO_MATCH = -9979,
    LV_ALREADY_INITIALIZED = -9978,
    LV_BAD_COLLECTOR_SETTINGS = -9976,
};
