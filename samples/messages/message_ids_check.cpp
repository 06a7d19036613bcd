// Compiled only to hold the message file to the identifiers the drivers
// report: a message with a wrong severity, facility or code would leave the
// event viewer without a text for our events.
#include "platform/win32.h"

#include "Kovrane_EventMessages.h"

static_assert(KV_EVENT_APPLICATION_INFORMATION == 0x4FFF0100u, "Application information event");
static_assert(KV_EVENT_APPLICATION_WARNING == 0x8FFF0200u, "Application warning event");
static_assert(KV_EVENT_APPLICATION_ERROR == 0xCFFF0300u, "Application error event");
static_assert(KV_EVENT_SYSTEM_INFORMATION == 0x40FF0400u, "System information event");
static_assert(KV_EVENT_SYSTEM_WARNING == 0x80FF0500u, "System warning event");
static_assert(KV_EVENT_SYSTEM_ERROR == 0xC0FF0600u, "System error event");
// Categories are numbered from 1; the sources' "CategoryCount" is 2.
static_assert(KV_CATEGORY_DRIVER == 1, "first category");
static_assert(KV_CATEGORY_ENVIRONMENT == 2, "second category");
