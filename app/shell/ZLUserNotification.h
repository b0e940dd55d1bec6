#pragma once

#include <map>
#include <string>

// One notification shown to the user: a title, a plain-text body (never
// markup: whoever shows it escapes what its server would render) and the
// user info that says what activating it opens ("chatIdentifier" or
// "friendRequest").
struct ZLUserNotification
{
    std::string title;
    std::string body;
    std::map<std::string, std::string> userInfo;
};
