#pragma once

#include <string_view>

// Names shared by everything that posts or prints application events. Each
// constant's text is its own name, so a filter list written by hand (or read
// from a setting) matches the constants.
inline constexpr std::string_view ZLMethodCallEvent = "ZLMethodCallEvent";
inline constexpr std::string_view ZLDebugEvent = "ZLDebugEvent";
inline constexpr std::string_view ZLInfoEvent = "ZLInfoEvent";
inline constexpr std::string_view ZLWarningEvent = "ZLWarningEvent";
inline constexpr std::string_view ZLErrorEvent = "ZLErrorEvent";

// Filter wildcards.
inline constexpr std::string_view ZLAllEvents = "ZLAllEvents";
inline constexpr std::string_view ZLAllClasses = "ZLAllClasses";

// User-info keys of an event.
inline constexpr std::string_view ZLEventLoggerMethodName = "ZLEventLoggerMethodName";
inline constexpr std::string_view ZLEventLoggerMessage = "ZLEventLoggerMessage";
// The hashname of the peer whose traffic caused the event, when one did.
inline constexpr std::string_view ZLEventLoggerSource = "ZLEventLoggerSource";
